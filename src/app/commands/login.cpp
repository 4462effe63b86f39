/*
 * Runs the browser sign-in command. It checks the server address, discovers the OIDC
 * configuration, signs in through the browser, checks and binds the account, stores its settings,
 * and only then swaps the new session in and retires other accounts' credentials. A failure after
 * the browser step revokes the fresh token and deletes its entry, unless that token belongs to the
 * account the device already keeps. API errors are logged in full but shown to the user as short
 * French texts.
 */
#include "app/commands/login.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "app/accounts/session_restore.h"
#include "app/commands/logout.h"
#include "app/coordination/command_frame.h"
#include "app/sync_service/status_publishing.h"
#include "vorlix/api/client.h"
#include "vorlix/api/signin.h"
#include "vorlix/json.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/user_messages.h"
#include "vorlix/unicode.h"

namespace vorlix::app {

namespace {

constexpr std::string_view kCommandsTarget = "vorlix_drive_lib::commands";

// An unset key and a failed read both yield no stored account.
std::optional<std::string> stored_account(AppState& state) {
  auto value = store::get_config(*state.app_store, "keychain_account");
  return value ? *value : std::nullopt;
}

// The account key of the held session, or none when no one is signed in or the client reports no
// key.
std::optional<std::string> held_account(AppState& state) {
  auto client = state.session.current();
  if (!client) return std::nullopt;
  auto key = client->account_key();
  return key ? std::optional(*key) : std::nullopt;
}

// Revokes a session this sign-in no longer keeps; best effort, logged.
std::optional<std::string> revoke_logged(api::AuthSession& session) {
  // A revocation that is not confirmed is only logged. The account key it reports, if any, is
  // still returned so the caller can delete that account's entries.
  const api::Revocation revocation = api::revoke_session(session);
  if (!revocation.confirmed) log(LogLevel::Warn, kCommandsTarget, "révocation de l'ancienne session non confirmée");
  return revocation.account_key;
}

void delete_entries_logged(AppState& state, const std::string& account) {
  if (!delete_account_entries(*state.keychain, account)) {
    log(LogLevel::Warn, kCommandsTarget, "suppression des entrées du trousseau de l'ancien compte impossible");
  }
}

// After a switch of account, nothing names the previous account any more:
// its session is revoked and its entries deleted, so that no live credential
// stays behind. A replaced session of the same account is left alone (ending
// it at the service could end the browser session both sign-ins share).
void retire_previous_account(AppState& state, const std::optional<api::ApiClient>& replaced,
                             const std::optional<std::string>& previous_account, const std::string& account) {
  // A set removes duplicates, so an account named both by the replaced session and by the stored
  // setting has its entries deleted only once.
  std::set<std::string> others;
  if (replaced) {
    auto replaced_account = replaced->account_key();
    // For example, if the replaced session belongs to account A and the new sign-in is account B,
    // A's session is revoked and A is added to others. A replaced session that is already B's is
    // left untouched.
    if (!replaced_account || *replaced_account != account) {
      auto revoked_account = revoke_logged(*replaced->auth());
      if (revoked_account && *revoked_account != account) others.insert(*revoked_account);
    }
  }
  // previous_account was read before adopt_account overwrote keychain_account, so here it still
  // names the device's earlier account.
  if (previous_account && *previous_account != account) others.insert(*previous_account);
  for (const auto& other : others) delete_entries_logged(state, other);
}

// A sign-in that fails after its token was stored takes it back, unless the
// token's account is the one this device keeps (its entry now holds that
// token and must stay).
void discard_new_session(AppState& state, api::AuthSession& session, const std::string& account,
                         const std::optional<std::string>& previous_account) {
  // Comparing a string with an empty optional gives false, so having no previous or held account
  // never shields the new token.
  if (account == previous_account || account == held_account(state)) return;
  revoke_logged(session);
  if (!state.keychain->delete_entry(account)) {
    log(LogLevel::Warn, kCommandsTarget, "suppression de l'entrée du trousseau de la connexion échouée impossible");
  }
}

std::expected<void, std::string> write_optional(store::Store& app_store, const char* key,
                                                const std::optional<std::string>& value) {
  // A present value is written and an absent one deletes the key, so an account without an email
  // keeps no address from an earlier account.
  auto written = value ? store::set_config(app_store, key, *value) : store::delete_config(app_store, key);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// Steps after the browser: account check, binding, settings.
std::expected<void, std::string> adopt_account(AppState& state, const api::ApiClient& client,
                                               const LoginIdentity& identity, const std::string& address) {
  // The account request runs before anything is bound or written, so a token the service refuses
  // leaves the store unchanged.
  if (auto me = client.request_json(api::Method::Get, "/api/v1/accounts/me/", std::nullopt); !me) {
    return std::unexpected(login_error_text(me.error()));
  }
  if (auto bound = bind_account_state(state, client); !bound) return std::unexpected(bound.error());
  store::Store& app_store = *state.app_store;
  if (auto written = store::set_config(app_store, "server_url", address); !written) {
    return std::unexpected(written.error().text());
  }
  if (auto written = store::set_config(app_store, "keychain_account", identity.account_key); !written) {
    return std::unexpected(written.error().text());
  }
  if (auto written = write_optional(app_store, "user_email", identity.email); !written) return written;
  return write_optional(app_store, "user_name", identity.name);
}

std::expected<LoginResult, std::string> sign_in(AppHandle& app, AppState& state, DesktopFacilities& desktop,
                                                std::chrono::milliseconds redirect_wait) {
  const std::string address = server_address();
  if (auto checked = check_server_url(address); !checked) return std::unexpected(checked.error());
  auto http = api::build_http_client();
  auto session = api::discover_oidc_config(http, address);
  if (!session) return std::unexpected(login_error_text(session.error()));
  const std::optional<std::string> previous_account = stored_account(state);

  auto identity = login_with_browser(**session, desktop, redirect_wait);
  if (!identity) return std::unexpected(login_error_text(identity.error()));
  // The client shares the HTTP client and session used for discovery. Its API base is derived from
  // the discovered configuration and the server address.
  api::ApiClient client(http, api_base_address((*session)->config(), address), *session);
  if (auto adopted = adopt_account(state, client, *identity, address); !adopted) {
    discard_new_session(state, **session, identity->account_key, previous_account);
    return std::unexpected(adopted.error());
  }

  // Only after every step has succeeded does the new client replace the held one. replace hands
  // back the previous client, if any, for retirement.
  std::optional<api::ApiClient> replaced = state.session.replace(client);
  retire_previous_account(state, replaced, previous_account, identity->account_key);
  app.emit(kStatusChangedEvent, "null");
  return LoginResult{identity->email, identity->name};
}

}  // namespace

std::string serialize_login_result(const LoginResult& result) {
  return fmt::format("{{\"email\":{},\"name\":{}}}", json::write_optional_string(result.email),
                     json::write_optional_string(result.name));
}

std::string server_address() {
  const char* configured = std::getenv("VORLIX_SERVER_URL");
  // An unset, empty or non-UTF-8 VORLIX_SERVER_URL falls back to the built-in default address.
  if (configured != nullptr && *configured != '\0' && is_valid_utf8(configured)) return configured;
  return VORLIX_DEFAULT_SERVER_URL;
}

std::string login_error_text(const api::ApiError& error) {
  // The technical detail always goes to the log; the user sees only the mapped text.
  logf(LogLevel::Warn, "vorlix_drive_lib::errors", "erreur API (détail technique): {}", error.text());
  using Kind = api::ApiError::Kind;
  switch (error.kind()) {
    case Kind::Network: return "Impossible de joindre le serveur. Vérifiez votre connexion Internet, puis réessayez.";
    case Kind::SessionExpired: return "Session expirée — reconnectez-vous.";
    case Kind::RateLimited: return "Le serveur limite temporairement les requêtes — réessayez dans un instant.";
    case Kind::Rejected:
      // A rejection whose detail reads as full storage gets a fixed text. Other rejections, and
      // auth errors, show the service's detail as it stands.
      if (sync::is_storage_full(error.detail())) {
        return "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
      }
      return error.detail();
    case Kind::Auth: return error.detail();
    case Kind::UnexpectedStatus:
    case Kind::PreconditionFailed:
    case Kind::Other:
    case Kind::Cancelled:
    case Kind::ResetRequired: break;
  }
  // Every kind that breaks out of the switch, or any value outside it, ends on this generic text
  // pointing to the logs.
  return "Une erreur est survenue — détails dans les journaux de l'application.";
}

std::expected<LoginResult, std::string> login(AppHandle& app, AppState& state, DesktopFacilities& desktop,
                                              std::chrono::milliseconds redirect_wait) {
  CommandFrame frame(state.sync_lock, state.wake);
  auto result = sign_in(app, state, desktop, redirect_wait);
  // Only a successful sign-in marks the frame changed; a failed or cancelled one returns its text
  // with the frame left unmarked.
  if (result) frame.changed();
  return result;
}

}  // namespace vorlix::app
