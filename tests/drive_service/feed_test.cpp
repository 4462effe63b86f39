/*
 * Tests the protocol-2 sync feed: a full inventory served in pages chained by cursors, and deltas
 * listing the changes since an anchor, with trashed items included. enumerate walks every page of
 * one enumeration by following next_cursor, checking that all pages share one anchor and one
 * full_snapshot flag and that no cursor repeats. Each test builds a tree through Env and service
 * calls, takes an anchor from a full enumeration, changes things, and compares the next
 * enumeration from that anchor. The service switches that force a feed kind, list trashed folders
 * alone, or drop or capitalise hashes are turned on and off here.
 */
#include "test_env.h"

#include <map>
#include <set>

namespace vorlix::drive_service::testing {
namespace {

// page_size sets the items per page, whatever the limit=500 in the query: with 3, seven folders
// come as pages of 3, 3 and 1.
Options feed_options(std::size_t page_size = 500) {
  Options o;
  o.page_size = page_size;
  o.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  o.access_token_lifetime = std::chrono::hours(24 * 400);
  o.feed_horizon = std::chrono::hours(24 * 7);
  return o;
}

// Parameters are added only when given, and are percent-encoded since anchors and cursors are
// opaque strings.
std::string feed_path(std::optional<std::string> since, std::optional<std::string> cursor) {
  std::string p = "/api/v1/drive/sync/?protocol=2&limit=500";
  if (since) p += "&modified_since=" + httplib::detail::encode_query_param(*since);
  if (cursor) p += "&cursor=" + httplib::detail::encode_query_param(*cursor);
  return p;
}

// pages keeps each page's JSON, items concatenates their items in order, and anchor is the first
// page's sync_anchor.
struct Enumeration {
  std::vector<Json> pages;
  std::vector<Json> items;
  std::string anchor;
};

// Reads every page as the client does, checking the page invariants.
Enumeration enumerate(Env& env, std::optional<std::string> since) {
  Enumeration e;
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  for (;;) {
    auto r = env.get(feed_path(since, cursor));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    // On a failed page it returns what it has gathered, so the caller checks partial results
    // rather than looping.
    if (!r || r->status != 200) return e;
    Json page = body_json(r);
    EXPECT_EQ(page["protocol"], 2);
    // The anchor comes from the first page, and every later page must repeat it.
    if (e.pages.empty()) e.anchor = page["sync_anchor"];
    EXPECT_EQ(page["sync_anchor"], e.anchor);
    // The first page compares with itself; each later page must match the first page's
    // full_snapshot flag.
    EXPECT_EQ(page["full_snapshot"], e.pages.empty() ? page["full_snapshot"] : e.pages[0]["full_snapshot"]);
    for (auto& item : page["items"]) {
      EXPECT_TRUE(item["role"].is_string());
      e.items.push_back(item);
    }
    e.pages.push_back(page);
    // A null next_cursor ends the enumeration.
    if (page["next_cursor"].is_null()) return e;
    // Each cursor must differ from every cursor seen before.
    EXPECT_TRUE(cursors.insert(page["next_cursor"].get<std::string>()).second);
    cursor = page["next_cursor"].get<std::string>();
  }
}

TEST(Feed, FullInventoryComesInPagesSharingOneAnchor) {
  Env env(feed_options(3));
  std::set<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.insert(env.create_folder("f" + std::to_string(i))["id"].get<std::string>());
  auto trashed = env.service->create_file({}, std::nullopt, "gone.txt", "x");
  ASSERT_TRUE(env.service->trash({}, trashed->id));

  Enumeration e = enumerate(env, std::nullopt);
  // Seven folders at three per page give pages of 3, 3 and 1.
  EXPECT_EQ(e.pages.size(), 3u);
  EXPECT_EQ(e.pages[0]["full_snapshot"], true);
  std::set<std::string> seen;
  for (auto& item : e.items) EXPECT_TRUE(seen.insert(item["id"].get<std::string>()).second);
  EXPECT_EQ(seen, ids);  // the trashed file is not in the inventory
}

TEST(Feed, DeltaListsChangesSinceTheAnchorWithTrashedItems) {
  Env env(feed_options(2));
  Json keep = env.create_folder("keep");
  Json gone = env.create_folder("gone");
  auto file = env.service->create_file({}, gone["id"].get<std::string>(), "in.txt", "x");
  std::string anchor = enumerate(env, std::nullopt).anchor;
  // A delta taken right after the anchor is empty.
  EXPECT_TRUE(enumerate(env, anchor).items.empty());

  Json fresh = env.create_folder("fresh");
  ASSERT_TRUE(env.service->trash({}, gone["id"]));
  ASSERT_TRUE(env.service->set_role({}, keep["id"], "reader"));
  Enumeration delta = enumerate(env, anchor);
  EXPECT_EQ(delta.pages[0]["full_snapshot"], false);
  std::map<std::string, Json> by_id;
  for (auto& item : delta.items) by_id[item["id"]] = item;
  // Four changed items: the new folder, the trashed folder, its file, and keep with its new role.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_TRUE(by_id[fresh["id"]]["trashed_at"].is_null());
  EXPECT_FALSE(by_id[gone["id"]]["trashed_at"].is_null());
  EXPECT_FALSE(by_id[file->id]["trashed_at"].is_null());
  EXPECT_EQ(by_id[keep["id"]]["role"], "reader");
  EXPECT_NE(delta.anchor, anchor);
  // The delta brings a new anchor, and nothing has changed since it.
  EXPECT_TRUE(enumerate(env, delta.anchor).items.empty());
}

TEST(Feed, ItemsChangedWhilePagingAreNotLost) {
  Env env(feed_options(2));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(env.create_folder("f" + std::to_string(i))["id"]);
  // Sorted so ids[0] is the smallest id; the test takes it as an item the first page has already
  // passed.
  std::sort(ids.begin(), ids.end());
  std::string anchor = enumerate(env, std::nullopt).anchor;
  for (auto& id : ids) ASSERT_TRUE(env.service->rename({}, id, "r" + id));

  // First page of the delta, then another client renames an item the cursor
  // has already passed: the next delta from this enumeration's anchor has it.
  auto first = body_json(env.get(feed_path(anchor, std::nullopt)));
  // Six renamed folders at two per page, so the first page holds two.
  ASSERT_EQ(first["items"].size(), 2u);
  ASSERT_TRUE(env.service->rename({}, ids[0], "again"));
  Enumeration rest;
  std::optional<std::string> cursor = first["next_cursor"].get<std::string>();
  while (cursor) {
    Json page = body_json(env.get(feed_path(anchor, cursor)));
    // The later pages keep the first page's anchor, even though a rename happened between them.
    EXPECT_EQ(page["sync_anchor"], first["sync_anchor"]);
    cursor = page["next_cursor"].is_null() ? std::nullopt : std::optional<std::string>(page["next_cursor"]);
  }
  Enumeration next = enumerate(env, first["sync_anchor"].get<std::string>());
  // The delta from that anchor holds only the rename made during paging.
  ASSERT_EQ(next.items.size(), 1u);
  EXPECT_EQ(next.items[0]["name"], "again");
}

TEST(Feed, OldOrForcedAnchorsRestartTheEnumeration) {
  Env env(feed_options());
  env.create_folder("a");
  std::string anchor = enumerate(env, std::nullopt).anchor;

  // The override changes one feed reply: this delta comes as a full snapshot.
  env.service->force_next_feed(FeedOverride::FullSnapshot);
  Enumeration forced = enumerate(env, anchor);
  EXPECT_EQ(forced.pages[0]["full_snapshot"], true);
  EXPECT_EQ(forced.items.size(), 1u);

  env.service->force_next_feed(FeedOverride::Gone);
  EXPECT_TRUE(is_error(env.get(feed_path(anchor, std::nullopt)), 410));
  // Gone answers 410 for one request only; the next one gets 200.
  EXPECT_EQ(env.get(feed_path(anchor, std::nullopt))->status, 200);

  // Going past the seven-day feed_horizon makes the anchor too old, so the same request now gets
  // 410.
  env.service->advance_clock(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  EXPECT_TRUE(is_error(env.get(feed_path(anchor, std::nullopt)), 410));
}

// With the fault, a folder trashed with what it holds is listed alone, over
// pages too, beside an item trashed on its own; off again, the feed lists
// every trashed item.
TEST(Feed, TrashedFoldersCanBeListedAlone) {
  Env env(feed_options(2));
  const std::string f = env.create_folder("F")["id"];
  auto e = env.service->create_folder({}, f, "E");
  auto x = env.service->create_file({}, f, "x.txt", "x");
  auto a = env.service->create_file({}, e->id, "a.txt", "a");
  auto single = env.service->create_file({}, std::nullopt, "single.txt", "s");
  ASSERT_TRUE(e && x && a && single);
  std::string anchor = enumerate(env, std::nullopt).anchor;
  env.service->list_trashed_folders_alone(true);
  ASSERT_TRUE(env.service->trash({}, f));
  ASSERT_TRUE(env.service->trash({}, single->id));
  std::set<std::string> listed;
  for (auto& item : enumerate(env, anchor).items) listed.insert(item["id"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{f, single->id}));

  env.service->list_trashed_folders_alone(false);
  listed.clear();
  for (auto& item : enumerate(env, anchor).items) listed.insert(item["id"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{f, e->id, x->id, a->id, single->id}));
}

// With the fault, the feed lists files (in a delta and in the inventory)
// without their hash, folders as ever; off again, with it.
TEST(Feed, FilesCanBeListedWithoutTheirHashOrInCapitals) {
  Env env(feed_options());
  const std::string folder = env.create_folder("F")["id"];
  auto file = env.service->create_file({}, folder, "x.txt", "x");
  ASSERT_TRUE(file);
  const std::string anchor = enumerate(env, std::nullopt).anchor;
  ASSERT_TRUE(env.service->edit_file({}, file->id, "y"));
  const auto hashes = [&](const std::optional<std::string>& since) {
    std::map<std::string, Json> by_name;
    for (auto& item : enumerate(env, since).items) by_name[item["name"].get<std::string>()] = item["content_hash"];
    return by_name;
  };
  env.service->list_files_without_hash(true);
  // In the inventory both entries carry null: the folder as always, the file because of the
  // switch.
  EXPECT_EQ(hashes(std::nullopt), (std::map<std::string, Json>{{"F", nullptr}, {"x.txt", nullptr}}));
  // Only the edited file has changed since the anchor.
  EXPECT_EQ(hashes(anchor), (std::map<std::string, Json>{{"x.txt", nullptr}}));
  env.service->list_files_without_hash(false);
  EXPECT_EQ(hashes(anchor), (std::map<std::string, Json>{{"x.txt", sha256_hex("y")}}));
  env.service->list_hashes_in_capitals(true);
  std::string capitals = sha256_hex("y");
  // Upper-case hex of the same digest.
  std::ranges::transform(capitals, capitals.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_EQ(hashes(anchor), (std::map<std::string, Json>{{"x.txt", capitals}}));
}

TEST(Feed, RequestsAreCheckedStrictly) {
  Env env(feed_options());
  std::vector<std::pair<const char*, std::string>> cases = {
      {"no protocol", "/api/v1/drive/sync/?limit=500"},
      {"protocol 1", "/api/v1/drive/sync/?protocol=1&limit=500"},
      {"limit zero", "/api/v1/drive/sync/?protocol=2&limit=0"},
      {"limit not a number", "/api/v1/drive/sync/?protocol=2&limit=5x"},
      {"unknown parameter", "/api/v1/drive/sync/?protocol=2&limit=500&since=a"},
      {"repeated parameter", "/api/v1/drive/sync/?protocol=2&protocol=2&limit=500"},
      {"anchor of another shape", feed_path("2024-01-01T00:00:00Z", std::nullopt)},
      {"forged cursor", feed_path(std::nullopt, "c9.1.f.nope")},
  };
  // Each malformed request gets 400, not a fallback to defaults.
  for (auto& [why, path] : cases) EXPECT_TRUE(is_error(env.get(path), 400)) << why;
}

}  // namespace
}  // namespace vorlix::drive_service::testing
