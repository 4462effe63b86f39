// Minisign signatures over Ed25519 (libsodium): the public key as the program's
// configuration carries it, the signature file as the update manifest carries
// it, and the verification of a downloaded package. Pure functions, thread-safe.
//
// Both texts are standard base64 of the whole minisign file: the key of its two
// lines ("untrusted comment: …", then "Ed" + key id + key), the signature of its
// four ("untrusted comment: …", the signature line, "trusted comment: …", the
// global signature over the signature and the trusted comment).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vorlix::app {

inline constexpr std::string_view kInvalidPublicKeyText = "clé publique de mise à jour invalide";
inline constexpr std::string_view kMissingSignatureText = "signature de mise à jour absente";
inline constexpr std::string_view kUnreadableSignatureText = "signature de mise à jour illisible";
inline constexpr std::string_view kForeignKeyText = "signature de mise à jour faite avec une autre clé";
inline constexpr std::string_view kBadSignatureText = "signature de mise à jour invalide";
inline constexpr std::string_view kBadTrustedCommentText = "commentaire signé de la mise à jour invalide";

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the package; legacy "Ed": the package itself
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Fails with kInvalidPublicKeyText.
[[nodiscard]] std::expected<MinisignKey, std::string> decode_public_key(std::string_view encoded);

// Reads the signature and checks that `key` made it (same key id). Fails with
// kMissingSignatureText (empty), kUnreadableSignatureText or kForeignKeyText.
[[nodiscard]] std::expected<MinisignSignature, std::string> decode_signature(const MinisignKey& key,
                                                                             std::string_view encoded);

// Verifies the package, then the trusted comment, which must read exactly
// "version: <version>": the manifest is not signed, so the version it
// announces is only trusted when the signature carries it.
[[nodiscard]] std::expected<void, std::string> verify_package(const MinisignKey& key,
                                                              const MinisignSignature& signature,
                                                              std::string_view package, std::string_view version);

}  // namespace vorlix::app
