// The HTTP face of the service: routing, request checks, fault injection and
// replies. Handlers lock `impl.mu` only around State calls; request bodies
// are received and contents streamed without the lock.
#include "db.h"
#include "impl.h"
#include "multipart.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>

namespace vorlix::drive_service {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kJsonBodyLimit = 1 << 20;
constexpr std::size_t kSimpleUploadLimit = (64u << 20) + (64u << 10);
constexpr const char* kDesktopClient = "vorlix-desktop";
constexpr const char* kWebClient = "vorlix-web";
constexpr const char* kOidcPrefix = "/oidc/protocol/openid-connect";

// ------------------------------------------------------------------ replies

std::string reason(int status) {
  switch (status) {
    case 400: return "requête invalide";
    case 401: return "authentification requise";
    case 403: return "accès refusé";
    case 404: return "introuvable";
    case 405: return "méthode non autorisée";
    case 409: return "conflit";
    case 410: return "ressource expirée";
    case 412: return "précondition échouée";
    case 413: return "requête trop volumineuse";
    case 416: return "plage non satisfaisable";
    case 429: return "trop de requêtes";
    case 503: return "service indisponible";
    default: return status >= 500 ? "erreur du serveur" : "erreur";
  }
}

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  httplib::Headers headers;
  // When set, the body is bytes [offset, offset + length) of this file.
  std::shared_ptr<int> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

Reply json_reply(int status, const Json& j) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply error_reply(const HttpError& e) {
  Json j = e.extra.is_object() ? e.extra : Json::object();
  j["error"] = e.message;
  return json_reply(e.status, j);
}

Reply error_reply(int status, std::string message) { return error_reply(HttpError{status, std::move(message)}); }

Reply empty_reply(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

// Writes the reply into httplib's response; `cut_after` closes the
// connection once that many body bytes are out.
void send(Reply reply, httplib::Response& res, std::optional<std::uint64_t> cut_after) {
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  std::uint64_t length = reply.fd ? reply.length : reply.body.size();
  if (!cut_after && !reply.fd) {
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  auto fd = reply.fd;
  std::uint64_t base = reply.offset;
  std::uint64_t limit = cut_after.value_or(length);
  res.set_content_provider(
      length, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
      [body, fd, base, limit](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        if (offset >= limit) return false;  // the injected cut: drop the connection
        std::size_t n = std::min<std::size_t>({want, 4u << 20, static_cast<std::size_t>(limit - offset)});
        if (!fd) return sink.write(body->data() + offset, n);
        // Left uninitialised: each of the pool's threads would otherwise zero
        // 4 MiB the first time it serves a download, whatever the file's size.
        thread_local const auto buf = std::make_unique_for_overwrite<char[]>(4u << 20);
        ssize_t got = pread(*fd, buf.get(), n, static_cast<off_t>(base + offset));
        if (got <= 0) return false;
        return sink.write(buf.get(), static_cast<std::size_t>(got));
      });
}

// ------------------------------------------------------------ request context

struct Ctx {
  Service& service;
  Service::Impl& impl;
  const httplib::Request& req;
  const httplib::ContentReader* reader;
  std::string content_type;  // as sent (moved aside before routing)
  std::vector<std::string> segs;
  bool body_read = false;

  const std::string& seg(std::size_t i) const { return segs.at(i); }
  State& state() { return *impl.state; }
};

// The whole body, at most `limit` bytes.
Result<std::string> read_body(Ctx& c, std::size_t limit) {
  c.body_read = true;
  if (!c.reader) {
    if (c.req.body.size() > limit) return std::unexpected(HttpError{413, "corps de requête trop volumineux"});
    return c.req.body;
  }
  std::string body;
  // Room for the announced length, so that a large body is not copied at each growth.
  if (const auto length = c.req.get_header_value<std::uint64_t>("Content-Length"); length <= limit) body.reserve(length);
  bool too_big = false;
  bool ok = (*c.reader)([&](const char* data, std::size_t n) {
    if (body.size() + n > limit) {
      too_big = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_big) return std::unexpected(HttpError{413, "corps de requête trop volumineux"});
  if (!ok) return std::unexpected(HttpError{400, "corps de requête illisible"});
  return body;
}

void drain_body(Ctx& c) {
  if (c.body_read || !c.reader) return;
  c.body_read = true;
  (*c.reader)([](const char*, std::size_t) { return true; });
}

bool media_type_is(const std::string& header, std::string_view type) {
  std::string lower = lower_ascii(header);
  if (lower.compare(0, type.size(), type) != 0) return false;
  return lower.size() == type.size() || lower[type.size()] == ';';
}

Result<void> no_query(const Ctx& c) {
  if (c.req.target.find('?') != std::string::npos)
    return std::unexpected(HttpError{400, "paramètres de requête inattendus"});
  return {};
}

// The query's fields in order, read from the raw target (the library's
// parsed parameters fold repeated pairs together).
Result<std::vector<std::pair<std::string, std::string>>> query_fields(const Ctx& c) {
  auto mark = c.req.target.find('?');
  if (mark == std::string::npos) return std::vector<std::pair<std::string, std::string>>{};
  auto fields = parse_form(std::string_view(c.req.target).substr(mark + 1));
  if (!fields) return std::unexpected(HttpError{400, "paramètres de requête illisibles"});
  return *fields;
}

// A JSON object body whose members are all in `allowed` and include every
// name of `required`.
Result<Json> json_body(Ctx& c, std::initializer_list<std::string_view> allowed,
                       std::initializer_list<std::string_view> required) {
  if (!media_type_is(c.content_type, "application/json"))
    return std::unexpected(HttpError{415, "Content-Type application/json attendu"});
  auto body = read_body(c, kJsonBodyLimit);
  if (!body) return std::unexpected(body.error());
  auto j = parse_json_strict(*body);
  if (!j) return std::unexpected(HttpError{400, j.error()});
  if (!j->is_object()) return std::unexpected(HttpError{400, "objet JSON attendu"});
  for (auto& [key, value] : j->items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return std::unexpected(HttpError{400, fmt::format("membre inattendu : {}", key)});
  for (auto name : required)
    if (!j->contains(name)) return std::unexpected(HttpError{400, fmt::format("membre manquant : {}", name)});
  return *j;
}

Result<std::string> string_member(const Json& j, const char* name) {
  if (!j.contains(name) || !j.at(name).is_string())
    return std::unexpected(HttpError{400, fmt::format("{} doit être un texte", name)});
  return j.at(name).get<std::string>();
}

Result<std::optional<std::string>> nullable_string_member(const Json& j, const char* name) {
  if (!j.contains(name) || j.at(name).is_null()) return std::optional<std::string>();
  if (!j.at(name).is_string()) return std::unexpected(HttpError{400, fmt::format("{} doit être un texte ou null", name)});
  return std::optional<std::string>(j.at(name).get<std::string>());
}

// Form fields, exactly these names in this order.
Result<std::map<std::string, std::string>> form_body(Ctx& c, const std::vector<std::string_view>& names) {
  auto refuse = [](std::string text) {
    return std::unexpected(HttpError{400, "invalid_request", Json{{"error_description", std::move(text)}}});
  };
  if (!media_type_is(c.content_type, "application/x-www-form-urlencoded"))
    return refuse("Content-Type application/x-www-form-urlencoded attendu");
  auto body = read_body(c, 64 << 10);
  if (!body) return std::unexpected(body.error());
  auto fields = parse_form(*body);
  if (!fields) return refuse(fields.error());
  bool same = fields->size() == names.size();
  for (std::size_t i = 0; same && i < names.size(); ++i) same = (*fields)[i].first == names[i];
  if (!same) {
    std::string want;
    for (auto n : names) want += (want.empty() ? "" : ", ") + std::string(n);
    return refuse("champs attendus, dans cet ordre : " + want);
  }
  return std::map<std::string, std::string>(fields->begin(), fields->end());
}

std::optional<std::string> single_param(const std::vector<std::pair<std::string, std::string>>& fields,
                                        const char* name) {
  std::optional<std::string> found;
  for (auto& [k, v] : fields)
    if (k == name) {
      if (found) return std::nullopt;
      found = v;
    }
  return found;
}

// ------------------------------------------------------------ authorisation

struct Caller {
  std::string sub;
  SpaceKey space;
};

Result<Caller> authorize(Ctx& c) {
  auto challenge = [](HttpError e) {
    e.extra = Json::object();
    return std::unexpected(e);
  };
  if (c.req.get_header_value_count("Authorization") != 1)
    return challenge(HttpError{401, "authentification requise"});
  std::string header = c.req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0 || header.size() == 7)
    return challenge(HttpError{401, "jeton Bearer attendu"});
  auto claims = c.state().check_access_token(std::string_view(header).substr(7));
  if (!claims) return challenge(claims.error());
  if (!c.state().find_user(claims->sub)) return challenge(HttpError{401, "compte inconnu"});
  std::optional<std::string> tenant;
  if (c.req.has_header("x-vorlix-tenant")) {
    if (c.req.get_header_value_count("x-vorlix-tenant") != 1)
      return std::unexpected(HttpError{400, "en-tête x-vorlix-tenant répété"});
    tenant = c.req.get_header_value("x-vorlix-tenant");
    if (tenant->empty()) return std::unexpected(HttpError{400, "en-tête x-vorlix-tenant vide"});
  }
  auto space = c.state().space_for(claims->sub, tenant);
  if (!space) return std::unexpected(space.error());
  return Caller{claims->sub, *space};
}

// A failed authorisation; a 401 names the scheme to use.
Reply refusal(const HttpError& e) {
  Reply r = error_reply(e);
  if (r.status == 401) r.headers.emplace("WWW-Authenticate", "Bearer");
  return r;
}

// Runs `body` with the lock held and the caller authorised.
Reply with_caller(Ctx& c, const std::function<Reply(const Caller&)>& body) {
  std::unique_lock lock(c.impl.mu);
  auto caller = authorize(c);
  if (!caller) return refusal(caller.error());
  return body(*caller);
}

// ------------------------------------------------------------------ sign-in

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
  if (!need("scope", p.scope) || (" " + p.scope + " ").find(" openid ") == std::string::npos)
    return bad("scope openid attendu");
  if (!need("state", p.state)) return bad("state manquant");
  if (!need("code_challenge", p.challenge) || p.challenge.size() != 43 || !base64url_decode(p.challenge))
    return bad("code_challenge PKCE invalide");
  if (!need("code_challenge_method", method) || method != "S256") return bad("code_challenge_method=S256 attendu");
  return p;
}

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
    const User* found = c.state().find_user(get("username").value_or(""));
    if (!found) return sign_in_form(*p, 401, "Identifiant inconnu.");
    user = *found;
  }
  return redirect_with_code(c, *p, user);
}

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
  if (!known_client(f["client_id"])) return error_reply(401, "invalid_client");
  std::lock_guard lock(c.impl.mu);
  auto granted = grant == "authorization_code"
                     ? c.state().redeem_code(f["code"], f["client_id"], f["redirect_uri"], f["code_verifier"])
                     : c.state().refresh(f["refresh_token"], f["client_id"]);
  if (!granted) return error_reply(granted.error());
  return token_reply(*granted, c.impl.options.access_token_lifetime);
}

Reply logout(Ctx& c) {
  auto f = form_body(c, {"client_id", "refresh_token"});
  if (!f) return error_reply(f.error());
  if (!known_client(f->at("client_id"))) return error_reply(401, "invalid_client");
  std::lock_guard lock(c.impl.mu);
  c.state().revoke(f->at("refresh_token"));
  return empty_reply(204);
}

// -------------------------------------------------------------------- drive

Reply me(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  return with_caller(c, [&](const Caller& who) {
    return json_reply(200, c.state().account_json(*c.state().find_user(who.sub)));
  });
}

Reply quota(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  return with_caller(c, [&](const Caller& who) {
    auto [used, max] = c.state().usage(who.space);
    double percent = max == 0 ? (used ? 100.0 : 0.0) : std::round(10000.0 * double(used) / double(max)) / 100.0;
    return json_reply(200, {{"used_bytes", used}, {"max_bytes", max}, {"percent", percent}});
  });
}

Reply list_folders(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  return with_caller(c, [&](const Caller& who) {
    Json results = Json::array();
    for (auto& f : c.state().top_folders(who.space)) results.push_back(State::item_json(f));
    return json_reply(200, {{"count", results.size()}, {"next", nullptr}, {"previous", nullptr}, {"results", results}});
  });
}

Reply item_result(int status, const Result<Item>& r) {
  return r ? json_reply(status, State::item_json(*r)) : error_reply(r.error());
}

Reply create_folder(Ctx& c) {
  auto j = json_body(c, {"name", "parent"}, {"name", "parent"});
  if (!j) return error_reply(j.error());
  auto name = string_member(*j, "name");
  auto parent = nullable_string_member(*j, "parent");
  if (!name) return error_reply(name.error());
  if (!parent) return error_reply(parent.error());
  return with_caller(c, [&](const Caller& who) {
    return item_result(201, c.state().create_folder(Actor::Client, who.space, *parent, *name));
  });
}

Reply rename_item(Ctx& c, bool folder) {
  auto j = json_body(c, {"name"}, {"name"});
  if (!j) return error_reply(j.error());
  auto name = string_member(*j, "name");
  if (!name) return error_reply(name.error());
  return with_caller(c, [&](const Caller& who) {
    return item_result(200, c.state().rename(Actor::Client, who.space, c.seg(5), folder, *name));
  });
}

Reply move_item(Ctx& c, bool folder) {
  const char* member = folder ? "parent" : "folder";
  auto j = folder ? json_body(c, {"parent"}, {"parent"}) : json_body(c, {"folder"}, {"folder"});
  if (!j) return error_reply(j.error());
  auto parent = nullable_string_member(*j, member);
  if (!parent) return error_reply(parent.error());
  return with_caller(c, [&](const Caller& who) {
    return item_result(200, c.state().move(Actor::Client, who.space, c.seg(5), folder, *parent));
  });
}

Reply trash_item(Ctx& c, bool folder) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  if (c.reader) {
    auto body = read_body(c, 0);
    if (!body) return error_reply(400, "corps inattendu");
  }
  return with_caller(c, [&](const Caller& who) {
    auto r = c.state().trash(Actor::Client, who.space, c.seg(5), folder);
    return r ? empty_reply(204) : error_reply(r.error());
  });
}

// Range: "bytes=a-", "bytes=a-b" or "bytes=-n". Anything else (several
// ranges included) is ignored and the whole content is served, as RFC 9110
// allows.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
  std::string_view spec = std::string_view(header).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto a = num(spec.substr(0, dash));
  auto b = num(spec.substr(dash + 1));
  if (!a && !b) return std::nullopt;
  ByteRange r;
  if (!a) {  // suffix
    if (*b == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = size - std::min(*b, size);
    r.last = size - 1;
    return r;
  }
  if (b && *b < *a) return std::nullopt;
  if (*a >= size) return ByteRange{0, 0, false};
  r.first = *a;
  r.last = b ? std::min(*b, size - 1) : size - 1;
  return r;
}

Reply stream(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  Item item;
  fs::path path;
  {
    std::lock_guard lock(c.impl.mu);
    auto caller = authorize(c);
    if (!caller) return refusal(caller.error());
    auto it = c.state().get(caller->space, c.seg(5));
    if (!it || it->is_folder || it->trashed_at) return error_reply(404, "fichier introuvable");
    item = *it;
    path = c.state().content_path(item.content_hash);
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return error_reply(500, "contenu introuvable");
  Reply r;
  r.fd = std::shared_ptr<int>(new int(raw), [](int* p) {
    ::close(*p);
    delete p;
  });
  r.content_type = item.mime_type.empty() ? "application/octet-stream" : item.mime_type;
  r.headers.emplace("Accept-Ranges", "bytes");
  r.headers.emplace("ETag", "\"" + item.content_hash + "\"");
  r.length = item.size;
  if (c.req.has_header("Range")) {
    if (auto range = parse_range(c.req.get_header_value("Range"), item.size)) {
      if (!range->satisfiable) {
        Reply bad = error_reply(416, "plage non satisfaisable");
        bad.headers.emplace("Content-Range", fmt::format("bytes */{}", item.size));
        return bad;
      }
      r.status = 206;
      r.offset = range->first;
      r.length = range->last - range->first + 1;
      r.headers.emplace("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, item.size));
    }
  }
  if (r.length == 0) {  // nothing to stream
    r.fd.reset();
    r.content_type = item.mime_type.empty() ? "application/octet-stream" : item.mime_type;
  }
  return r;
}

// Hashes and writes bytes into a new staging file.
Result<StagedContent> stage(Ctx& c, std::string_view data) {
  StagedContent staged;
  {
    std::lock_guard lock(c.impl.mu);
    staged.path = c.state().new_staging_path();
  }
  std::FILE* f = std::fopen(staged.path.c_str(), "wbx");
  if (!f) return std::unexpected(HttpError{500, "écriture impossible"});
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(staged.path, ec);
    return std::unexpected(HttpError{500, "écriture impossible"});
  }
  staged.sha256 = sha256_hex(data);
  staged.size = data.size();
  return staged;
}

Reply write_reply(const Result<Item>& item, bool created) {
  return item ? json_reply(created ? 201 : 200, State::item_json(*item)) : error_reply(item.error());
}

Reply upload_simple(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  auto boundary = multipart_boundary(c.content_type);
  if (!boundary) return error_reply(415, "Content-Type multipart/form-data avec boundary attendu");
  auto body = read_body(c, kSimpleUploadLimit);
  if (!body) return error_reply(body.error());
  auto form = parse_upload_form(*body, *boundary);
  if (!form) return error_reply(400, form.error());
  if (sha256_hex(form->content) != lower_ascii(form->content_hash))
    return error_reply(400, "le contenu reçu ne correspond pas à content_hash");
  auto staged = stage(c, form->content);
  if (!staged) return error_reply(staged.error());
  WriteRequest req;
  req.name = form->filename;
  req.folder = form->folder;
  req.file_id = form->file_id;
  req.expected_updated_at = form->expected_updated_at;
  req.create_only = form->create_only;
  return with_caller(c, [&](const Caller& who) {
    bool created = false;
    auto item = c.state().write_file(Actor::Client, who.space, req, std::move(*staged), &created);
    return write_reply(item, created);
  });
}

Reply chunk_init(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  static const std::initializer_list<std::string_view> kMembers = {
      "content_hash", "content_type", "create_only", "expected_updated_at", "file_id", "filename", "folder",
      "total_size"};
  auto j = json_body(c, kMembers, kMembers);
  if (!j) return error_reply(j.error());
  auto hash = string_member(*j, "content_hash");
  auto type = string_member(*j, "content_type");
  auto name = string_member(*j, "filename");
  auto expected = nullable_string_member(*j, "expected_updated_at");
  auto file_id = nullable_string_member(*j, "file_id");
  auto folder = nullable_string_member(*j, "folder");
  for (auto* r : {&hash, &type, &name})
    if (!*r) return error_reply(r->error());
  for (auto* r : {&expected, &file_id, &folder})
    if (!*r) return error_reply(r->error());
  if (!is_hex64(*hash)) return error_reply(400, "content_hash doit être un SHA-256 hexadécimal");
  if (!j->at("create_only").is_boolean()) return error_reply(400, "create_only doit être un booléen");
  if (!j->at("total_size").is_number_unsigned()) return error_reply(400, "total_size doit être un entier positif");
  bool create_only = j->at("create_only").get<bool>();
  if (create_only != (!*file_id && !*expected))
    return error_reply(400, "create_only incohérent avec file_id et expected_updated_at");
  WriteRequest req;
  req.name = *name;
  req.folder = *folder;
  req.file_id = *file_id;
  req.expected_updated_at = *expected;
  req.create_only = create_only;
  req.mime_type = type->empty() ? "application/octet-stream" : *type;
  return with_caller(c, [&](const Caller& who) {
    auto r = c.state().init_upload(who.space, who.sub, req, *hash, j->at("total_size").get<std::uint64_t>());
    return r ? json_reply(201, *r) : error_reply(r.error());
  });
}

Reply chunk_part(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  if (!media_type_is(c.content_type, "application/octet-stream"))
    return error_reply(415, "Content-Type application/octet-stream attendu");
  std::uint64_t n = 0;
  const std::string& number = c.seg(8);
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || p != number.data() + number.size())
    return error_reply(400, "numéro de part invalide");
  State::PartSlot slot;
  {
    std::lock_guard lock(c.impl.mu);
    auto caller = authorize(c);
    if (!caller) return refusal(caller.error());
    auto begun = c.state().begin_part(caller->space, caller->sub, c.seg(6), n);
    if (!begun) return error_reply(begun.error());
    slot = *begun;
  }
  int fd = ::open(slot.data.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return error_reply(404, "session d'upload inconnue");
  // Received bytes are gathered into large writes at the part's offset.
  std::vector<char> buffer;
  buffer.reserve(1 << 20);
  std::uint64_t got = 0, written = 0;
  bool too_long = false, write_failed = false;
  auto flush = [&] {
    for (std::size_t done = 0; done < buffer.size();) {
      ssize_t w = pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(slot.offset + written));
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
      written += static_cast<std::uint64_t>(w);
    }
    buffer.clear();
    return true;
  };
  c.body_read = true;
  bool ok = c.reader && (*c.reader)([&](const char* data, std::size_t len) {
    if (got + len > slot.length) {
      too_long = true;
      return false;
    }
    got += len;
    buffer.insert(buffer.end(), data, data + len);
    if (buffer.size() >= (1u << 20) && !flush()) {
      write_failed = true;
      return false;
    }
    return true;
  });
  if (ok && !write_failed) write_failed = !flush();
  bool closed = ::close(fd) == 0;
  if (write_failed || !closed) return error_reply(500, "écriture de la part impossible");
  if (too_long || !ok || got != slot.length) {
    Reply r = error_reply(400, fmt::format("la part {} doit faire {} octets", n, slot.length));
    if (too_long) r.headers.emplace("Connection", "close");
    return r;
  }
  {
    std::lock_guard lock(c.impl.mu);
    c.state().accept_part(c.seg(6), n);
  }
  return json_reply(200, {{"part_number", n}, {"size", got}});
}

Reply chunk_complete(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  auto j = json_body(c, {"content_hash"}, {"content_hash"});
  if (!j) return error_reply(j.error());
  auto hash = string_member(*j, "content_hash");
  if (!hash) return error_reply(hash.error());
  Caller who;
  State::Completion plan;
  {
    std::lock_guard lock(c.impl.mu);
    auto caller = authorize(c);
    if (!caller) return refusal(caller.error());
    who = *caller;
    auto planned = c.state().plan_completion(who.space, who.sub, c.seg(6), *hash);
    if (!planned) return error_reply(planned.error());
    plan = std::move(*planned);
  }
  auto staged = State::assemble(plan);
  std::lock_guard lock(c.impl.mu);
  auto r = c.state().finish_completion(who.space, who.sub, plan, std::move(staged));
  return r ? json_reply(r->second ? 201 : 200, State::item_json(r->first)) : error_reply(r.error());
}

Reply sync_feed(Ctx& c) {
  auto fields = query_fields(c);
  if (!fields) return error_reply(fields.error());
  std::map<std::string, std::string> params;
  for (auto& [key, value] : *fields) {
    if (key != "protocol" && key != "limit" && key != "modified_since" && key != "cursor")
      return error_reply(400, fmt::format("paramètre inattendu : {}", key));
    if (!params.emplace(key, value).second) return error_reply(400, fmt::format("paramètre répété : {}", key));
  }
  if (params["protocol"] != "2") return error_reply(400, "protocol=2 attendu");
  FeedRequest req;
  if (params.contains("limit")) {
    const std::string& limit = params["limit"];
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), v);
    if (limit.empty() || ec != std::errc() || p != limit.data() + limit.size() || v == 0 || v > 1000)
      return error_reply(400, "limit doit être un entier de 1 à 1000");
    req.limit = v;
  }
  if (params.contains("modified_since")) req.modified_since = params["modified_since"];
  if (params.contains("cursor")) req.cursor = params["cursor"];
  return with_caller(c, [&](const Caller& who) {
    if (c.impl.feed_override && !req.cursor) {
      auto what = *c.impl.feed_override;
      c.impl.feed_override.reset();
      if (what == FeedOverride::Gone) return error_reply(410, "ancre de synchronisation expirée");
      req.force_full = true;
    }
    auto page = c.state().feed(who.space, req);
    return page ? json_reply(200, *page) : error_reply(page.error());
  });
}

// -------------------------------------------------------------------- admin

SpaceRef admin_space(const Json& j) {
  SpaceRef s;
  if (j.contains("slug") && j["slug"].is_string()) s.slug = j["slug"].get<std::string>();
  if (j.contains("user") && j["user"].is_string()) s.user = j["user"].get<std::string>();
  return s;
}

Reply admin_fault(Ctx& c) {
  auto j = json_body(c, {"kind", "method", "path", "count", "status", "body", "delay_ms", "cut_after",
                         "oversized_bytes"},
                     {"kind", "path"});
  if (!j) return error_reply(j.error());
  static const std::map<std::string, Fault::Kind> kinds = {{"status", Fault::Kind::Status},
                                                           {"delay", Fault::Kind::Delay},
                                                           {"cut", Fault::Kind::Cut},
                                                           {"oversized", Fault::Kind::Oversized},
                                                           {"non_utf8", Fault::Kind::NonUtf8}};
  Fault f;
  try {
    auto kind = kinds.find(j->at("kind").get<std::string>());
    if (kind == kinds.end()) return error_reply(400, "kind inconnu");
    f.kind = kind->second;
    f.path = j->at("path").get<std::string>();
    f.method = j->value("method", std::string());
    f.count = j->value("count", 1);
    f.status = j->value("status", 500);
    f.body = j->value("body", std::string());
    f.delay = std::chrono::milliseconds(j->value("delay_ms", 0));
    f.cut_after = j->value("cut_after", std::uint64_t{0});
    f.oversized_bytes = j->value("oversized_bytes", f.oversized_bytes);
  } catch (const Json::exception&) {
    return error_reply(400, "membre de type inattendu");
  }
  c.service.inject(std::move(f));
  return empty_reply(204);
}

Reply admin_act(Ctx& c) {
  auto j = json_body(c, {"op", "space", "id", "parent", "name", "content", "role", "max_bytes"}, {"op"});
  if (!j) return error_reply(j.error());
  try {
    std::string op = j->at("op").get<std::string>();
    SpaceRef space = admin_space(j->value("space", Json::object()));
    auto text = [&](const char* k) { return j->value(k, std::string()); };
    std::optional<std::string> parent;
    if (j->contains("parent") && !j->at("parent").is_null()) parent = j->at("parent").get<std::string>();
    std::expected<Item, std::string> item = std::unexpected("op inconnue");
    Service& s = c.service;
    if (op == "create_folder") item = s.create_folder(space, parent, text("name"));
    if (op == "create_file") item = s.create_file(space, parent, text("name"), text("content"));
    if (op == "edit") item = s.edit_file(space, text("id"), text("content"));
    if (op == "rename") item = s.rename(space, text("id"), text("name"));
    if (op == "move") item = s.move(space, text("id"), parent);
    if (op == "set_role") item = s.set_role(space, text("id"), text("role"));
    if (op == "trash" || op == "set_quota" || op == "fill_quota") {
      auto done = op == "trash"       ? s.trash(space, text("id"))
                  : op == "fill_quota" ? s.fill_quota(space)
                                       : s.set_quota(space, j->value("max_bytes", std::uint64_t{0}));
      return done ? empty_reply(204) : error_reply(400, done.error());
    }
    return item ? json_reply(200, State::item_json(*item)) : error_reply(400, item.error());
  } catch (const Json::exception&) {
    return error_reply(400, "membre de type inattendu");
  }
}

Reply admin_feed(Ctx& c) {
  auto j = json_body(c, {"next"}, {"next"});
  if (!j) return error_reply(j.error());
  auto next = string_member(*j, "next");
  if (!next || (*next != "full_snapshot" && *next != "gone"))
    return error_reply(400, "next vaut full_snapshot ou gone");
  c.service.force_next_feed(*next == "gone" ? FeedOverride::Gone : FeedOverride::FullSnapshot);
  return empty_reply(204);
}

Reply admin_clock(Ctx& c) {
  auto j = json_body(c, {"advance_seconds"}, {"advance_seconds"});
  if (!j) return error_reply(j.error());
  if (!j->at("advance_seconds").is_number_unsigned()) return error_reply(400, "advance_seconds entier attendu");
  if (!c.impl.clock.manual()) return error_reply(409, "horloge système : non réglable");
  c.service.advance_clock(std::chrono::seconds(j->at("advance_seconds").get<std::int64_t>()));
  return empty_reply(204);
}

// ------------------------------------------------------------------ routing

struct Route {
  const char* method;
  const char* pattern;
  std::function<Reply(Ctx&)> run;
  bool admin = false;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/api/v1/auth/config/",
       [](Ctx& c) { return no_query(c) ? json_reply(200, auth_config(c.impl.base_url())) : error_reply(400, "paramètres de requête inattendus"); }},
      {"GET", "/oidc/protocol/openid-connect/auth", authorize_get},
      {"POST", "/oidc/protocol/openid-connect/auth", authorize_post},
      {"POST", "/oidc/protocol/openid-connect/token", token},
      {"POST", "/oidc/protocol/openid-connect/logout", logout},
      {"GET", "/api/v1/accounts/me/", me},
      {"GET", "/api/v1/drive/quota/", quota},
      {"GET", "/api/v1/drive/folders/", list_folders},
      {"POST", "/api/v1/drive/folders/", create_folder},
      {"PATCH", "/api/v1/drive/folders/*/", [](Ctx& c) { return rename_item(c, true); }},
      {"DELETE", "/api/v1/drive/folders/*/", [](Ctx& c) { return trash_item(c, true); }},
      {"PATCH", "/api/v1/drive/folders/*/move/", [](Ctx& c) { return move_item(c, true); }},
      {"PATCH", "/api/v1/drive/files/*/", [](Ctx& c) { return rename_item(c, false); }},
      {"DELETE", "/api/v1/drive/files/*/", [](Ctx& c) { return trash_item(c, false); }},
      {"PATCH", "/api/v1/drive/files/*/move/", [](Ctx& c) { return move_item(c, false); }},
      {"GET", "/api/v1/drive/files/*/stream/", stream},
      {"POST", "/api/v1/drive/upload/", upload_simple},
      {"POST", "/api/v1/drive/upload/chunked/init/", chunk_init},
      {"PUT", "/api/v1/drive/upload/chunked/*/parts/*/", chunk_part},
      {"POST", "/api/v1/drive/upload/chunked/*/complete/", chunk_complete},
      {"GET", "/api/v1/drive/sync/", sync_feed},
      {"POST", "/admin/faults/", admin_fault, true},
      {"DELETE", "/admin/faults/", [](Ctx& c) { c.service.clear_faults(); return empty_reply(204); }, true},
      {"POST", "/admin/tokens/expire/", [](Ctx& c) { c.service.expire_access_tokens(); return empty_reply(204); }, true},
      {"POST", "/admin/feed/", admin_feed, true},
      {"POST", "/admin/act/", admin_act, true},
      {"POST", "/admin/clock/", admin_clock, true},
  };
  return table;
}

Reply route(Ctx& c) {
  std::string allowed;
  for (const auto& r : routes()) {
    if (r.admin && !c.impl.options.admin_endpoint) continue;
    if (!glob_match(r.pattern, c.req.path)) continue;
    if (c.req.method == r.method || (c.req.method == "HEAD" && std::string_view(r.method) == "GET")) return r.run(c);
    allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
  }
  if (allowed.empty()) return error_reply(404, "chemin inconnu");
  Reply r = error_reply(405, "méthode non autorisée");
  r.headers.emplace("Allow", allowed);
  return r;
}

std::optional<Fault> take_fault(Service::Impl& impl, const std::string& method, const std::string& path) {
  std::lock_guard lock(impl.mu);
  ++impl.counts[method + " " + path];
  for (auto it = impl.faults.begin(); it != impl.faults.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !glob_match(it->path, path)) continue;
    Fault f = *it;
    if (--it->count <= 0) impl.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

Reply fault_reply(const Fault& f) {
  Reply r;
  r.status = f.status;
  switch (f.kind) {
    case Fault::Kind::Oversized:
      r.body = "{\"pad\":\"" + std::string(f.oversized_bytes > 10 ? f.oversized_bytes - 10 : 0, 'x') + "\"}";
      break;
    case Fault::Kind::NonUtf8:
      r.body = "{\"error\":\"\xff\xfe\xc3\"}";
      break;
    default:
      // A 204 or 304 carries no body: one would corrupt the kept-alive connection.
      if (f.status == 204 || f.status == 304) break;
      r.body = f.body.empty() ? Json{{"error", reason(f.status)}}.dump() : f.body;
  }
  return r;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

void handle(Service& service, Service::Impl& impl, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  Ctx c{service, impl, req, reader, req.get_header_value("X-Drive-Content-Type"), split_path(req.path)};
  auto fault = take_fault(impl, req.method, req.path);
  if (fault && fault->kind == Fault::Kind::Delay) std::this_thread::sleep_for(fault->delay);
  Reply reply;
  if (fault && fault->kind != Fault::Kind::Delay && fault->kind != Fault::Kind::Cut) {
    reply = fault_reply(*fault);
  } else {
    try {
      reply = route(c);
    } catch (const std::exception& e) {
      reply = error_reply(500, std::string("erreur interne : ") + e.what());
    }
  }
  drain_body(c);
  std::optional<std::uint64_t> cut;
  if (fault && fault->kind == Fault::Kind::Cut) cut = fault->cut_after;
  send(std::move(reply), res, cut);
}

}  // namespace

void install_routes(Service& service, Service::Impl& impl) {
  auto& s = impl.server;
  // Requests are read raw: the original Content-Type is moved aside so the
  // HTTP library neither parses multipart nor form bodies on its own, and
  // byte ranges are served by the stream handler, not by the library.
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);
    if (req.has_header("Content-Type")) {
      std::string type = req.get_header_value("Content-Type");
      req.headers.erase("Content-Type");
      req.headers.emplace("X-Drive-Content-Type", type);
    }
    req.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [&service, &impl](const httplib::Request& req, httplib::Response& res) {
    handle(service, impl, req, res, nullptr);
  };
  auto with_body = [&service, &impl](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    handle(service, impl, req, res, &reader);
  };
  s.Get(".*", plain);
  s.Delete(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(Json{{"error", reason(res.status)}}.dump(), "application/json");
  });
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port and take half of the requests.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Replies go out as headers then body: with Nagle's rule the body would
    // wait for the client's delayed acknowledgement (40 ms on Linux).
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Each kept-alive connection holds a worker until it closes: with the
  // library's small default pool, a client with many lanes stalls the others.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(60);
  s.set_read_timeout(std::chrono::seconds(60));
  s.set_write_timeout(std::chrono::seconds(60));
}

}  // namespace vorlix::drive_service
