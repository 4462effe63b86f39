// Files and folders of the caller's space: storage used, the top folders,
// creating, renaming, moving and trashing items, and streaming a file's
// content (with single byte ranges).
#include "http.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

namespace vorlix::drive_service::http {

namespace {

namespace fs = std::filesystem;

Reply quota(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  return with_caller(c, [&](const Caller& who) {
    auto [used, max] = c.state().usage(who.space);
    // Percent is rounded to two decimals: used 1 and max 3 give round(3333.33)/100 = 33.33. A zero
    // max yields 100 when anything is stored and 0 otherwise, so there is no division by zero.
    double percent = max == 0 ? (used ? 100.0 : 0.0) : std::round(10000.0 * double(used) / double(max)) / 100.0;
    return json_reply(200, {{"used_bytes", used}, {"max_bytes", max}, {"percent", percent}});
  });
}

Reply list_folders(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  return with_caller(c, [&](const Caller& who) {
    Json results = Json::array();
    for (auto& f : c.state().top_folders(who.space)) results.push_back(State::item_json(f));
    // All top folders go in one page, so next and previous are always null and count equals the
    // number of results.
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
    // The item is the one named by path segment seg(5), and folder tells State whether it came
    // from a folder route or a file route.
    return item_result(200, c.state().rename(Actor::Client, who.space, c.seg(5), folder, *name));
  });
}

Reply move_item(Ctx& c, bool folder) {
  // Folders are moved with a parent member and files with a folder member; the member is required
  // but may be null, which reaches State as an empty optional.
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
  // A streamed body is read with a limit of 0, so any byte makes read_body fail and the request
  // gets a 400; reading also marks the body as consumed.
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
  // Inclusive byte positions: first 0 and last 9 cover ten bytes. satisfiable false leads to a
  // 416.
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  // Only a single range in the bytes unit is parsed; a list or another unit yields nullopt, and
  // then the whole content is sent.
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
  std::string_view spec = std::string_view(header).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Strict decimal: the text must be non-empty and consumed whole, so " 5", "+5" and "5x" are not
  // numbers.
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
    // A suffix of n bytes: with size 1000, bytes=-200 gives 800-999 and bytes=-5000 is capped to
    // 0-999. A zero suffix or an empty file can't be served.
    if (*b == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = size - std::min(*b, size);
    r.last = size - 1;
    return r;
  }
  // A reversed range such as bytes=9-3 is ignored rather than refused, so the whole content is
  // sent.
  if (b && *b < *a) return std::nullopt;
  if (*a >= size) return ByteRange{0, 0, false};
  r.first = *a;
  // An open or too-long end is capped at the last byte: with size 1000, bytes=900-2000 gives
  // 900-999, while bytes=1000- was already refused as unsatisfiable.
  r.last = b ? std::min(*b, size - 1) : size - 1;
  return r;
}

Reply stream(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  Item item;
  fs::path path;
  {
    // The lock covers only authorisation and copying the item and its content path; opening and
    // sending the file happen after it is released.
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
  // The descriptor is owned by a shared_ptr whose deleter closes it, so it is closed when the last
  // copy of the Reply is dropped.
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
      // The length comes from the inclusive bounds: 900-999 sends 100 bytes, with Content-Range
      // bytes 900-999/1000.
      r.length = range->last - range->first + 1;
      r.headers.emplace("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, item.size));
    }
  }
  // Only an empty file sent whole gets here, since any parsed range has a length of at least one;
  // the descriptor is released at once.
  if (r.length == 0) {  // nothing to stream
    r.fd.reset();
    r.content_type = item.mime_type.empty() ? "application/octet-stream" : item.mime_type;
  }
  return r;
}

}  // namespace

std::vector<Route> item_routes() {
  return {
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
  };
}

}  // namespace vorlix::drive_service::http
