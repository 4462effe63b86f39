// A full snapshot's removal of the tracked rows it no longer lists, beyond one
// batch of removals, on a real folder and store.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "apply_fixture.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync::testing {
namespace {

constexpr std::string_view kRemovedDetail =
    "élément retiré de l’inventaire ; copie locale conservée dans .vorlix/trash";

class FullSnapshotTest : public ApplyFixture {
 protected:
  // Tracks `rel` as synced: a folder, or a file whose content is its own path.
  void tracked(const std::string& rel, bool folder) {
    if (folder) {
      fs::create_directories(path(rel));
    } else {
      write(rel, rel);
    }
    store::Entry e;
    e.remote_id = "id-" + rel;
    e.item_type = folder ? "folder" : "file";
    e.name = rel.substr(rel.rfind('/') + 1);
    e.rel_path = rel;
    e.remote_updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(store::upsert_entry(*store_, e));
    order_.push_back(rel);
  }

  // Every regular file under `rel`, by path relative to it, with its content.
  std::map<std::string, std::string> files_under(std::string_view rel) const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path(rel))) {
      if (e.is_regular_file()) out[fs::relative(e.path(), path(rel)).string()] = read_abs(e.path());
    }
    return out;
  }
  static std::string read_abs(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The contents of every file in the space, in place or in the quarantine.
  std::vector<std::string> all_contents() const {
    std::vector<std::string> out;
    for (const auto& [rel, content] : files_under("")) {
      if (!rel.starts_with(".vorlix/") || rel.starts_with(".vorlix/trash/")) out.push_back(content);
    }
    std::ranges::sort(out);
    return out;
  }
  std::vector<std::string> remaining_rows() {
    std::vector<std::string> out;
    const auto rows = store::load_entries(*store_);
    for (const auto& e : *rows) out.push_back(e.rel_path);
    std::ranges::sort(out);
    return out;
  }
  // Newest first, as the activity journal lists them.
  std::vector<std::string> removal_rows() {
    std::vector<std::string> out;
    const auto rows = store::list_recent_activity(*store_, 10'000);
    for (const auto& row : *rows) {
      EXPECT_EQ(row.action, "access_removed");
      EXPECT_EQ(row.direction, "down");
      EXPECT_EQ(row.detail, std::string(kRemovedDetail));
      out.push_back(row.rel_path);
    }
    return out;
  }
  // The `count` last of `paths`, newest first.
  static std::vector<std::string> newest(std::vector<std::string> paths, std::size_t count) {
    std::ranges::reverse(paths);
    paths.resize(std::min(count, paths.size()));
    return paths;
  }

  std::expected<void, std::string> snapshot_listing_nothing() {
    FeedIntake intake;
    intake.full_snapshot = true;
    return apply_full_snapshot(*engine_, intake);
  }

  std::vector<std::string> order_;  // tracked paths, in the order written
};

// More rows than one batch: two folders of 400 files each and 401 files at the
// top. Every row goes, each local copy is kept in the quarantine (a folder with
// its content, before its content's own rows), and the journal keeps the
// newest 500 removals, as one removal at a time left it.
TEST_F(FullSnapshotTest, EveryRowGoneBeyondOneBatchKeepsEachLocalCopy) {
  for (const char* folder : {"A", "B"}) tracked(folder, true);
  for (int i = 0; i < 401; ++i) tracked(fmt::format("f{:04}.txt", i), false);
  for (const char* folder : {"A", "B"}) {
    for (int i = 0; i < 400; ++i) tracked(fmt::format("{}/f{:04}.txt", folder, i), false);
  }
  ASSERT_EQ(order_.size(), 1203u);
  const std::vector<std::string> contents_before = all_contents();
  ASSERT_EQ(contents_before.size(), 1201u);

  auto removed = snapshot_listing_nothing();
  ASSERT_TRUE(removed) << removed.error();

  EXPECT_TRUE(remaining_rows().empty());
  EXPECT_EQ(list(""), std::vector<std::string>{".vorlix"});
  EXPECT_EQ(all_contents(), contents_before);
  // Each folder went whole: two folders of 400 and the 401 loose files.
  std::vector<std::size_t> sizes;
  for (const auto& name : list(".vorlix/trash")) {
    if (fs::is_directory(path(".vorlix/trash/" + name))) sizes.push_back(files_under(".vorlix/trash/" + name).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 400}));
  EXPECT_EQ(list(".vorlix/trash").size(), 403u);

  // The rows were written parents first, so that is also the removal order.
  EXPECT_EQ(removal_rows(), newest(order_, 500));
}

// Keeping a local copy fails in the middle of the second batch (a name too long
// for the file system): the whole first batch and the rows kept before the
// failure in the second are forgotten, the others stay tracked with their
// files in place, and the failure's text ends the removal as it always did.
TEST_F(FullSnapshotTest, FailureInTheMiddleOfABatchForgetsOnlyTheRowsKeptBeforeIt) {
  for (int i = 0; i < 600; ++i) tracked(fmt::format("f{:04}.txt", i), false);
  const std::string too_long(300, 'g');
  store::Entry blocked;
  blocked.remote_id = "id-" + too_long;
  blocked.item_type = "file";
  blocked.name = too_long;
  blocked.rel_path = too_long;
  blocked.remote_updated_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(store::upsert_entry(*store_, blocked));
  std::vector<std::string> after;
  for (int i = 0; i < 100; ++i) {
    tracked(fmt::format("h{:04}.txt", i), false);
    after.push_back(order_.back());
  }
  const std::vector<std::string> contents_before = all_contents();
  auto look = engine_->mirror->symlink_metadata(join_rel_path(engine_->root, too_long));
  ASSERT_FALSE(look);
  ASSERT_FALSE(look.error().is_not_found());

  auto removed = snapshot_listing_nothing();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "conservation après retrait d’accès: " + look.error().text());

  std::vector<std::string> still_tracked = after;
  still_tracked.push_back(too_long);
  std::ranges::sort(still_tracked);
  EXPECT_EQ(remaining_rows(), still_tracked);
  for (const auto& rel : after) EXPECT_EQ(read(rel), rel);
  EXPECT_EQ(all_contents(), contents_before);
  EXPECT_EQ(list(".vorlix/trash").size(), 600u);
  const std::vector<std::string> forgotten(order_.begin(), order_.begin() + 600);
  EXPECT_EQ(removal_rows(), newest(forgotten, 500));
}

}  // namespace
}  // namespace vorlix::sync::testing
