// The command that ends a session: `logout` takes the client out, revokes its
// session at the service, deletes the accounts' secret-store entries and the
// account's settings. Blocks (network, secret store) on a command thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/accounts/keychain.h"

namespace vorlix::app {

inline constexpr std::string_view kRevocationUnconfirmedNotice =
    "Déconnexion locale effectuée. La révocation de la session sur le serveur n’a pas pu être confirmée ; vérifiez "
    "vos sessions dans les réglages du compte.";
inline constexpr std::string_view kOfflineSignOutNotice =
    "Déconnexion locale effectuée hors ligne. Vérifiez vos sessions dans les réglages du compte pour confirmer leur "
    "révocation sur le serveur.";
inline constexpr std::string_view kCleanupFailedNotice =
    "Le nettoyage local de la session ou du trousseau a échoué. Vérifiez les sessions et le trousseau de cet "
    "appareil avant de le partager.";

// Deletes the two secret-store entries of `account`: the account itself, then
// the account followed by "#2fa-trust"; both are attempted (a missing entry
// is success). false when either deletion failed.
bool delete_account_entries(const Keychain& keychain, const std::string& account);

// Stops the running pass and holds AppState.sync_lock throughout, taken
// ahead of the loop (SyncLock::cancel_and_lock); never fails:
// none, or the notice for the page. Publishes "signed_out" before releasing
// the lock, so that no stale status stays shown; never wakes the loop.
std::optional<std::string> logout(AppHandle& app, AppState& state);

}  // namespace vorlix::app
