// The test endpoints under /admin/, served only with `admin_endpoint`:
// faults, token expiry, the next feed answer and how the feed lists items,
// acting as another client, and the manual clock. No authorisation: the
// service listens on loopback only, and the endpoints obey only a program on
// this machine (see local_program).
#include "http.h"

namespace vorlix::drive_service::http {

namespace {

// A web page can reach the loopback port too: through a name of its own that
// resolves to 127.0.0.1 (DNS rebinding), its requests carry that name in Host,
// and a browser adds Origin to every request a page makes with a body. So the
// test interface answers only requests that name this service by a loopback
// name and its own port, once, and carry no Origin.
bool local_program(const Ctx& c) {
  if (c.req.has_header("Origin") || c.req.get_header_value_count("Host") != 1) return false;
  const std::string host = lower_ascii(c.req.get_header_value("Host"));
  const std::string port = ":" + std::to_string(c.impl.port);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
}

// Wraps a handler behind local_program and marks the route admin. The dispatcher therefore skips
// it altogether when admin_endpoint is off, giving a 404 or 405 as for any other path. When
// admin_endpoint is on, it answers 403 to any request that fails the locality test.
Route admin_route(const char* method, const char* pattern, std::function<Reply(Ctx&)> run) {
  return {method, pattern,
          [run = std::move(run)](Ctx& c) {
            return local_program(c) ? run(c) : error_reply(403, "interface de test : réservée aux programmes locaux");
          },
          true};
}

// A member that is absent or not a string leaves that field of SpaceRef as default-constructed;
// nothing here rejects the space.
SpaceRef admin_space(const Json& j) {
  SpaceRef s;
  if (j.contains("slug") && j["slug"].is_string()) s.slug = j["slug"].get<std::string>();
  if (j.contains("user") && j["user"].is_string()) s.user = j["user"].get<std::string>();
  return s;
}

// Only kind and path are required; count defaults to 1, status to 500, and delay and cut_after to
// 0. Each matching request uses up one of count in take_fault, so a count of 3 hits the next
// three, and an empty method matches every method. A cut_after of 0 makes send's content provider
// stop at offset 0, so the connection drops before any body byte.
Reply admin_fault(Ctx& c) {
  auto j = json_body(c, {"kind", "method", "path", "count", "status", "body", "delay_ms", "cut_after",
                         "oversized_bytes"},
                     {"kind", "path"});
  if (!j) return error_reply(j.error());
  static const std::map<std::string, Fault::Kind> kinds = {{"status", Fault::Kind::Status},
                                                           {"delay", Fault::Kind::Delay},
                                                           {"hold", Fault::Kind::Hold},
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
    // oversized_bytes keeps Fault's own default when absent. fault_reply pads with oversized_bytes
    // - 10 x characters inside a 10-byte {"pad":""} frame, so 100 gives a body of exactly 100
    // bytes.
    f.oversized_bytes = j->value("oversized_bytes", f.oversized_bytes);
  } catch (const Json::exception&) {
    return error_reply(400, "membre de type inattendu");
  }
  c.service.inject(std::move(f));
  return empty_reply(204);
}

// Acts on the store as another client would, through the same Service calls. The ifs test distinct
// op names, so at most one runs; an unknown op keeps the initial "op inconnue" error and answers
// 400. Item-producing ops answer 200 with the item's JSON.
Reply admin_act(Ctx& c) {
  auto j = json_body(c, {"op", "space", "id", "parent", "name", "content", "role", "max_bytes"}, {"op"});
  if (!j) return error_reply(j.error());
  try {
    std::string op = j->at("op").get<std::string>();
    SpaceRef space = admin_space(j->value("space", Json::object()));
    auto text = [&](const char* k) { return j->value(k, std::string()); };
    std::optional<std::string> parent;
    // Absent and null both leave parent unset; a parent of any other non-string type throws and
    // ends in the 400 below.
    if (j->contains("parent") && !j->at("parent").is_null()) parent = j->at("parent").get<std::string>();
    std::expected<Item, std::string> item = std::unexpected("op inconnue");
    Service& s = c.service;
    if (op == "create_folder") item = s.create_folder(space, parent, text("name"));
    if (op == "create_file") item = s.create_file(space, parent, text("name"), text("content"));
    if (op == "edit") item = s.edit_file(space, text("id"), text("content"));
    if (op == "rename") item = s.rename(space, text("id"), text("name"));
    if (op == "move") item = s.move(space, text("id"), parent);
    if (op == "set_role") item = s.set_role(space, text("id"), text("role"));
    // These three produce no item, so they answer 204 on success; set_quota reads max_bytes, which
    // is 0 when absent.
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

// Only the strings full_snapshot and gone are accepted; anything else, including a non-string
// next, gets 400.
Reply admin_feed(Ctx& c) {
  auto j = json_body(c, {"next"}, {"next"});
  if (!j) return error_reply(j.error());
  auto next = string_member(*j, "next");
  if (!next || (*next != "full_snapshot" && *next != "gone"))
    return error_reply(400, "next vaut full_snapshot ou gone");
  c.service.force_next_feed(*next == "gone" ? FeedOverride::Gone : FeedOverride::FullSnapshot);
  return empty_reply(204);
}

// A switch of how the feed lists items: the body {"<member>": true|false} sets it.
Reply admin_switch(Ctx& c, std::string_view member, void (Service::*set)(bool)) {
  // The one member is both allowed and required, so the body must be exactly that member with a
  // boolean. For example, POST /admin/feed/trashed/ with {"folders_alone": true} calls
  // list_trashed_folders_alone(true) through the member pointer.
  auto j = json_body(c, {member}, {member});
  if (!j) return error_reply(j.error());
  const Json& on = j->at(std::string(member));
  if (!on.is_boolean()) return error_reply(400, std::string(member) + " vaut true ou false");
  (c.service.*set)(on.get<bool>());
  return empty_reply(204);
}

Reply admin_clock(Ctx& c) {
  auto j = json_body(c, {"advance_seconds"}, {"advance_seconds"});
  if (!j) return error_reply(j.error());
  // is_number_unsigned rejects -5, 1.5 and strings. The body is checked before the clock mode, so
  // on a system clock a malformed body still gets 400 and a well-formed one gets 409.
  if (!j->at("advance_seconds").is_number_unsigned()) return error_reply(400, "advance_seconds entier attendu");
  if (!c.impl.clock.manual()) return error_reply(409, "horloge système : non réglable");
  c.service.advance_clock(std::chrono::seconds(j->at("advance_seconds").get<std::int64_t>()));
  return empty_reply(204);
}

}  // namespace

// The dispatcher returns the first route whose pattern and method both match. A pattern that
// matches with another method only adds that method to Allow, so a PUT to /admin/faults/ gets 405
// with Allow: POST, DELETE.
std::vector<Route> admin_routes() {
  return {
      admin_route("POST", "/admin/faults/", admin_fault),
      admin_route("DELETE", "/admin/faults/", [](Ctx& c) { c.service.clear_faults(); return empty_reply(204); }),
      admin_route("POST", "/admin/faults/release/",
                  [](Ctx& c) {
                    // Requests held by a hold fault wait in take_fault until impl.releases changes
                    // or the service stops.
                    c.service.release_held();
                    return empty_reply(204);
                  }),
      admin_route("POST", "/admin/tokens/expire/",
                  [](Ctx& c) {
                    c.service.expire_access_tokens();
                    return empty_reply(204);
                  }),
      admin_route("POST", "/admin/feed/", admin_feed),
      admin_route("POST", "/admin/feed/trashed/",
                  [](Ctx& c) { return admin_switch(c, "folders_alone", &Service::list_trashed_folders_alone); }),
      admin_route("POST", "/admin/feed/hashes/",
                  [](Ctx& c) { return admin_switch(c, "files_without_hash", &Service::list_files_without_hash); }),
      admin_route("POST", "/admin/feed/capitals/",
                  [](Ctx& c) { return admin_switch(c, "hashes_in_capitals", &Service::list_hashes_in_capitals); }),
      admin_route("POST", "/admin/uploads/hashes/",
                  [](Ctx& c) {
                    return admin_switch(c, "acks_without_hash", &Service::acknowledge_uploads_without_hash);
                  }),
      admin_route("POST", "/admin/act/", admin_act),
      admin_route("POST", "/admin/clock/", admin_clock),
  };
}

}  // namespace vorlix::drive_service::http
