// Sign-in grants and tokens. Codes and refresh tokens are stored as their
// SHA-256 only, so the database never holds a usable credential.
#include "db.h"
#include "state.h"

#include <fmt/format.h>

namespace vorlix::drive_service {

namespace {

// Issues and checks sign-in credentials. new_code stores a one-time authorization code, and
// redeem_code checks it against the client, redirect URI and PKCE verifier before opening a
// session; issue opens a session without a code. mint builds the HS256-signed access token and,
// when the scope holds offline_access, a refresh token tied to the session, and it relies on its
// callers' transaction. refresh swaps a refresh token for a new pair within the same session, and
// revoke marks the session and its refresh tokens revoked. check_access_token refuses a token
// whose session is revoked or whose jti is below jti_floor_, which expire_access_tokens raises
// past every token minted so far.
constexpr std::int64_t kCodeLifetime = 600;

HttpError grant_error(std::string text) {
  return {400, "invalid_grant", Json{{"error_description", std::move(text)}}};
}

// Matches word against whole space-separated entries only, so "offline" does not match
// "offline_access". Example: scope "openid offline_access" fails on "openid", moves start to 7,
// finds no further space and matches substr(7).
bool has_scope(std::string_view scope, std::string_view word) {
  std::size_t start = 0;
  while (start <= scope.size()) {
    auto end = scope.find(' ', start);
    if (scope.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == word) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string State::new_code(const std::string& sub, const std::string& client_id, const std::string& redirect_uri,
                            const std::string& challenge, const std::string& scope) {
  // Only the caller gets the plain code; the row is keyed by its hex SHA-256, and the trailing 0
  // is the used flag.
  std::string code = ids_.token(32);
  Tx tx(db_);
  Stmt s(db_, "INSERT INTO codes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)");
  s.bind(1, sha256_hex(code)).bind(2, sub).bind(3, client_id).bind(4, redirect_uri).bind(5, challenge).bind(6, scope);
  // The code expires kCodeLifetime seconds (600, ten minutes) after now.
  s.bind(7, unix_seconds(clock_.now()) + kCodeLifetime).run();
  // save_meta runs inside the same transaction, so the row and the metadata commit together.
  save_meta();
  tx.commit();
  return code;
}

Result<TokenGrant> State::redeem_code(const std::string& code, const std::string& client_id,
                                      const std::string& redirect_uri, const std::string& verifier) {
  Stmt s(db_, "SELECT sub, client_id, redirect_uri, challenge, scope, expires, used FROM codes WHERE code_hash = ?");
  s.bind(1, sha256_hex(code));
  // Checks run in this order: unknown, already used, expired, client mismatch, redirect URI
  // mismatch, PKCE verifier.
  if (!s.step()) return std::unexpected(grant_error("code inconnu"));
  std::string sub = s.text(0), scope = s.text(4);
  if (s.integer(6) != 0) return std::unexpected(grant_error("code déjà utilisé"));
  // Refused only when expires is strictly below now, so a code is still accepted in its last
  // second.
  if (s.integer(5) < unix_seconds(clock_.now())) return std::unexpected(grant_error("code expiré"));
  if (s.text(1) != client_id) return std::unexpected(grant_error("client_id différent de celui de l'autorisation"));
  if (s.text(2) != redirect_uri) return std::unexpected(grant_error("redirect_uri différent de celui de l'autorisation"));
  // RFC 7636: 43 to 128 unreserved characters.
  bool verifier_ok = verifier.size() >= 43 && verifier.size() <= 128;
  for (char c : verifier)
    verifier_ok = verifier_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~');
  // This is the S256 method: base64url(SHA-256(verifier)) must equal the stored challenge,
  // compared in constant time. A malformed verifier short-circuits before hashing.
  if (!verifier_ok || !equal_constant_time(base64url_encode(sha256_raw(verifier)), s.text(3)))
    return std::unexpected(grant_error("code_verifier PKCE incorrect"));
  // Marking the code used, opening the session and storing any refresh token all commit together.
  Tx tx(db_);
  Stmt(db_, "UPDATE codes SET used = 1 WHERE code_hash = ?").bind(1, sha256_hex(code)).run();
  TokenGrant grant = mint(sub, scope, client_id, open_session(sub));
  tx.commit();
  return grant;
}

TokenGrant State::issue(const std::string& sub, const std::string& scope, const std::string& client_id) {
  Tx tx(db_);
  TokenGrant grant = mint(sub, scope, client_id, open_session(sub));
  tx.commit();
  return grant;
}

// Inserts a session with revoked 0 and opens no transaction of its own; callers hold one.
std::string State::open_session(const std::string& sub) {
  std::string sid = ids_.uuid();
  Stmt(db_, "INSERT INTO sessions VALUES (?1, ?2, 0)").bind(1, sid).bind(2, sub).run();
  return sid;
}

TokenGrant State::mint(const std::string& sub, const std::string& scope, const std::string& client_id,
                       const std::string& sid) {
  // The user may be missing: email then falls back to empty, and name and preferred_username to
  // sub.
  const User* user = find_user(sub);
  TokenGrant grant;
  grant.scope = scope;
  auto now = unix_seconds(clock_.now());
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  Json claims = {{"iss", issuer_},
                 {"sub", sub},
                 {"email", user ? user->email : ""},
                 {"name", user ? user->name : sub},
                 {"preferred_username", user ? user->preferred_username : sub},
                 {"azp", client_id},
                 {"iat", now},
                 {"exp", now + options_.access_token_lifetime.count()},
                 {"jti", std::to_string(++jti_)},
                 {"sid", sid},
                 {"scope", scope}};
  std::string signing = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  // The signature is HMAC-SHA256 with secret_ over "base64url(header).base64url(claims)".
  grant.access_token = signing + "." + base64url_encode(hmac_sha256(secret_, signing));
  if (has_scope(scope, "offline_access")) {
    // The refresh token is stored by its hash with the session sid, so revoking the session ends
    // it; the trailing 0 is the revoked flag.
    grant.refresh_token = ids_.token(48);
    Stmt r(db_, "INSERT INTO refresh_tokens VALUES (?1, ?2, ?3, ?4, ?5, 0)");
    r.bind(1, sha256_hex(grant.refresh_token)).bind(2, sid).bind(3, sub).bind(4, client_id).bind(5, scope).run();
  }
  save_meta();
  return grant;
}

// Refresh tokens rotate: each one is good for one renewal, within its
// session, so that a logout also ends the renewed pairs.
Result<TokenGrant> State::refresh(const std::string& refresh_token, const std::string& client_id) {
  Stmt s(db_,
         "SELECT r.sid, r.sub, r.scope, r.client_id, r.revoked, s.revoked FROM refresh_tokens r "
         "JOIN sessions s ON s.sid = r.sid WHERE r.token_hash = ?");
  s.bind(1, sha256_hex(refresh_token));
  // Refused when the token is unknown, its own row is revoked, or its session is revoked; the JOIN
  // also refuses a token whose session row is gone.
  if (!s.step() || s.integer(4) != 0 || s.integer(5) != 0)
    return std::unexpected(grant_error("refresh_token inconnu ou révoqué"));
  if (s.text(3) != client_id) return std::unexpected(grant_error("refresh_token émis pour un autre client"));
  std::string sid = s.text(0), sub = s.text(1), scope = s.text(2);
  if (!find_user(sub)) return std::unexpected(grant_error("compte inconnu"));
  Tx tx(db_);
  // The old token is revoked and the new pair minted in one transaction. The new pair keeps the
  // stored sid and scope, not anything from the request, so offline_access yields another refresh
  // token.
  Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?").bind(1, sha256_hex(refresh_token)).run();
  TokenGrant grant = mint(sub, scope, client_id, sid);
  tx.commit();
  return grant;
}

// Revocation ends the whole session: its refresh tokens and access tokens.
void State::revoke(const std::string& refresh_token) {
  Stmt s(db_, "SELECT sid FROM refresh_tokens WHERE token_hash = ?");
  s.bind(1, sha256_hex(refresh_token));
  // An unknown token is ignored without error.
  if (!s.step()) return;
  std::string sid = s.text(0);
  Tx tx(db_);
  // A revoked session makes check_access_token refuse every access token carrying this sid.
  Stmt(db_, "UPDATE sessions SET revoked = 1 WHERE sid = ?").bind(1, sid).run();
  Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE sid = ?").bind(1, sid).run();
  tx.commit();
}

void State::expire_access_tokens() {
  // Every minted token has jti <= jti_. Example: jti_ 5 gives floor 6, so tokens 1 to 5 are
  // refused and the next mint (jti 6) passes.
  jti_floor_ = jti_ + 1;
  save_meta();
}

Result<AccessClaims> State::check_access_token(std::string_view token) {
  auto refuse = [](const char* why) { return std::unexpected(HttpError{401, why}); };
  auto dot1 = token.find('.');
  // The token is split at its first two dots into header, payload and signature.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return refuse("jeton d'accès invalide");
  auto signature = base64url_decode(token.substr(dot2 + 1));
  // The signature is verified over everything before the second dot before the payload is decoded
  // or parsed.
  if (!signature || !equal_constant_time(*signature, hmac_sha256(secret_, token.substr(0, dot2))))
    return refuse("jeton d'accès invalide");
  auto payload = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return refuse("jeton d'accès invalide");
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the is_object
  // check below.
  Json claims = Json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer() ||
      !claims.contains("jti") || !claims["jti"].is_string() || !claims.contains("sid") ||
      !claims["sid"].is_string() || !claims.contains("sub") || !claims["sub"].is_string())
    return refuse("jeton d'accès invalide");
  // exp equal to now already counts as expired.
  if (claims["exp"].get<std::int64_t>() <= unix_seconds(clock_.now())) return refuse("jeton d'accès expiré");
  auto jti = std::stoll(claims["jti"].get<std::string>());
  if (jti < jti_floor_) return refuse("jeton d'accès expiré");
  Stmt s(db_, "SELECT revoked FROM sessions WHERE sid = ?");
  s.bind(1, claims["sid"].get<std::string>());
  // A sid with no session row is refused just like a revoked one.
  if (!s.step() || s.integer(0) != 0) return refuse("session révoquée");
  return AccessClaims{claims["sub"].get<std::string>()};
}

}  // namespace vorlix::drive_service
