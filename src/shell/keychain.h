// The desktop secret store over the Secret Service (libsecret): one item per
// account under the service "app.vorlix.fichiers", found by its attributes
// "service", "username" and "target" = "default" in every collection; exactly
// one match is expected, and a locked item is unlocked first.
//
// Synchronous D-Bus calls: worker threads only (an unlock prompt blocks the
// caller). libsecret keeps one bus connection per process. Thread-safe.
#pragma once

#include <expected>
#include <string>

#include "app/accounts/keychain.h"

namespace vorlix::shell {

// Stores `refresh_token` as the secret of `account` (replacing its secret when
// the item exists, else creating it in the default collection). The failure
// is the KeychainError text. Installed as the api library's SessionPersister.
std::expected<void, std::string> persist_session_in_keychain(const std::string& account,
                                                             const std::string& refresh_token);
// The secret of `account`; NoEntry when there is no item.
std::expected<std::string, app::KeychainError> read_keychain_entry(const std::string& account);
// Deletes the item of `account`; no item is success.
std::expected<void, app::KeychainError> delete_keychain_entry(const std::string& account);

// The app::Keychain of the process, over the functions above.
class SecretServiceKeychain final : public app::Keychain {
 public:
  std::expected<std::string, app::KeychainError> read_entry(const std::string& account) const override;
  std::expected<void, app::KeychainError> delete_entry(const std::string& account) const override;
};

}  // namespace vorlix::shell
