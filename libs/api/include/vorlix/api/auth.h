// Sign-in state of one account: the server's OpenID Connect settings, the
// current tokens with single-flight renewal, the account key, and the
// process-wide hook that stores every renewed refresh token.
//
// Threads: one AuthSession is shared (shared_ptr) by every copy of an
// ApiClient. `refresh_lock` serialises renewals and the revocation and is held
// across the exchange with the token endpoint; the token and account-key slots
// are held only to copy or swap values, never together, never across a request.
// No token ever reaches a log line or an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/api/url.h"
#include "vorlix/json.h"
#include "vorlix/time.h"

namespace vorlix::api {

// ---- Server address and sign-in configuration -------------------------------

struct OidcConfig {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> logout_endpoint;
  std::optional<std::string> issuer;
  std::optional<std::string> realm;
  std::optional<std::string> api_base_url;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::string> desktop_client_id;

  // desktop_client_id when present (even empty), else client_id.
  const std::string& effective_client_id() const { return desktop_client_id ? *desktop_client_id : client_id; }

  // Strict reader: required members are strings, optional ones strings or
  // null, a member given twice or trailing text refuses the whole text.
  [[nodiscard]] static std::expected<OidcConfig, std::string> deserialize(std::string_view text);
};

// The address rules: an absolute URL with a host, no userinfo, no query (an
// empty '?' counts), no fragment, scheme https, or http to exactly localhost,
// 127.0.0.1 or [::1] when `allow_http_on_loopback`. ApiError::Auth otherwise.
[[nodiscard]] std::expected<Url, ApiError> validate_server_url(std::string_view address, bool allow_http_on_loopback);

// Checks every endpoint with the address rules and the origin rules, derives a
// missing issuer and logout endpoint from the token endpoint, requires a client id.
[[nodiscard]] std::expected<void, ApiError> validate_oidc_config(OidcConfig& config, std::string_view server);

class AuthSession;

// Reads "{server}/api/v1/auth/config/" (no authorisation, no throttle, 30 s,
// 64 KiB) and returns a new session with no tokens and no account key.
[[nodiscard]] std::expected<std::shared_ptr<AuthSession>, ApiError> discover_oidc_config(
    std::shared_ptr<HttpClient> client, std::string_view server);

// ---- Tokens -----------------------------------------------------------------

struct TokenSet {
  std::string access_token;  // empty counts as expired
  std::string refresh_token;
  std::chrono::steady_clock::time_point expires_at;
  std::chrono::seconds lifetime{0};  // what the token was granted for; sets the renewal margin
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;

  [[nodiscard]] static std::expected<TokenResponse, std::string> deserialize(std::string_view text);
};

// Stores (account key, refresh token) in the desktop secret store; returns an
// error text on failure. Called synchronously under the session's locks: it
// must not call back into the session.
using SessionPersister =
    std::function<std::expected<void, std::string>(const std::string& account_key, const std::string& refresh_token)>;

// Fills the process-wide persister slot once; later calls are ignored.
// The application's set-up installs it before any session exists.
void set_session_persister(SessionPersister persister);

// The claims of a JWT (its second '.'-separated piece, base64url without
// padding, parsed as JSON). The signature is not checked.
[[nodiscard]] std::expected<json::Value, ApiError> decode_jwt_payload(std::string_view token);

class AuthSession {
 public:
  // `clock` must outlive the session.
  AuthSession(OidcConfig config, std::shared_ptr<HttpClient> client, const Clock& clock = system_clock());
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  const OidcConfig& config() const { return config_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }
  const Clock& clock() const { return clock_; }

  // The current access token, renewed first when it is empty or expires
  // within min(60 s, lifetime / 2). Many callers at once renew once.
  [[nodiscard]] std::expected<std::string, ApiError> fresh_access_token();
  // Renews now unless another caller stored new tokens while this one waited.
  [[nodiscard]] std::expected<void, ApiError> force_refresh();
  // One renewal at the token endpoint. The caller holds refresh_lock().
  [[nodiscard]] std::expected<void, ApiError> refresh_tokens();
  // Issuer (or token endpoint), "|", the "sub" claim of the current access token.
  [[nodiscard]] std::expected<std::string, ApiError> account_key() const;
  // Sets the account key and a token set holding only `refresh_token`, then renews.
  [[nodiscard]] std::expected<void, ApiError> restore(std::string account_key, std::string refresh_token);
  bool is_signed_in() const;
  std::uint64_t generation() const { return generation_.load(); }

  // Slots, for the sign-in and sign-out operations.
  std::mutex& refresh_lock() { return refresh_lock_; }
  std::optional<TokenSet> tokens() const;
  std::optional<TokenSet> take_tokens();
  void set_account_key(std::string key);
  std::optional<std::string> take_account_key();

 private:
  friend std::expected<void, ApiError> accept_refreshed_session(AuthSession& session, const TokenResponse& reply);
  bool due(const TokenSet& tokens) const;

  const OidcConfig config_;
  const std::shared_ptr<HttpClient> client_;
  const Clock& clock_;
  mutable std::mutex tokens_mu_;
  std::optional<TokenSet> tokens_;
  std::mutex refresh_lock_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex account_mu_;
  std::optional<std::string> account_key_;
};

// Checks the claims of a new token set (subject present, issuer and account
// unchanged), stores it, and hands its refresh token to the persister.
[[nodiscard]] std::expected<void, ApiError> accept_refreshed_session(AuthSession& session, const TokenResponse& reply);

}  // namespace vorlix::api
