// The change feed: GET /api/v1/drive/sync/ (protocol 2), with the query
// checked strictly and a forced full snapshot, a 410, trashed folders listed
// alone or files listed without their hash taken from the fault settings.
#include "http.h"

#include <fmt/format.h>

#include <charconv>

namespace vorlix::drive_service::http {

namespace {

// Rejects any query key other than protocol, limit, modified_since and cursor, and any key given
// twice, with a 400 before the caller is authorised.
Reply sync_feed(Ctx& c) {
  auto fields = query_fields(c);
  if (!fields) return error_reply(fields.error());
  std::map<std::string, std::string> params;
  for (auto& [key, value] : *fields) {
    if (key != "protocol" && key != "limit" && key != "modified_since" && key != "cursor")
      return error_reply(400, fmt::format("paramètre inattendu : {}", key));
    if (!params.emplace(key, value).second) return error_reply(400, fmt::format("paramètre répété : {}", key));
  }
  // params[] inserts an empty value for a missing key, so a request without protocol fails here
  // just as protocol=3 does.
  if (params["protocol"] != "2") return error_reply(400, "protocol=2 attendu");
  FeedRequest req;
  if (params.contains("limit")) {
    const std::string& limit = params["limit"];
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), v);
    // from_chars must consume the whole text, and the value must lie in 1..1000, so "0", "1001",
    // "20x" and "-5" all give 400.
    if (limit.empty() || ec != std::errc() || p != limit.data() + limit.size() || v == 0 || v > 1000)
      return error_reply(400, "limit doit être un entier de 1 à 1000");
    req.limit = v;
  }
  if (params.contains("modified_since")) req.modified_since = params["modified_since"];
  if (params.contains("cursor")) req.cursor = params["cursor"];
  return with_caller(c, [&](const Caller& who) {
    // A pending override applies only to a request without a cursor, and that request uses it up:
    // Gone answers 410 once, and any other value forces one full snapshot. It is read after
    // authorisation, under the lock with_caller holds, so a refused request leaves it pending.
    if (c.impl.feed_override && !req.cursor) {
      auto what = *c.impl.feed_override;
      c.impl.feed_override.reset();
      if (what == FeedOverride::Gone) return error_reply(410, "ancre de synchronisation expirée");
      req.force_full = true;
    }
    req.trashed_folders_alone = c.impl.trashed_folders_alone;
    req.files_without_hash = c.impl.files_without_hash;
    req.hashes_in_capitals = c.impl.hashes_in_capitals;
    auto page = c.state().feed(who.space, req);
    return page ? json_reply(200, *page) : error_reply(page.error());
  });
}

}  // namespace

std::vector<Route> feed_routes() {
  return {
      {"GET", "/api/v1/drive/sync/", sync_feed},
  };
}

}  // namespace vorlix::drive_service::http
