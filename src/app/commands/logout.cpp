/*
 * Ends a session while holding the sync lock. It takes the client out of the session and gathers
 * the accounts whose secret-store entries must go: the stored one, plus any account the revocation
 * reports. It then revokes the session, deletes those entries and the account settings, and
 * publishes the signed-out status. A cleanup failure sets the cleanup notice, which replaces any
 * revocation or offline notice.
 */
#include "app/commands/logout.h"

#include <algorithm>
#include <vector>

#include "app/sync_service/status_publishing.h"
#include "vorlix/api/signin.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

bool delete_account_entries(const Keychain& keychain, const std::string& account) {
  const bool main_entry = keychain.delete_entry(account).has_value();
  const bool trust_entry = keychain.delete_entry(account + "#2fa-trust").has_value();
  return main_entry && trust_entry;
}

std::optional<std::string> logout(AppHandle& app, AppState& state) {
  const auto held = state.sync_lock.cancel_and_lock();

  std::optional<api::ApiClient> client = state.session.replace(std::nullopt);
  std::vector<std::string> accounts;
  if (auto stored = store::get_config(*state.app_store, "keychain_account"); stored && *stored) {
    accounts.push_back(**stored);
  }
  std::optional<std::string> notice;
  if (client) {
    const api::Revocation revocation = api::revoke_session(*client->auth());
    if (!revocation.confirmed) notice = std::string(kRevocationUnconfirmedNotice);
    if (revocation.account_key) accounts.push_back(*revocation.account_key);
    client.reset();
  } else if (!accounts.empty()) {
    notice = std::string(kOfflineSignOutNotice);
  }
  std::sort(accounts.begin(), accounts.end());
  // Sorting and then removing duplicates means an account that is both stored and reported by the
  // revocation is deleted only once.
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());

  bool clean = true;
  // `&& clean` comes last so that every account's deletion still runs after an earlier one failed;
  // the same holds for the settings loop below.
  for (const auto& account : accounts) clean = delete_account_entries(*state.keychain, account) && clean;
  for (const char* key : {"keychain_account", "user_email", "user_name", "onboarding_done"}) {
    clean = store::delete_config(*state.app_store, key).has_value() && clean;
  }
  if (!clean) notice = std::string(kCleanupFailedNotice);

  // The loop publishes nothing while signed out: without this the tray and
  // the page would keep the last "À jour" or the cancelled pass's progress.
  publish_sync_status(app, "signed_out", std::nullopt, std::nullopt, std::nullopt, false);
  return notice;
}

}  // namespace vorlix::app
