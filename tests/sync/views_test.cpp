/*
 * Tests for building views from the store and the service, and for finding name collisions.
 * `build_base_map` turns store rows into a base view keyed by relative path. `build_remote_view`
 * merges stored rows with fresh service items and resolves each path through live, known parents,
 * within a bound on total path bytes. `find_name_collisions` picks which of several clashing names
 * stay, and clears `rel_path` on the ones it leaves out. `folders_without_rows` reports untracked
 * remote folders whose tracked children already sit in a local folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vorlix/sync/base_view.h"
#include "vorlix/sync/collisions.h"
#include "vorlix/sync/remote_view.h"

namespace vorlix::sync {
namespace {

// A store row named after the last part of `path`; for "d", `rfind` gives npos and npos + 1 wraps
// to 0, so the whole path is the name. Size 4, "u-row" and "h-row" differ from `item`'s 7,
// "u-item" and "h-item", so each test can tell which source a field came from.
store::Entry row(const std::string& id, const std::string& path, const std::string& type = "file",
                 std::optional<std::string> parent = std::nullopt) {
  store::Entry e;
  e.remote_id = id;
  e.item_type = type;
  e.parent_remote_id = std::move(parent);
  e.name = path.substr(path.rfind('/') + 1);
  e.rel_path = path;
  e.size_bytes = 4;
  e.remote_updated_at = "u-row";
  e.remote_hash = "h-row";
  return e;
}

// A service item whose size, time and hash all differ from a row's, so an item that replaces a row
// shows in every field.
api::SyncItem item(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt,
                   api::ItemType type = api::ItemType::File) {
  api::SyncItem s;
  s.id = id;
  s.type = type;
  s.name = name;
  s.parent_id = std::move(parent);
  s.updated_at = "u-item";
  s.size_bytes = 7;
  s.content_hash = "h-item";
  return s;
}
api::SyncItem folder(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt) {
  return item(id, name, std::move(parent), api::ItemType::Folder);
}

// Each id's resolved path, or nullopt where unplaced, so one comparison checks the whole view.
std::map<std::string, std::optional<std::string>> paths(const RemoteView& view) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [id, it] : view) out[id] = it.rel_path;
  return out;
}

// Four rows give three entries: the "ignored" row is dropped. Entries are keyed by `rel_path`, not
// by id. The type text is matched exactly, so "Folder" is not a folder.
TEST(BaseView, KeepsEveryRowButIgnoredOnes) {
  auto ignored = row("i", "skip");
  ignored.status = "ignored";
  auto conflict = row("c", "c.txt");
  conflict.status = "conflict";
  conflict.local_size = 9;
  conflict.local_mtime_ns = 11;
  conflict.local_hash = "lh";
  auto odd = row("o", "odd", "Folder");
  const BaseView base = build_base_map({row("d", "d", "folder"), conflict, ignored, odd});
  ASSERT_EQ(base.size(), 3u);
  EXPECT_TRUE(base.at("d").is_folder);
  EXPECT_FALSE(base.at("odd").is_folder);
  // Only the four fields compared below are checked against this value.
  const BaseEntry expected{11, 9, "c", "c.txt", "u-row", "h-row", "lh", false};
  EXPECT_EQ(base.at("c.txt").local_hash, expected.local_hash);
  EXPECT_EQ(base.at("c.txt").local_size, expected.local_size);
  EXPECT_EQ(base.at("c.txt").local_mtime_ns, expected.local_mtime_ns);
  EXPECT_EQ(base.at("c.txt").remote_updated_at, expected.remote_updated_at);
  EXPECT_TRUE(build_base_map({}).empty());
}

// An item is unplaced (nullopt) when its parent is unknown, unplaced, trashed or in a cycle, when
// its own name contains '/', or when it is named ".vorlix". An item with a row's id replaces that
// row, and the row's child "f" follows the new folder name. A trashed folder is marked deleted;
// its child is unplaced but not marked.
TEST(RemoteView, ResolvesPathsThroughKnownLiveParents) {
  auto trashed_folder = folder("t", "trash-me");
  trashed_folder.trashed_at = "now";
  const RemoteView view = build_remote_view(
      {row("d", "d", "folder"), row("f", "d/old.txt", "file", "d")},
      {folder("a", "A"), folder("b", "B", "a"), item("c", "c.txt", "b"),  // three levels
       item("orphan", "o", "unknown"), item("below-orphan", "x", "orphan"),
       folder("x1", "X1", "x2"), folder("x2", "X2", "x1"), item("in-cycle", "z", "x1"),  // a cycle
       trashed_folder, item("kid", "kid", "t"),                                       // child of a trashed folder
       folder("d", "renamed"),                                                         // replaces the row
       folder("bad", "a/b"), item("under-bad", "u", "bad"), folder("ign", ".vorlix"), item("under-ign", "v", "ign")}).value();
  const std::map<std::string, std::optional<std::string>> expected{
      {"a", "A"},          {"b", "A/B"},          {"c", "A/B/c.txt"},      {"orphan", std::nullopt},
      {"below-orphan", std::nullopt}, {"x1", std::nullopt}, {"x2", std::nullopt}, {"in-cycle", std::nullopt},
      {"t", std::nullopt}, {"kid", std::nullopt}, {"d", "renamed"},       {"f", "renamed/old.txt"},
      {"bad", std::nullopt}, {"under-bad", std::nullopt}, {"ign", std::nullopt}, {"under-ign", std::nullopt}};
  EXPECT_EQ(paths(view), expected);
  EXPECT_TRUE(view.at("t").deleted);
  EXPECT_FALSE(view.at("kid").deleted);
}

// A row keeps an empty hash as Some(""), and a negative size becomes nullopt. An item's empty hash
// becomes nullopt, while its size 0 is kept. Of two items with one id, the later one wins.
TEST(RemoteView, FieldsFromRowsAndItems) {
  auto empty_hash_row = row("r", "r");
  empty_hash_row.remote_hash = "";
  empty_hash_row.size_bytes = -1;
  auto empty_hash_item = item("i", "i");
  empty_hash_item.content_hash = "";
  empty_hash_item.size_bytes = 0;
  auto later = item("i", "i2");
  const RemoteView view = build_remote_view({empty_hash_row}, {empty_hash_item, later}).value();
  EXPECT_EQ(view.at("r").hash, std::optional<std::string>(""));
  EXPECT_EQ(view.at("r").size, std::nullopt);
  EXPECT_EQ(view.at("r").updated_at, "u-row");
  EXPECT_EQ(view.at("i").name, "i2") << "of two items with one id the later one stays";
  const RemoteView first_only = build_remote_view({}, {empty_hash_item}).value();
  EXPECT_EQ(first_only.at("i").hash, std::nullopt);
  EXPECT_EQ(first_only.at("i").size, std::optional<std::uint64_t>(0));
}

// 3000 nested folders named "f". The folder at depth k has a path of 2k − 1 bytes, so the deepest
// path is 5999 bytes and all paths together take 1 + 3 + … + 5999 = 3000² = 9,000,000 bytes. With
// that exact bound the view builds; one byte less and it fails with the error text.
TEST(RemoteView, LongChainsAndCycleBookkeeping) {
  std::vector<api::SyncItem> items{folder("n0", "f")};
  constexpr int kDepth = 3000;
  for (int i = 1; i < kDepth; ++i) items.push_back(folder("n" + std::to_string(i), "f", "n" + std::to_string(i - 1)));
  // Paths of 1, 3, 5 ... bytes: kDepth² in all, which the bound on their sum
  // lets through exactly, whatever order the ids come in.
  constexpr std::size_t kPathBytes = std::size_t{kDepth} * kDepth;
  const RemoteView view = build_remote_view({}, items, kPathBytes).value();
  const auto& deepest = view.at("n" + std::to_string(kDepth - 1)).rel_path;
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->size(), static_cast<std::size_t>(kDepth) * 2 - 1);
  const auto past = build_remote_view({}, items, kPathBytes - 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "arborescence de synchronisation trop profonde : plus de 512 Mio de chemins ; passage abandonné");

  // Two folders that are each other's parent. Resolving one gives a present result holding nullopt
  // rather than an error. The chain set is empty afterwards, and both ids are memoised, so neither
  // is walked again.
  RemoteIdIndex index{{"a", RemoteItem{std::nullopt, true, std::nullopt, "a", "b", "", std::nullopt, false}},
                      {"b", RemoteItem{std::nullopt, true, std::nullopt, "b", "a", "", std::nullopt, false}}};
  RemotePathMemo memo;
  RemoteChainSet chain;
  std::size_t room = 0;
  EXPECT_EQ(*resolve_remote_path("a", index, memo, chain, room), std::nullopt);
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(memo.contains("a") && memo.contains("b"));
}

// `placed` gives each item a name equal to its path. Among names that match ignoring case and
// Unicode normalisation, tracked items stay; otherwise the lowest id stays. Deleted items never
// collide. The left-out records come ordered by the group's key, and children under differently
// cased folders form their own groups.
TEST(NameCollisions, GroupsAndKeptItems) {
  auto placed = [](std::initializer_list<std::pair<std::string, std::string>> items) {
    RemoteView v;
    for (const auto& [id, path] : items) {
      v[id] = RemoteItem{1, false, path, path, std::nullopt, "u", std::nullopt, false};
    }
    return v;
  };
  struct Case {
    const char* name;
    RemoteView view;
    std::vector<store::Entry> entries;
    std::vector<CollisionRecord> expected;
  };
  RemoteView with_deleted = placed({{"1", "a.txt"}});
  with_deleted["0"] = RemoteItem{1, false, std::nullopt, "A.txt", std::nullopt, "u", std::nullopt, true};
  const std::vector<Case> cases{
      {"case twins, untracked: lowest id stays", placed({{"1", "Readme"}, {"2", "README"}}), {}, {{"2", "README"}}},
      {"tracked one stays even with the higher id", placed({{"1", "Readme"}, {"2", "README"}}), {row("2", "README")},
       {{"1", "Readme"}}},
      {"both tracked: left alone", placed({{"1", "Readme"}, {"2", "README"}}),
       {row("1", "Readme"), row("2", "README")}, {}},
      {"both tracked: a third untracked one is still left out", placed({{"1", "Readme"}, {"2", "README"}, {"3", "readme"}}),
       {row("1", "Readme"), row("2", "README")}, {{"3", "readme"}}},
      {"NFC and NFD twins", placed({{"b", "e\u0301t\u00e9"}, {"a", "\u00e9te\u0301"}}), {}, {{"b", "e\u0301t\u00e9"}}},
      {"three members", placed({{"3", "x"}, {"1", "X"}, {"2", "x"}}), {}, {{"2", "x"}, {"3", "x"}}},
      {"a deleted twin does not collide", with_deleted, {}, {}},
      {"ordered by key first", placed({{"1", "b"}, {"2", "B"}, {"8", "a"}, {"9", "A"}}), {}, {{"9", "A"}, {"2", "B"}}},
      {"folders collide; children decided in their own group",
       placed({{"1", "Docs"}, {"2", "docs"}, {"3", "docs/x"}, {"4", "Docs/y"}}), {}, {{"2", "docs"}}},
  };
  // The case is copied because `find_name_collisions` changes the view. Afterwards, every left-out
  // item must have lost its path, and every other item must still have the path it had before.
  for (auto c : cases) {
    const auto before = c.view;
    EXPECT_EQ(find_name_collisions(c.view, c.entries), c.expected) << c.name;
    for (const auto& [id, it] : c.view) {
      const bool left_out = std::ranges::any_of(c.expected, [&](const auto& r) { return r.remote_id == id; });
      EXPECT_EQ(it.rel_path.has_value(), before.at(id).rel_path.has_value() && !left_out) << c.name << " " << id;
    }
  }
}

// A base entry with only its id and path set.
BaseEntry tracked_at(const std::string& id, const std::string& path) {
  BaseEntry b;
  b.remote_id = id;
  b.rel_path = path;
  return b;
}

// Folder 2 has no row, but its tracked child 3 lies locally in "docs". It is reported under the
// local path only while it is placed (under any name), live, untracked, and "docs" exists locally.
TEST(NameCollisions, FolderWithoutRowFoundOnceItIsPlacedAgain) {
  struct World {
    BaseView base{{"docs/x.txt", tracked_at("3", "docs/x.txt")}};
    LocalView local{{"docs", LocalEntry{std::nullopt, 0, 1, true}}, {"docs/x.txt", LocalEntry{std::nullopt, 1, 1, false}}};
    RemoteView remote{{"2", RemoteItem{0, true, "Notes", "Notes", std::nullopt, "u", std::nullopt, false}},
                      {"3", RemoteItem{1, false, "Notes/x.txt", "x.txt", "2", "u", std::nullopt, false}}};
    std::string tracked_id = "3";
  };
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"placed again under another name", [](World&) {}, {{"2", "docs"}}},
      {"placed again under its name here", [](World& w) { w.remote.at("2").rel_path = "docs"; }, {{"2", "docs"}}},
      {"still left out", [](World& w) { w.remote.at("2").rel_path.reset(); }, {}},
      {"the folder has a row", [](World& w) { w.tracked_id = "2"; }, {}},
      {"no folder here", [](World& w) { w.local.erase("docs"); }, {}},
      {"the folder is in the trash", [](World& w) { w.remote.at("2").deleted = true; }, {}},
  };
  for (const Case& c : cases) {
    World w;
    c.change(w);
    // Id 3 always counts as tracked; folder 2 counts only in the case that sets `tracked_id` to
    // it.
    const auto tracked = [&](const std::string& id) { return id == w.tracked_id || id == "3"; };
    EXPECT_EQ(folders_without_rows(w.base, w.local, w.remote, tracked), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::sync
