// Sign-in and the account: the discovery document, the authorisation, token
// and logout endpoints (authorisation code with PKCE, refresh-token rotation)
// and /api/v1/accounts/me/.
#include "http.h"

#include <fmt/format.h>

#include <charconv>

namespace vorlix::drive_service::http {

namespace {

constexpr const char* kDesktopClient = "vorlix-desktop";
constexpr const char* kWebClient = "vorlix-web";
// Shared by the discovery document and the sign-in form's action; the route table repeats the same
// literal paths, which must stay equal to it.
constexpr const char* kOidcPrefix = "/oidc/protocol/openid-connect";

Json auth_config(const std::string& base) {
  std::string oidc = base + kOidcPrefix;
  return {{"authorization_endpoint", oidc + "/auth"},
          {"token_endpoint", oidc + "/token"},
          {"logout_endpoint", oidc + "/logout"},
          {"issuer", base + "/oidc"},
          {"realm", "vorlix"},
          {"api_base_url", base},
          {"client_id", kWebClient},
          {"desktop_client_id", kDesktopClient}};
}

// Only the two ids published in the discovery document are known; any other gets invalid_request
// at authorisation and invalid_client at the token and logout endpoints.
bool known_client(const std::string& id) { return id == kDesktopClient || id == kWebClient; }

// Desktop clients receive the code on a loopback listener:
// http://127.0.0.1:<port>/callback (or localhost, or [::1]).
bool loopback_redirect(std::string_view uri) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (uri.substr(0, host.size()) != host) continue;
    std::string_view rest = uri.substr(host.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash > 5) return false;
    unsigned port = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + slash, port);
    if (ec != std::errc() || p != rest.data() + slash || port == 0 || port > 65535) return false;
    return rest.substr(slash) == "/callback";
  }
  return false;
}

struct AuthorizeParams {
  std::string client_id, redirect_uri, scope, state, challenge;
};

// The parameters of an authorisation request, from the query or the form.
Result<AuthorizeParams> authorize_params(const std::function<std::optional<std::string>(const char*)>& get) {
  auto bad = [](std::string text) {
    return std::unexpected(HttpError{400, "invalid_request", Json{{"error_description", std::move(text)}}});
  };
  AuthorizeParams p;
  auto need = [&](const char* name, std::string& out) {
    auto v = get(name);
    if (!v || v->empty()) return false;
    out = *v;
    return true;
  };
  std::string response_type, method;
  if (!need("response_type", response_type) || response_type != "code") return bad("response_type=code attendu");
  if (!need("client_id", p.client_id) || !known_client(p.client_id)) return bad("client_id inconnu");
  if (!need("redirect_uri", p.redirect_uri) || !loopback_redirect(p.redirect_uri))
    return bad("redirect_uri refusée : http://127.0.0.1:<port>/callback attendu");
  // Padding with spaces finds openid only as a whole word: "profile openid" passes, "openidx" does
  // not.
  if (!need("scope", p.scope) || (" " + p.scope + " ").find(" openid ") == std::string::npos)
    return bad("scope openid attendu");
  if (!need("state", p.state)) return bad("state manquant");
  // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest, which is what S256
  // yields.
  if (!need("code_challenge", p.challenge) || p.challenge.size() != 43 || !base64url_decode(p.challenge))
    return bad("code_challenge PKCE invalide");
  if (!need("code_challenge_method", method) || method != "S256") return bad("code_challenge_method=S256 attendu");
  return p;
}

// The code is minted under the lock, which is dropped before the reply is built. loopback_redirect
// leaves redirect_uri with no query of its own, so code and state start one with a ?, each
// form-encoded.
Reply redirect_with_code(Ctx& c, const AuthorizeParams& p, const User& user) {
  std::string code;
  {
    std::lock_guard lock(c.impl.mu);
    code = c.state().new_code(user.sub, p.client_id, p.redirect_uri, p.challenge, p.scope);
  }
  Reply r = empty_reply(302);
  r.headers.emplace("Location", p.redirect_uri + "?code=" + form_encode(code) + "&state=" + form_encode(p.state));
  return r;
}

// Every validated parameter goes back as an escaped hidden field, so the POST to the same /auth
// path re-runs authorize_params on the same values and adds only username.
Reply sign_in_form(const AuthorizeParams& p, int status, std::string_view notice) {
  std::string hidden;
  auto field = [&](const char* name, const std::string& value) {
    hidden += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n", name, html_escape(value));
  };
  field("response_type", "code");
  field("client_id", p.client_id);
  field("redirect_uri", p.redirect_uri);
  field("scope", p.scope);
  field("state", p.state);
  field("code_challenge", p.challenge);
  field("code_challenge_method", "S256");
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = fmt::format(
      "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Connexion</title></head><body>\n"
      "<h1>Connexion au service local</h1>\n{}<form method=\"post\" action=\"{}/auth\">\n{}"
      "<label>Identifiant <input name=\"username\" autofocus></label>\n<button>Se connecter</button>\n"
      "</form></body></html>\n",
      notice.empty() ? "" : "<p>" + html_escape(notice) + "</p>\n", kOidcPrefix, hidden);
  return r;
}

// With auto_approve no form is shown: the default user is read under the lock, which is released
// before redirect_with_code takes it again.
Reply authorize_get(Ctx& c) {
  auto fields = query_fields(c);
  if (!fields) return error_reply(fields.error());
  auto p = authorize_params([&](const char* name) { return single_param(*fields, name); });
  if (!p) return error_reply(p.error());
  if (c.impl.options.auto_approve) {
    User user;
    {
      std::lock_guard lock(c.impl.mu);
      user = c.state().default_user();
    }
    return redirect_with_code(c, *p, user);
  }
  return sign_in_form(*p, 200, "");
}

Reply authorize_post(Ctx& c) {
  if (!media_type_is(c.content_type, "application/x-www-form-urlencoded"))
    return error_reply(415, "Content-Type application/x-www-form-urlencoded attendu");
  auto body = read_body(c, 64 << 10);
  if (!body) return error_reply(body.error());
  auto fields = parse_form(*body);
  if (!fields) return error_reply(400, fields.error());
  auto get = [&](const char* name) { return single_param(*fields, name); };
  auto p = authorize_params(get);
  if (!p) return error_reply(p.error());
  User user;
  {
    std::lock_guard lock(c.impl.mu);
    // An absent or repeated username looks up "". An unknown name re-renders the form with 401 and
    // the same hidden parameters.
    const User* found = c.state().find_user(get("username").value_or(""));
    if (!found) return sign_in_form(*p, 401, "Identifiant inconnu.");
    user = *found;
  }
  return redirect_with_code(c, *p, user);
}

// refresh_token is sent only when the grant carries one; no-store keeps the tokens out of caches.
Reply token_reply(const TokenGrant& g, std::chrono::seconds lifetime) {
  Json j = {{"access_token", g.access_token},
            {"token_type", "Bearer"},
            {"expires_in", lifetime.count()},
            {"scope", g.scope}};
  if (!g.refresh_token.empty()) j["refresh_token"] = g.refresh_token;
  Reply r = json_reply(200, j);
  r.headers.emplace("Cache-Control", "no-store");
  return r;
}

Reply token(Ctx& c) {
  if (!media_type_is(c.content_type, "application/x-www-form-urlencoded"))
    return error_reply(HttpError{400, "invalid_request", Json{{"error_description", "formulaire attendu"}}});
  auto body = read_body(c, 64 << 10);
  if (!body) return error_reply(body.error());
  auto fields = parse_form(*body);
  // The form's field names must be exactly the grant's list, in that order, with grant_type first.
  // "grant_type=refresh_token&client_id=vorlix-desktop&refresh_token=abc" passes, while swapping
  // the last two gets a 400 naming the expected fields. Because the match is exact, the map below
  // cannot lose a repeated name.
  if (!fields || fields->empty() || (*fields)[0].first != "grant_type")
    return error_reply(HttpError{400, "invalid_request", Json{{"error_description", "grant_type attendu en premier"}}});
  std::string grant = (*fields)[0].second;
  std::vector<std::string_view> names;
  if (grant == "authorization_code")
    names = {"grant_type", "client_id", "code", "redirect_uri", "code_verifier"};
  else if (grant == "refresh_token")
    names = {"grant_type", "client_id", "refresh_token"};
  else
    return error_reply(400, "unsupported_grant_type");
  bool same = fields->size() == names.size();
  for (std::size_t i = 0; same && i < names.size(); ++i) same = (*fields)[i].first == names[i];
  if (!same) {
    std::string want;
    for (auto n : names) want += (want.empty() ? "" : ", ") + std::string(n);
    return error_reply(HttpError{400, "invalid_request", Json{{"error_description", "champs attendus : " + want}}});
  }
  std::map<std::string, std::string> f(fields->begin(), fields->end());
  // The client is checked before the lock is taken; the lock then covers redeeming or rotating and
  // building the reply.
  if (!known_client(f["client_id"])) return error_reply(401, "invalid_client");
  std::lock_guard lock(c.impl.mu);
  auto granted = grant == "authorization_code"
                     ? c.state().redeem_code(f["code"], f["client_id"], f["redirect_uri"], f["code_verifier"])
                     : c.state().refresh(f["refresh_token"], f["client_id"]);
  if (!granted) return error_reply(granted.error());
  return token_reply(*granted, c.impl.options.access_token_lifetime);
}

Reply logout(Ctx& c) {
  // form_body requires exactly client_id then refresh_token. revoke's outcome is not looked at,
  // and the reply is 204.
  auto f = form_body(c, {"client_id", "refresh_token"});
  if (!f) return error_reply(f.error());
  if (!known_client(f->at("client_id"))) return error_reply(401, "invalid_client");
  std::lock_guard lock(c.impl.mu);
  c.state().revoke(f->at("refresh_token"));
  return empty_reply(204);
}

// ------------------------------------------------------------------ account

Reply me(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  // with_caller has taken the lock and authorised the caller, so the user lookup and the account
  // JSON are read under it.
  return with_caller(c, [&](const Caller& who) {
    return json_reply(200, c.state().account_json(*c.state().find_user(who.sub)));
  });
}

}  // namespace

std::vector<Route> auth_routes() {
  // The config route refuses any query with 400. Each GET route here also answers HEAD, because
  // the dispatcher runs a GET route for a HEAD request.
  return {
      {"GET", "/api/v1/auth/config/",
       [](Ctx& c) { return no_query(c) ? json_reply(200, auth_config(c.impl.base_url())) : error_reply(400, "paramètres de requête inattendus"); }},
      {"GET", "/oidc/protocol/openid-connect/auth", authorize_get},
      {"POST", "/oidc/protocol/openid-connect/auth", authorize_post},
      {"POST", "/oidc/protocol/openid-connect/token", token},
      {"POST", "/oidc/protocol/openid-connect/logout", logout},
      {"GET", "/api/v1/accounts/me/", me},
  };
}

}  // namespace vorlix::drive_service::http
