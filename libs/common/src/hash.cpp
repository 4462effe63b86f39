/*
 * Computes SHA-256 through OpenSSL's EVP interface and formats hashes as lowercase hex. Sha256
 * owns an EVP digest context behind a private Ctx, so it can be moved but not copied. It accepts
 * data in any number of update calls and can be reused after each finish. Any OpenSSL failure
 * aborts the process instead of returning a result. canonical_hash lowercases a hash string only
 * when every character is a hex digit.
 */
#include "vorlix/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace vorlix {

// Two lowercase digits per byte, high nibble first. For example, 0xAB becomes "ab".
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Frees the EVP context when the Sha256 that owns it is destroyed.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// An EVP failure here means memory exhaustion or a broken OpenSSL install:
// there is no sensible digest to return, so stop as for a failed allocation.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> data) {
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
}

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
}

// Finishes the current digest and then starts a fresh SHA-256 on the same context. The object can
// therefore hash new data straight away, without a new allocation.
std::string Sha256::finish_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, digest, &len));
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
  // len is the digest length that OpenSSL reports, which is 32 bytes for SHA-256.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256::finish_hex() { return to_hex(finish_digest()); }

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha256_digest(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_digest();
}

// Lowercases A-F only if the whole string is hex. "AbC1" becomes "abc1", while "ABG" comes back
// unchanged. An empty string is returned as is.
std::string canonical_hash(std::string_view hash) {
  std::string out(hash);
  const auto upper = [](char c) { return c >= 'A' && c <= 'F'; };
  const auto hex = [&](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || upper(c); };
  if (!std::ranges::all_of(out, hex)) return out;
  for (char& c : out) {
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorlix
