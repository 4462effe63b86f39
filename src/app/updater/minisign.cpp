/*
 * Decodes minisign public keys and signature files from base64 text and checks a package against
 * them with libsodium's Ed25519. decode_public_key and decode_signature share base64_decode,
 * file_lines and algorithm_line, which split the decoded file into lines and check each line's
 * decoded length and algorithm prefix. decode_signature takes the key first so it can reject a
 * signature by another key id. verify_package then checks the package signature, then the global
 * signature over the signature and trusted comment, and last the version in the trusted comment.
 */
#include "app/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vorlix::app {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) {
  // sodium_init must succeed before libsodium is used; calling it again is harmless, so each
  // decode calls it.
  if (sodium_init() < 0) return std::nullopt;
  // Each 4 base64 characters decode to at most 3 bytes, and the extra 3 cover a final group
  // without padding; 8 characters give room for 8/4*3+3 = 9 bytes.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a minisign file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Both line ends are accepted. A final line end adds no empty line, because the loop ends once
    // the text runs out; "a\n" gives the single line "a".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The decoded line when it is base64 of exactly `size` bytes starting with one of `algorithms`.
std::optional<std::string> algorithm_line(std::string_view line, std::size_t size,
                                          std::initializer_list<std::string_view> algorithms) {
  // The decoded length is checked before the prefix, so a line with the right algorithm but the
  // wrong size is rejected.
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  if (std::none_of(algorithms.begin(), algorithms.end(), [&](std::string_view a) { return bytes->starts_with(a); })) {
    return std::nullopt;
  }
  return bytes;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view from) {
  // Copies exactly N bytes. Callers check the decoded length first, so the source always holds
  // enough: 42 - 10 = 32 for the key, 74 - 10 = 64 for the signature.
  std::copy_n(from.begin(), N, out.begin());
}

bool verify(const std::array<unsigned char, 64>& signature, std::string_view message, const MinisignKey& key) {
  // True only when libsodium returns 0, meaning the detached signature matches the message under
  // the 32-byte public key.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.public_key.data()) == 0;
}

}  // namespace

std::expected<MinisignKey, std::string> decode_public_key(std::string_view encoded) {
  const auto invalid = std::unexpected(std::string(kInvalidPublicKeyText));
  const auto file = base64_decode(encoded);
  if (!file) return invalid;
  const auto lines = file_lines(*file);
  // A key file has exactly two lines; any extra line, even an empty one, makes it invalid.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid;
  // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key, so the id starts at offset
  // 2 and the key at offset 10.
  const auto bytes = algorithm_line(lines[1], 42, {"Ed"});
  if (!bytes) return invalid;
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2));
  copy_bytes(key.public_key, std::string_view(*bytes).substr(10));
  return key;
}

std::expected<MinisignSignature, std::string> decode_signature(const MinisignKey& key, std::string_view encoded) {
  // Empty text means there is no signature at all, reported before decoding and kept apart from an
  // unreadable one.
  if (encoded.empty()) return std::unexpected(std::string(kMissingSignatureText));
  const auto unreadable = std::unexpected(std::string(kUnreadableSignatureText));
  const auto file = base64_decode(encoded);
  if (!file) return unreadable;
  const auto lines = file_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return unreadable;
  }
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature; both the "ED" and
  // "Ed" forms pass.
  const auto line = algorithm_line(lines[1], 74, {"ED", "Ed"});
  const auto global = base64_decode(lines[3]);
  if (!line || !global || global->size() != 64) return unreadable;
  const std::string_view bytes(*line);
  // Compares the 8 key-id bytes at offset 2 with the key's, so a signature made with another key
  // is reported as such rather than as unreadable.
  if (std::memcmp(key.key_id.data(), bytes.data() + 2, key.key_id.size()) != 0) {
    return std::unexpected(std::string(kForeignKeyText));
  }
  MinisignSignature signature;
  signature.prehashed = bytes.starts_with("ED");
  copy_bytes(signature.signature, bytes.substr(10));
  // Only the text after the prefix is kept; verify_package appends it to the signature bytes to
  // rebuild the message of the global signature.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

std::expected<void, std::string> verify_package(const MinisignKey& key, const MinisignSignature& signature,
                                                std::string_view package, std::string_view version) {
  std::string digest;
  if (signature.prehashed) {
    // Unkeyed BLAKE2b with the largest output, 64 bytes, which is what the prehashed form signs.
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
  }
  // The package signature is checked first, so a changed package is reported as a bad signature
  // even if the comment check would also fail.
  if (!verify(signature.signature, signature.prehashed ? digest : package, key)) {
    return std::unexpected(std::string(kBadSignatureText));
  }
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!verify(signature.global_signature, global_message, key)) {
    return std::unexpected(std::string(kBadTrustedCommentText));
  }
  // Checked only after the comment is proven signed. Version "1.4.0" requires exactly "version:
  // 1.4.0", with no extra space or text.
  if (signature.trusted_comment != fmt::format("version: {}", version)) {
    return std::unexpected(fmt::format("la signature ne porte pas la version annoncée {}", version));
  }
  return {};
}

}  // namespace vorlix::app
