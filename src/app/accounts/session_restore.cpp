/*
 * Restores a signed-in session from remembered settings: the server address and account key come
 * from the application store, the refresh token from AppState.keychain, then the OIDC
 * configuration is discovered and the token renewed once. Binding the account state and installing
 * the client in AppState.session come last, so no earlier failure reaches them. A token the
 * service refuses goes through forget_account, which reports false like an account that was never
 * remembered.
 */
#include "app/accounts/session_restore.h"

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "vorlix/api/auth.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

namespace {

// The service refused the stored refresh token: forget the account. The
// secret-store entry goes only once the key naming it is gone.
std::expected<bool, std::string> forget_account(AppState& state, const std::string& account) {
  // A failure here returns before the secret-store entry is touched, so the remembered key never
  // names a secret already deleted.
  if (auto deleted = store::delete_config(*state.app_store, "keychain_account"); !deleted) {
    return std::unexpected(deleted.error().text());
  }
  (void)state.keychain->delete_entry(account);
  // false tells the caller of restore_session that there is nothing to restore.
  return false;
}

}  // namespace

std::string api_base_address(const api::OidcConfig& config, const std::string& address) {
  if (config.api_base_url) {
    std::string_view base = *config.api_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty()) return std::string(base);
  }
  return address;
}

std::expected<void, std::string> check_server_url(std::string_view address) {
  if (auto valid = api::validate_server_url(address, true); !valid) return std::unexpected(valid.error().text());
  return {};
}

std::string secret_store_error_text(const KeychainError& error) { return error.text(); }

std::expected<bool, std::string> restore_session(AppState& state) {
  auto address = store::get_config(*state.app_store, "server_url");
  if (!address) return std::unexpected(address.error().text());
  auto account = store::get_config(*state.app_store, "keychain_account");
  if (!account) return std::unexpected(account.error().text());
  // Both settings must be present before the secret store or the network is touched; either one
  // missing is a plain false.
  if (!*address || !*account) return false;

  if (auto checked = check_server_url(**address); !checked) {
    return std::unexpected(fmt::format("{} L'adresse enregistrée est refusée — reconnectez-vous.", checked.error()));
  }
  auto refresh_token = state.keychain->read_entry(**account);
  if (!refresh_token) {
    // No stored secret is a normal false, but an unavailable secret store is an error and keeps
    // the remembered account.
    if (refresh_token.error().kind() == KeychainError::Kind::NoEntry) return false;
    return std::unexpected(secret_store_error_text(refresh_token.error()));
  }

  auto http = api::build_http_client();
  auto session = api::discover_oidc_config(http, **address);
  if (!session) return std::unexpected(session.error().text());
  if (auto renewed = (*session)->restore(**account, std::move(*refresh_token)); !renewed) {
    // Only SessionExpired forgets the account; network and other failures return an error with
    // settings and secret kept.
    if (renewed.error().kind() == api::ApiError::Kind::SessionExpired) return forget_account(state, **account);
    return std::unexpected(renewed.error().text());
  }

  api::ApiClient client(http, api_base_address((*session)->config(), **address), *session);
  // Binding comes before the client is installed, so a failed binding leaves AppState.session
  // unchanged.
  if (auto bound = bind_account_state(state, client); !bound) return std::unexpected(bound.error());
  state.session.replace(std::move(client));
  return true;
}

}  // namespace vorlix::app
