// What a full snapshot no longer lists, on a real folder and store: nothing
// moves before the plan; each such row reaches it as its item trashed, so
// that the plan settles it as any deletion the change feed brings.
#include <fmt/format.h>

#include <algorithm>

#include "apply_fixture.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/sync/feed.h"

namespace vorlix::sync::testing {
namespace {

class FullSnapshotTest : public ApplyFixture {
 protected:
  // Tracks `rel` as synced under `parent`: a folder, or a file whose content is its own path.
  store::Entry tracked(const std::string& rel, bool folder, std::optional<std::string> parent = std::nullopt) {
    if (folder) {
      fs::create_directories(path(rel));
    } else {
      write(rel, rel);
    }
    store::Entry e;
    e.remote_id = "id-" + rel;
    e.item_type = folder ? "folder" : "file";
    e.parent_remote_id = std::move(parent);
    e.name = rel.substr(rel.rfind('/') + 1);
    e.rel_path = rel;
    e.size_bytes = folder ? std::nullopt : std::optional<std::int64_t>(rel.size());
    e.remote_hash = folder ? std::nullopt : std::optional<std::string>("hash-" + rel);
    e.remote_updated_at = "2026-01-01T00:00:00Z";
    EXPECT_TRUE(store::upsert_entry(*store_, e));
    return e;
  }
};

// "Docs", what it holds and "gone.txt" are no longer listed, "keep.txt" is:
// the first three reach the plan trashed, as the rows recorded them; the
// folder and its files stay where they lie, rows and all, for the plan to
// keep what changed here; the queue is emptied.
TEST_F(FullSnapshotTest, EachUnlistedRowReachesThePlanAsItsItemTrashed) {
  const store::Entry docs = tracked("Docs", true);
  const store::Entry a = tracked("Docs/a.txt", false, docs.remote_id);
  const store::Entry gone = tracked("gone.txt", false);
  const store::Entry keep = tracked("keep.txt", false);
  ASSERT_TRUE(store::upsert_pending_remote(*store_, "queued", "{}"));
  FeedIntake intake;
  intake.full_snapshot = true;
  intake.listed_ids.insert(keep.remote_id);

  auto settled = apply_full_snapshot(*engine_, intake);
  ASSERT_TRUE(settled) << settled.error();

  std::vector<std::string> ids;
  for (const auto& [id, item] : intake.items) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{docs.remote_id, a.remote_id, gone.remote_id}));
  for (const store::Entry& e : {docs, a, gone}) {
    const api::SyncItem& item = intake.items.at(e.remote_id);
    EXPECT_TRUE(item.trashed_at) << e.rel_path;
    EXPECT_EQ(item.type == api::ItemType::Folder, e.item_type == "folder") << e.rel_path;
    EXPECT_EQ(item.name, e.name);
    EXPECT_EQ(item.parent_id, e.parent_remote_id);
    EXPECT_EQ(item.size_bytes, e.size_bytes);
    EXPECT_EQ(item.content_hash, e.remote_hash);
    EXPECT_EQ(item.updated_at, e.remote_updated_at);
    auto row = store::entry_by_id(*store_, e.remote_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, std::optional<store::Entry>(e)) << e.rel_path;
  }
  EXPECT_EQ(read("Docs/a.txt"), "Docs/a.txt");
  EXPECT_EQ(read("gone.txt"), "gone.txt");
  EXPECT_FALSE(exists(".vorlix/trash"));
  auto queue = store::load_pending_remote(*store_);
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->empty());
}

}  // namespace
}  // namespace vorlix::sync::testing
