/*
 * Checks server addresses and the OIDC settings a server publishes, then keeps an AuthSession's
 * tokens current through the token endpoint. discover_oidc_config fetches the settings,
 * validate_oidc_config checks their origins and fills in the issuer and logout endpoint, and the
 * result becomes a new AuthSession. fresh_access_token and force_refresh both go through
 * refresh_tokens, which hands a good reply to accept_refreshed_session; that function checks the
 * token's identity, stores the new TokenSet, bumps generation_ and passes the refresh token to the
 * process-wide persister. Locks are taken in the order refresh_lock_ then tokens_mu_, and
 * account_mu_ then persister_mu, and tokens_mu_ is never held during an HTTP call.
 */
#include "vorlix/api/auth.h"

#include <fmt/format.h>

#include "vorlix/encoding.h"
#include "vorlix/log.h"

namespace vorlix::api {
namespace {

constexpr std::string_view kTarget = "vorlix_api::auth";
constexpr std::string_view kDerivationSuffix = "/protocol/openid-connect/token";
constexpr std::string_view kRefused = "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)";

// Guards the function-local slot below, which set_session_persister fills and
// accept_refreshed_session calls.
std::mutex persister_mu;
SessionPersister& persister_slot() {
  static SessionPersister slot;
  return slot;
}

// The issuer when set, else the token endpoint. The account key and the "iss" check both use this
// same text, so they agree with each other.
const std::string& issuer_text(const OidcConfig& config) {
  return config.issuer ? *config.issuer : config.token_endpoint;
}

// The non-empty "sub" claim, or nothing.
std::optional<std::string> subject_of(const json::Value& claims) {
  if (claims.kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value* sub = claims.find("sub");
  if (!sub || sub->kind() != json::Value::Kind::String || sub->as_string().empty()) return std::nullopt;
  return sub->as_string();
}

// Validates an endpoint under the same rules as a server address and gives its origin for
// comparison.
std::expected<std::string, ApiError> checked_origin(std::string_view endpoint, bool allow_http) {
  auto url = validate_server_url(endpoint, allow_http);
  if (!url) return std::unexpected(url.error());
  return url->origin().value_or("");
}

}  // namespace

// ---- Configuration ------------------------------------------------------------

std::expected<OidcConfig, std::string> OidcConfig::deserialize(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto r = json::ObjectReader::from(*value, "struct OidcConfig");
  if (!r) return std::unexpected(r.error());
  OidcConfig c;
  // Each pair holds a JSON name and a pointer to the member it fills, so one loop serves all three
  // fields.
  for (auto [name, field] : {std::pair{"authorization_endpoint", &c.authorization_endpoint},
                             std::pair{"token_endpoint", &c.token_endpoint}, std::pair{"client_id", &c.client_id}}) {
    auto v = r->string(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [name, field] :
       {std::pair{"logout_endpoint", &c.logout_endpoint}, std::pair{"issuer", &c.issuer}, std::pair{"realm", &c.realm},
        std::pair{"api_base_url", &c.api_base_url}, std::pair{"userinfo_endpoint", &c.userinfo_endpoint},
        std::pair{"desktop_client_id", &c.desktop_client_id}}) {
    auto v = r->optional_string(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return c;
}

std::expected<Url, ApiError> validate_server_url(std::string_view address, bool allow_http_on_loopback) {
  auto url = parse_url(address);
  if (!url) return std::unexpected(ApiError::auth("adresse de serveur invalide"));
  bool loopback = url->host && (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]");
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && allow_http_on_loopback && loopback);
  if (!url->host || !url->username.empty() || url->password || url->fragment || url->query || !scheme_ok) {
    return std::unexpected(ApiError::auth(std::string(kRefused)));
  }
  return std::move(*url);
}

// http endpoints are allowed only when the server address itself is http, and that address had to
// be on loopback. The config is changed in place: a missing issuer is filled before the origin
// loop, so it can be set even when an error is returned later.
std::expected<void, ApiError> validate_oidc_config(OidcConfig& config, std::string_view server) {
  auto server_url = validate_server_url(server, true);
  if (!server_url) return std::unexpected(server_url.error());
  const bool allow_http = server_url->scheme == "http";

  auto auth_origin = checked_origin(config.authorization_endpoint, allow_http);
  if (!auth_origin) return std::unexpected(auth_origin.error());
  auto token_origin = checked_origin(config.token_endpoint, allow_http);
  if (!token_origin) return std::unexpected(token_origin.error());
  // The authorization and token endpoints must share one origin; the issuer, logout and userinfo
  // endpoints are then compared against the token endpoint's origin.
  if (*auth_origin != *token_origin) {
    return std::unexpected(ApiError::auth("les endpoints OIDC doivent partager la même origine"));
  }
  if (config.api_base_url) {
    auto api = validate_server_url(*config.api_base_url, allow_http);
    if (!api) return std::unexpected(api.error());
  }
  const bool derivable = config.token_endpoint.ends_with(kDerivationSuffix);
  const std::string token_base =
      derivable ? config.token_endpoint.substr(0, config.token_endpoint.size() - kDerivationSuffix.size()) : "";
  // Filled before the loop, so a derived issuer is origin-checked like a published one.
  if (!config.issuer) config.issuer = derivable ? token_base : config.token_endpoint;
  for (const auto* endpoint : {&config.issuer, &config.logout_endpoint, &config.userinfo_endpoint}) {
    if (!*endpoint) continue;
    auto origin = checked_origin(**endpoint, allow_http);
    if (!origin) return std::unexpected(origin.error());
    if (*origin != *token_origin) return std::unexpected(ApiError::auth("origine OIDC incohérente"));
  }
  // The derived logout endpoint is set after the loop and is built from the token endpoint's own
  // prefix.
  if (!config.logout_endpoint && derivable) config.logout_endpoint = token_base + "/protocol/openid-connect/logout";
  if (config.effective_client_id().empty()) return std::unexpected(ApiError::auth("client OIDC absent"));
  return {};
}

std::expected<std::shared_ptr<AuthSession>, ApiError> discover_oidc_config(std::shared_ptr<HttpClient> client,
                                                                            std::string_view server) {
  auto checked = validate_server_url(server, true);
  if (!checked) return std::unexpected(checked.error());
  std::string_view base = server;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/api/v1/auth/config/", base);

  HttpRequest request(Method::Get, url);
  request.set_timeout(std::chrono::seconds(30));
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(response.error().error());
  // The body is read before the status is checked, so error replies can be turned into an ApiError
  // with their text.
  auto body = read_body_limited(*response, kSmallBodyLimit);
  if (!body) return std::unexpected(body.error().error());
  const auto status = response->status();
  if (status == 404) {
    return std::unexpected(ApiError::auth(fmt::format(
        "aucune instance Vórlix à cette adresse ({}) — vérifiez l'URL de votre espace (ex.: "
        "https://mon-espace.example.org)",
        server)));
  }
  if (status != 200) return std::unexpected(api_error_from_response(status, *body));
  auto config = OidcConfig::deserialize(*body);
  // The parse error is dropped in favour of a message telling the user that the address does not
  // look like a Vórlix instance.
  if (!config) {
    return std::unexpected(ApiError::auth(
        fmt::format("réponse inattendue de {} — cette adresse ne semble pas être une instance Vórlix", url)));
  }
  auto valid = validate_oidc_config(*config, server);
  if (!valid) return std::unexpected(valid.error());
  logf(LogLevel::Info, kTarget, "client OIDC utilisé: {} (desktop_client_id serveur: {})",
       config->effective_client_id(), config->desktop_client_id.value_or("absent"));
  return std::make_shared<AuthSession>(std::move(*config), std::move(client));
}

// ---- Tokens -------------------------------------------------------------------

std::expected<TokenResponse, std::string> TokenResponse::deserialize(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto r = json::ObjectReader::from(*value, "struct TokenResponse");
  if (!r) return std::unexpected(r.error());
  TokenResponse t;
  auto access = r->string("access_token");
  if (!access) return std::unexpected(access.error());
  auto expires = r->optional_u64("expires_in");
  if (!expires) return std::unexpected(expires.error());
  auto refresh = r->optional_string("refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  t.access_token = std::move(*access);
  t.expires_in = *expires;
  t.refresh_token = std::move(*refresh);
  return t;
}

// The first non-empty persister wins; later calls are ignored. An empty persister leaves the slot
// open for a later call.
void set_session_persister(SessionPersister persister) {
  std::lock_guard lock(persister_mu);
  if (!persister_slot()) persister_slot() = std::move(persister);
}

// Takes the text between the first and second '.', or up to the end when there is no second one,
// so "h.p.s" yields "p". A piece containing '=' padding is refused without decoding.
std::expected<json::Value, ApiError> decode_jwt_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(ApiError::auth("JWT malformé"));
  std::string_view piece = token.substr(first + 1);
  piece = piece.substr(0, piece.find('.'));
  std::optional<std::string> bytes;
  if (piece.find('=') == std::string_view::npos) bytes = base64url_decode(piece);
  if (!bytes) return std::unexpected(ApiError::auth("payload JWT illisible: invalid base64url"));
  auto claims = json::parse(*bytes);
  if (!claims) return std::unexpected(ApiError::auth(fmt::format("claims JWT invalides: {}", claims.error())));
  return *claims;
}

AuthSession::AuthSession(OidcConfig config, std::shared_ptr<HttpClient> client, const Clock& clock)
    : config_(std::move(config)), client_(std::move(client)), clock_(clock) {}

// Besides the margin, an empty access token is always due. That is how restore's placeholder set,
// with an empty token and zero lifetime, forces a refresh.
bool AuthSession::due(const TokenSet& tokens) const {
  // The margin is at most half the lifetime, so a short-lived token is not
  // renewed on every request.
  auto margin = std::min<std::chrono::nanoseconds>(std::chrono::seconds(60), tokens.lifetime / 2);
  return tokens.access_token.empty() || clock_.steady_now() + margin >= tokens.expires_at;
}

// Double-checked refresh. A cheap check runs under tokens_mu_, then refresh_lock_ lets only one
// thread refresh at a time. The recheck lets threads that waited behind a refresh reuse its tokens
// instead of sending another request.
std::expected<std::string, ApiError> AuthSession::fresh_access_token() {
  bool renew;
  {
    std::lock_guard lock(tokens_mu_);
    if (!tokens_) return std::unexpected(ApiError::session_expired());
    renew = due(*tokens_);
  }
  if (renew) {
    std::lock_guard refresh(refresh_lock_);
    {
      std::lock_guard lock(tokens_mu_);
      renew = tokens_ && due(*tokens_);
    }
    if (renew) {
      auto renewed = refresh_tokens();
      if (!renewed) return std::unexpected(renewed.error());
    }
  }
  // Another thread's refused refresh may have cleared the session while this one waited.
  std::lock_guard lock(tokens_mu_);
  if (!tokens_) return std::unexpected(ApiError::session_expired());
  return tokens_->access_token;
}

// The generation is read before waiting for refresh_lock_. If it changed meanwhile, another
// refresh has already stored new tokens. For example, two requests both get a 401: the first
// refreshes and moves the generation from 4 to 5, and the second sees 5 != 4 and returns without a
// request.
std::expected<void, ApiError> AuthSession::force_refresh() {
  const auto observed = generation_.load();
  std::lock_guard refresh(refresh_lock_);
  if (generation_.load() != observed) return {};
  return refresh_tokens();
}

// The refresh token is copied under the lock and the request is sent without holding it.
std::expected<void, ApiError> AuthSession::refresh_tokens() {
  std::string refresh_token;
  {
    std::lock_guard lock(tokens_mu_);
    if (!tokens_) return std::unexpected(ApiError::session_expired());
    refresh_token = tokens_->refresh_token;
  }
  HttpRequest request(Method::Post, config_.token_endpoint);
  request.set_form({{"grant_type", "refresh_token"},
                    {"client_id", config_.effective_client_id()},
                    {"refresh_token", refresh_token}});
  request.set_timeout(std::chrono::seconds(30));
  auto response = client_->send(std::move(request));
  if (!response) return std::unexpected(response.error().error());
  auto body = read_body_limited(*response, kSmallBodyLimit);
  if (!body) return std::unexpected(body.error().error());
  const auto status = response->status();
  if (status == 200) {
    auto reply = TokenResponse::deserialize(*body);
    if (!reply) return std::unexpected(ApiError::auth(fmt::format("réponse refresh invalide: {}", reply.error())));
    return accept_refreshed_session(*this, *reply);
  }
  logf(LogLevel::Warn, kTarget, "refresh refusé ({})", status);
  // Only a 401, or a 400 whose JSON "error" is "invalid_grant", ends the session. Other failures,
  // such as a 503 or a 400 with another error, keep the tokens so that a later call can try again.
  bool refused = status == 401;
  if (status == 400) {
    auto parsed = json::parse(*body);
    const json::Value* error =
        parsed && parsed->kind() == json::Value::Kind::Object ? parsed->find("error") : nullptr;
    refused = error && error->kind() == json::Value::Kind::String && error->as_string() == "invalid_grant";
  }
  if (refused) {
    std::lock_guard lock(tokens_mu_);
    tokens_.reset();
    return std::unexpected(ApiError::session_expired());
  }
  return std::unexpected(api_error_from_response(status, *body));
}

// "sub" is required. "iss" is compared only when it is present as a string.
std::expected<void, ApiError> accept_refreshed_session(AuthSession& session, const TokenResponse& reply) {
  auto claims = decode_jwt_payload(reply.access_token);
  if (!claims) return std::unexpected(claims.error());
  auto sub = subject_of(*claims);
  if (!sub) return std::unexpected(ApiError::auth("identité OIDC absente"));
  const OidcConfig& config = session.config_;
  const std::string& expected_issuer = issuer_text(config);
  if (const json::Value* iss = claims->kind() == json::Value::Kind::Object ? claims->find("iss") : nullptr;
      iss && iss->kind() == json::Value::Kind::String && iss->as_string() != expected_issuer) {
    return std::unexpected(ApiError::auth("émetteur du jeton inattendu"));
  }
  {
    // A stored key is checked only when it contains '|'. It may match either the issuer form or
    // the token-endpoint form of the key.
    std::lock_guard lock(session.account_mu_);
    const auto& key = session.account_key_;
    if (key && key->find('|') != std::string::npos && *key != expected_issuer + "|" + *sub &&
        *key != config.token_endpoint + "|" + *sub) {
      return std::unexpected(ApiError::auth("la session renouvelée appartient à un autre compte"));
    }
  }
  // expires_in is capped at one day and defaults to 60 s when absent: 300 gives 300 s, and 200000
  // gives 86400 s.
  const auto lifetime = std::chrono::seconds(reply.expires_in ? std::min<std::uint64_t>(*reply.expires_in, 86'400) : 60);
  std::string new_refresh;
  {
    std::lock_guard lock(session.tokens_mu_);
    // An empty refresh token in a reply counts as none: the current one is kept.
    if (reply.refresh_token && !reply.refresh_token->empty()) {
      new_refresh = *reply.refresh_token;
    } else if (session.tokens_) {
      new_refresh = session.tokens_->refresh_token;
    }
    session.tokens_ = TokenSet{reply.access_token, new_refresh, session.clock_.steady_now() + lifetime, lifetime};
  }
  // Bumped after the store, so a force_refresh waiter that sees the new generation also finds the
  // new tokens.
  session.generation_.fetch_add(1);

  std::lock_guard lock(session.account_mu_);
  // Persists only when the session has an account key and a non-empty refresh token. When the
  // persister fails, the new tokens stay in memory but an error is returned.
  if (!session.account_key_ || new_refresh.empty()) return {};
  std::lock_guard slot(persister_mu);
  if (!persister_slot()) return {};
  auto stored = persister_slot()(*session.account_key_, new_refresh);
  if (!stored) {
    logf(LogLevel::Warn, kTarget, "échec écriture trousseau: {}", stored.error());
    return std::unexpected(ApiError::other("Impossible d'enregistrer la session dans le trousseau de cet appareil."));
  }
  return {};
}

// Gives "issuer|sub" from the current access token, in the form that accept_refreshed_session
// checks.
std::expected<std::string, ApiError> AuthSession::account_key() const {
  std::lock_guard lock(tokens_mu_);
  if (!tokens_) return std::unexpected(ApiError::session_expired());
  auto claims = decode_jwt_payload(tokens_->access_token);
  if (!claims) return std::unexpected(claims.error());
  auto sub = subject_of(*claims);
  if (!sub) return std::unexpected(ApiError::auth("identité OIDC absente"));
  return issuer_text(config_) + "|" + *sub;
}

// Installs a placeholder set carrying only the refresh token, then refreshes; the reply is checked
// against the given account key.
std::expected<void, ApiError> AuthSession::restore(std::string account_key, std::string refresh_token) {
  set_account_key(std::move(account_key));
  {
    std::lock_guard lock(tokens_mu_);
    tokens_ = TokenSet{"", std::move(refresh_token), clock_.steady_now(), std::chrono::seconds(0)};
  }
  return force_refresh();
}

bool AuthSession::is_signed_in() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_.has_value();
}

std::optional<TokenSet> AuthSession::tokens() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_;
}

// Afterwards, fresh_access_token and refresh_tokens report session_expired.
std::optional<TokenSet> AuthSession::take_tokens() {
  std::lock_guard lock(tokens_mu_);
  return std::exchange(tokens_, std::nullopt);
}

void AuthSession::set_account_key(std::string key) {
  std::lock_guard lock(account_mu_);
  account_key_ = std::move(key);
}

std::optional<std::string> AuthSession::take_account_key() {
  std::lock_guard lock(account_mu_);
  return std::exchange(account_key_, std::nullopt);
}

}  // namespace vorlix::api
