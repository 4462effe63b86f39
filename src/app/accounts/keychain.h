// The desktop secret store as the application core sees it: the refresh token
// of each account, stored under the service name "app.vorlix.fichiers" and the
// account key (issuer or token endpoint, "|", subject).
//
// The core never talks to the store itself. The shell implements Keychain over
// the Secret Service (src/shell/keychain.h: read_keychain_entry,
// delete_keychain_entry and persist_session_in_keychain, the latter installed
// as the api library's SessionPersister); tests pass an in-memory fake. The
// AppState holds the one Keychain of the process, so the session restore, the
// loop and the sign-out all reach the same store.
//
// Calls block on the session bus (an unlock may wait for the user): call them
// from worker threads only, never from the main thread. Implementations must
// be thread-safe.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vorlix::app {

inline constexpr const char* kKeychainService = "app.vorlix.fichiers";

// The error of a read or a delete; text() is its display text.
class KeychainError {
 public:
  enum class Kind { NoEntry, Unavailable };

  static KeychainError no_entry() { return KeychainError(Kind::NoEntry, {}); }
  // `description`: the store client's own description of the failure.
  static KeychainError unavailable(std::string description) {
    return KeychainError(Kind::Unavailable, std::move(description));
  }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // "aucune entrée pour ce compte", or "trousseau indisponible: {}".
  std::string text() const;

 private:
  KeychainError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored secret of `account`; NoEntry when the store has none.
  [[nodiscard]] virtual std::expected<std::string, KeychainError> read_entry(const std::string& account) const = 0;
  // Deletes the entry of `account`; a missing entry is success.
  [[nodiscard]] virtual std::expected<void, KeychainError> delete_entry(const std::string& account) const = 0;
};

}  // namespace vorlix::app
