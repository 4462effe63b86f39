// The requests and values of the browser sign-in (authorisation code with
// PKCE) and of the sign-out (revocation of the refresh token). Opening the
// browser, the loopback listener and the check of the returned state belong to
// the command layer, which calls these in order: random_url_safe_token for the
// verifier (64) and the state (32), pkce_challenge, authorization_url,
// exchange_code, begin_session.
//
// Thread-safe; the session's locks are taken as documented in auth.h.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/auth.h"
#include "vorlix/api/error.h"

namespace vorlix::api {

// `n` characters of the base64url alphabet from `n` secure random bytes.
std::string random_url_safe_token(std::size_t n);
// base64url (no padding) of the SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// authorization_endpoint with response_type, prompt, client_id, redirect_uri,
// scope, state, code_challenge and code_challenge_method appended in that order.
[[nodiscard]] std::expected<std::string, ApiError> authorization_url(const AuthSession& session,
                                                                     std::string_view redirect_uri,
                                                                     std::string_view state,
                                                                     std::string_view challenge);

// The authorisation-code grant (30 s, 64 KiB reply, no throttle).
[[nodiscard]] std::expected<TokenResponse, ApiError> exchange_code(const AuthSession& session, std::string_view code,
                                                                   std::string_view redirect_uri,
                                                                   std::string_view verifier);

struct SignInIdentity {
  std::string subject;  // the "sub" claim, never empty
  std::string account_key;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};

// Starts the session from the first token reply: the account key from the
// claims, then accept_refreshed_session (which persists the refresh token).
// A reply without a refresh token, or with an empty one, is refused.
[[nodiscard]] std::expected<SignInIdentity, ApiError> begin_session(AuthSession& session, const TokenResponse& reply);

struct Revocation {
  std::optional<std::string> account_key;  // the key the session held
  bool confirmed = false;                  // the server confirmed the revocation (or there was nothing to revoke)
};

// Signs the session out locally (tokens and account key removed, under
// refresh_lock), then revokes the refresh token at the logout endpoint (15 s).
// Never fails: every failure of the request reads as not confirmed.
Revocation revoke_session(AuthSession& session);

}  // namespace vorlix::api
