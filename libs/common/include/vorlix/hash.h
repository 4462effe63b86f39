// SHA-256 (OpenSSL EVP) and hexadecimal rendering. Thread-safe; a Sha256
// object belongs to one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorlix {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// SHA-256 of the bytes of `data`, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// SHA-256 of the bytes of `data`, as the 32 raw digest bytes.
std::string sha256_digest(std::string_view data);

// A content hash as the system records and compares it, so that the way a
// service spells a hash is never a change: a text of hexadecimal digits in
// lower case; a text holding anything else stays as it came (no digest
// ever equals it).
std::string canonical_hash(std::string_view hash);

// Incremental SHA-256, for hashing a file piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  void update(std::span<const unsigned char> data);
  // The digest of everything given so far as 64 hex digits; the object then
  // starts again empty.
  std::string finish_hex();
  // The same digest as 32 raw bytes; the object then starts again empty.
  std::string finish_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace vorlix
