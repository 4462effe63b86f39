// Shared by every resource of the HTTP layer: replies, reading and checking
// request bodies and queries, authorising the caller.
#include "http.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorlix::drive_service::http {

namespace {

// 1 MiB (1048576 bytes) is the most json_body reads before answering 413.
constexpr std::size_t kJsonBodyLimit = 1 << 20;

}  // namespace

// ------------------------------------------------------------------ replies

std::string reason(int status) {
  // Default French reason text for a status; any unlisted status of 500 or above gets the generic
  // server-error text, and any other the plain error text.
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

Reply json_reply(int status, const Json& j) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply error_reply(const HttpError& e) {
  // The error's extra object, if any, is sent with it, and the message is stored under error,
  // overwriting any extra member of that name.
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

// ------------------------------------------------------------ request bodies

Result<std::string> read_body(Ctx& c, std::size_t limit) {
  // The body is marked read first, even when reading fails, so drain_body won't try to consume it
  // again.
  c.body_read = true;
  if (!c.reader) {
    if (c.req.body.size() > limit) return std::unexpected(HttpError{413, "corps de requête trop volumineux"});
    return c.req.body;
  }
  std::string body;
  // Room for the announced length, so that a large body is not copied at each growth.
  if (const auto length = c.req.get_header_value<std::uint64_t>("Content-Length"); length <= limit) body.reserve(length);
  bool too_big = false;
  // The reader calls back once per chunk, and returning false stops it; too_big tells a 413 apart
  // from a reader failure, which gives 400. With the 1 MiB limit, chunks of 600 KiB and then 500
  // KiB fail at the second.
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
  // Discards a streamed body the handler never read, at most once per request, since body_read is
  // set before reading.
  if (c.body_read || !c.reader) return;
  c.body_read = true;
  (*c.reader)([](const char*, std::size_t) { return true; });
}

bool media_type_is(const std::string& header, std::string_view type) {
  // Only the header is lowercased, so type must already be lowercase: "application/json;
  // charset=utf-8" matches application/json, while "application/jsonp" and "application/json ;x"
  // do not.
  std::string lower = lower_ascii(header);
  if (lower.compare(0, type.size(), type) != 0) return false;
  return lower.size() == type.size() || lower[type.size()] == ';';
}

Result<void> no_query(const Ctx& c) {
  if (c.req.target.find('?') != std::string::npos)
    return std::unexpected(HttpError{400, "paramètres de requête inattendus"});
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> query_fields(const Ctx& c) {
  auto mark = c.req.target.find('?');
  if (mark == std::string::npos) return std::vector<std::pair<std::string, std::string>>{};
  auto fields = parse_form(std::string_view(c.req.target).substr(mark + 1));
  if (!fields) return std::unexpected(HttpError{400, "paramètres de requête illisibles"});
  return *fields;
}

Result<Json> json_body(Ctx& c, std::initializer_list<std::string_view> allowed,
                       std::initializer_list<std::string_view> required) {
  // Checks run in a fixed order: media type (415), body size (413), strict JSON, object, unknown
  // members, then required members, so a request wrong in several ways reports the first failure.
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
  // An absent member is treated like null; callers that need it present list it as required in
  // json_body.
  if (!j.contains(name) || j.at(name).is_null()) return std::optional<std::string>();
  if (!j.at(name).is_string()) return std::unexpected(HttpError{400, fmt::format("{} doit être un texte ou null", name)});
  return std::optional<std::string>(j.at(name).get<std::string>());
}

Result<std::map<std::string, std::string>> form_body(Ctx& c, const std::vector<std::string_view>& names) {
  // Form errors use the OAuth-style invalid_request code, with the detail carried in
  // error_description through the error's extra object.
  auto refuse = [](std::string text) {
    return std::unexpected(HttpError{400, "invalid_request", Json{{"error_description", std::move(text)}}});
  };
  if (!media_type_is(c.content_type, "application/x-www-form-urlencoded"))
    return refuse("Content-Type application/x-www-form-urlencoded attendu");
  auto body = read_body(c, 64 << 10);
  if (!body) return std::unexpected(body.error());
  auto fields = parse_form(*body);
  if (!fields) return refuse(fields.error());
  // Fields must match names exactly in number and order: for names a, b, the bodies b=1&a=2 and
  // a=1 are both refused.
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
  // Returns nullopt both when the name is absent and when it appears more than once, so callers
  // can't tell the two cases apart.
  std::optional<std::string> found;
  for (auto& [k, v] : fields)
    if (k == name) {
      if (found) return std::nullopt;
      found = v;
    }
  return found;
}

// ------------------------------------------------------------ authorisation

Result<Caller> authorize(Ctx& c) {
  // Challenge errors get an empty extra object, which replaces any extra from the token check, so
  // a 401 body holds only error.
  auto challenge = [](HttpError e) {
    e.extra = Json::object();
    return std::unexpected(e);
  };
  // Exactly one Authorization header is accepted, and none or two give a 401. The scheme match is
  // case-sensitive, and "Bearer " with no token is refused.
  if (c.req.get_header_value_count("Authorization") != 1)
    return challenge(HttpError{401, "authentification requise"});
  std::string header = c.req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0 || header.size() == 7)
    return challenge(HttpError{401, "jeton Bearer attendu"});
  auto claims = c.state().check_access_token(std::string_view(header).substr(7));
  if (!claims) return challenge(claims.error());
  if (!c.state().find_user(claims->sub)) return challenge(HttpError{401, "compte inconnu"});
  std::optional<std::string> tenant;
  // The tenant header is optional, but when present it must appear once and be non-empty; these
  // failures are 400s and carry no challenge.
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

Reply refusal(const HttpError& e) {
  Reply r = error_reply(e);
  // Only a 401 gets the Bearer challenge header, whatever produced it.
  if (r.status == 401) r.headers.emplace("WWW-Authenticate", "Bearer");
  return r;
}

Reply with_caller(Ctx& c, const std::function<Reply(const Caller&)>& body) {
  // mu stays held through authorisation and body, so body runs under the lock and must not lock mu
  // again; handlers that do file I/O take the lock themselves instead.
  std::unique_lock lock(c.impl.mu);
  auto caller = authorize(c);
  if (!caller) return refusal(caller.error());
  return body(*caller);
}

}  // namespace vorlix::drive_service::http
