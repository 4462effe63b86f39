/*
 * Carries out the OIDC authorization-code sign-in with PKCE, and sign-out. Random tokens and their
 * S256 challenge feed authorization_url, which returns the address with state and challenge.
 * exchange_code trades the returned code and the verifier for tokens. begin_session checks those
 * tokens' identity and stores them in the session. revoke_session takes the tokens out of the
 * session and, when a logout endpoint is configured, posts the refresh token there.
 */
#include "vorlix/api/signin.h"

#include <fmt/format.h>

#include "vorlix/api/url.h"
#include "vorlix/encoding.h"
#include "vorlix/hash.h"
#include "vorlix/random.h"

namespace vorlix::api {
namespace {

// Returns null unless claims is an object whose named member is a string.
const json::Value* string_member(const json::Value& claims, std::string_view name) {
  if (claims.kind() != json::Value::Kind::Object) return nullptr;
  const json::Value* v = claims.find(name);
  return v && v->kind() == json::Value::Kind::String ? v : nullptr;
}

std::optional<std::string> string_claim(const json::Value& claims, std::string_view name) {
  const json::Value* v = string_member(claims, name);
  return v ? std::optional(v->as_string()) : std::nullopt;
}

}  // namespace

// base64url turns n random bytes into about 4n/3 characters, of which the first n are kept. With n
// = 64, the 64 bytes give at least 86 characters, cut to 64.
std::string random_url_safe_token(std::size_t n) { return base64url_encode(random_bytes(n)).substr(0, n); }

std::string pkce_challenge(std::string_view verifier) {
  std::string hex = sha256_hex(verifier);
  std::string digest;
  // sha256_hex gives 64 hex digits, and each pair becomes one byte (e.g. "ab" becomes 0xAB). The
  // 32 raw digest bytes are then base64url-encoded.
  for (std::size_t i = 0; i < hex.size(); i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return base64url_encode(digest);
}

std::expected<std::string, ApiError> authorization_url(const AuthSession& session, std::string_view redirect_uri,
                                                       std::string_view state, std::string_view challenge) {
  const OidcConfig& config = session.config();
  auto url = parse_url(config.authorization_endpoint);
  if (!url) return std::unexpected(ApiError::auth(fmt::format("authorization_endpoint invalide: {}", url.error())));
  // offline_access is the scope under which the refresh token that begin_session requires is
  // issued.
  std::string pairs = form_urlencode_pairs({{"response_type", "code"},
                                            {"prompt", "login"},
                                            {"client_id", config.effective_client_id()},
                                            {"redirect_uri", std::string(redirect_uri)},
                                            {"scope", "openid profile email offline_access"},
                                            {"state", std::string(state)},
                                            {"code_challenge", std::string(challenge)},
                                            {"code_challenge_method", "S256"}});
  // Parameters already in the endpoint's query stay in front.
  if (url->query && !url->query->empty()) {
    *url->query += "&" + pairs;
  } else {
    url->query = pairs;
  }
  return url->serialize();
}

std::expected<TokenResponse, ApiError> exchange_code(const AuthSession& session, std::string_view code,
                                                     std::string_view redirect_uri, std::string_view verifier) {
  const OidcConfig& config = session.config();
  HttpRequest request(Method::Post, config.token_endpoint);
  request.set_form({{"grant_type", "authorization_code"},
                    {"client_id", config.effective_client_id()},
                    {"code", std::string(code)},
                    {"redirect_uri", std::string(redirect_uri)},
                    {"code_verifier", std::string(verifier)}});
  request.set_timeout(std::chrono::seconds(30));
  auto response = session.client()->send(std::move(request));
  if (!response) return std::unexpected(response.error().error());
  // The body is read before the status is checked, so a refusal message can quote the server's
  // reply.
  auto body = read_body_limited(*response, kSmallBodyLimit);
  if (!body) return std::unexpected(body.error().error());
  if (response->status() != 200) {
    return std::unexpected(ApiError::auth(fmt::format("échange de code refusé ({}): {}", response->status(), *body)));
  }
  auto reply = TokenResponse::deserialize(*body);
  if (!reply) return std::unexpected(ApiError::auth(fmt::format("réponse de jetons invalide: {}", reply.error())));
  return std::move(*reply);
}

std::expected<SignInIdentity, ApiError> begin_session(AuthSession& session, const TokenResponse& reply) {
  // An empty refresh token could never renew the session: it counts as none.
  if (!reply.refresh_token || reply.refresh_token->empty()) {
    return std::unexpected(ApiError::auth("pas de refresh_token (scope offline_access ?)"));
  }
  auto claims = decode_jwt_payload(reply.access_token);
  if (!claims) return std::unexpected(claims.error());
  const std::string sub = string_claim(*claims, "sub").value_or("");
  SignInIdentity identity;
  identity.subject = sub;
  identity.email = string_claim(*claims, "email");
  // When "name" exists but is not a string, display_name stays empty rather than falling back to
  // "preferred_username".
  if (claims->kind() == json::Value::Kind::Object && claims->find("name")) {
    identity.display_name = string_claim(*claims, "name");
  } else {
    identity.display_name = string_claim(*claims, "preferred_username");
  }
  const OidcConfig& config = session.config();
  // Joins the issuer, or the token endpoint when no issuer is configured, with the subject: issuer
  // "I" and sub "42" give "I|42".
  identity.account_key = (config.issuer ? *config.issuer : config.token_endpoint) + "|" + sub;
  if (sub.empty()) return std::unexpected(ApiError::auth("identité OIDC absente"));
  // The key is set on the session before accept_refreshed_session runs with the tokens.
  session.set_account_key(identity.account_key);
  auto accepted = accept_refreshed_session(session, reply);
  if (!accepted) return std::unexpected(accepted.error());
  return identity;
}

Revocation revoke_session(AuthSession& session) {
  // Holding the refresh lock keeps a refresh from using these tokens while they are taken out.
  std::lock_guard refresh(session.refresh_lock());
  Revocation result;
  result.account_key = session.take_account_key();
  // Key and tokens leave the session whatever the server answers, so the local sign-out happens
  // even when revocation fails.
  auto tokens = session.take_tokens();
  if (!tokens) {
    // With no tokens there is nothing to revoke, which counts as confirmed.
    result.confirmed = true;
    return result;
  }
  const OidcConfig& config = session.config();
  // Without a logout endpoint nothing is sent, and confirmed is not set here.
  if (!config.logout_endpoint) return result;
  HttpRequest request(Method::Post, *config.logout_endpoint);
  request.set_form({{"client_id", config.effective_client_id()}, {"refresh_token", tokens->refresh_token}});
  request.set_timeout(std::chrono::seconds(15));
  auto response = session.client()->send(std::move(request));
  // Confirmed only for a 2xx reply; a network failure or any other status leaves it false.
  result.confirmed = response && response->status() >= 200 && response->status() <= 299;
  return result;
}

}  // namespace vorlix::api
