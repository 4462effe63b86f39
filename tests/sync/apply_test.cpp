// The apply step on a real folder and store against the local drive service.
#include <thread>

#include "apply_fixture.h"
#include "vorlix/hash.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/transfer_retry.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync::testing {
namespace {

using drive_service::Item;

// A tracked item the service no longer knows.
Item gone_item(std::string id, std::string name, bool folder, std::optional<std::string> parent = std::nullopt) {
  Item item;
  item.parent_id = std::move(parent);
  item.id = std::move(id);
  item.name = std::move(name);
  item.is_folder = folder;
  item.updated_at = "2026-01-01T00:00:00Z";
  return item;
}

std::vector<std::optional<std::string>> currents(const std::vector<SyncProgress>& progress) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : progress) out.push_back(p.current);
  return out;
}

class ApplyPlanTest : public ApplyFixture {};

TEST_F(ApplyPlanTest, EmptyPlanReportsOnlyTheFinalProgress) {
  auto deferred = apply({}, {});
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_TRUE(deferred->empty());
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (SyncProgress{std::nullopt, "done", 0, 0}));
  EXPECT_EQ(report_, PassReport{});
}

// Every variant in one plan, given in reverse bucket order: the buckets run in
// their fixed order, nested trash and deletion paths are dropped, and every
// action reaches its effect on the service, in the folder and in the store.
TEST_F(ApplyPlanTest, MixedPlanRunsEveryBucketInOrder) {
  RemoteView remote;
  auto place = [&](const Item& item, const std::string& rel) { remote[item.id] = as_remote(item, rel); };

  const Item new_dir = remote_folder("remote_dir");
  place(new_dir, "remote_dir");
  std::filesystem::create_directory(path("local_dir"));

  const Item moved_here = remote_file("ml_new.txt", "m1");
  write("ml_old.txt", "m1");
  track(moved_here, "ml_old.txt");
  place(moved_here, "ml_new.txt");

  const Item moved_there = remote_file("mr_old.txt", "m2");
  write("mr_new.txt", "m2");
  track(moved_there, "mr_old.txt");
  place(moved_there, "mr_old.txt");

  const Item same = remote_file("same.txt", "s");
  write("same.txt", "s");
  place(same, "same.txt");

  const Item fresh = remote_file("new_down.txt", "nd");
  place(fresh, "new_down.txt");

  const Item edited = remote_file("edit_down.txt", "v1");
  write("edit_down.txt", "v1");
  track(edited, "edit_down.txt");
  const Item edited_v2 = *service_.edit_file({}, edited.id, "v2 remote");
  place(edited_v2, "edit_down.txt");

  write("up_new.txt", "un");

  const Item up = remote_file("up_edit.txt", "e1");
  write("up_edit.txt", "e1");
  track(up, "up_edit.txt");
  write("up_edit.txt", "e2 local");
  place(up, "up_edit.txt");

  const Item both = remote_file("both.txt", "b1");
  write("both.txt", "b1");
  track(both, "both.txt");
  const Item both_v2 = *service_.edit_file({}, both.id, "b2 remote");
  write("both.txt", "b2 local");
  place(both_v2, "both.txt");

  const Item trash_dir = remote_folder("trash_dir");
  const Item trash_file = remote_file("b.txt", "t", trash_dir.id);
  track(trash_dir, "trash_dir");
  track(trash_file, "trash_dir/b.txt");
  place(trash_dir, "trash_dir");
  place(trash_file, "trash_dir/b.txt");

  write("del_dir/a.txt", "d");
  track(gone_item("gone-dir", "del_dir", true), "del_dir");
  track(gone_item("gone-file", "a.txt", false, "gone-dir"), "del_dir/a.txt");
  track(gone_item("gone-row", "gone.txt", false), "gone.txt");

  std::vector<PlanAction> plan = {
      ForgetEntry{"gone-row"},
      DeleteLocal{"gone-file", "del_dir/a.txt"},
      DeleteLocal{"gone-dir", "del_dir"},
      TrashRemote{trash_file.id, "trash_dir/b.txt"},
      TrashRemote{trash_dir.id, "trash_dir"},
      Conflict{both.id, "both.txt", both_v2.content_hash},
      UploadNew{"up_new.txt"},
      UploadEdit{up.id, "up_edit.txt", up.updated_at},
      DownloadNew{fresh.id, "new_down.txt", fresh.content_hash},
      DownloadEdit{edited.id, "edit_down.txt", edited_v2.content_hash},
      AdoptConverged{same.id, "same.txt"},
      MoveRemote{moved_there.id, "mr_old.txt", "mr_new.txt"},
      MoveLocal{moved_here.id, "ml_old.txt", "ml_new.txt"},
      MkdirRemote{"local_dir"},
      MkdirLocal{new_dir.id, "remote_dir"},
  };
  auto deferred = apply(std::move(plan), remote);
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_TRUE(deferred->empty());

  using O = std::optional<std::string>;
  const std::vector<O> expected = {"remote_dir",   "local_dir",  "ml_new.txt", "mr_new.txt", "same.txt",
                                   "new_down.txt",
                                   "edit_down.txt", "up_new.txt", "up_edit.txt", "both.txt", "trash_dir",
                                   "del_dir",       std::nullopt};
  EXPECT_EQ(currents(progress_), expected);
  for (std::size_t i = 0; i + 1 < progress_.size(); ++i) {
    EXPECT_EQ(progress_[i].phase, "apply");
    EXPECT_EQ(progress_[i].done, i + 1);
    EXPECT_EQ(progress_[i].total, 15u);
  }
  EXPECT_EQ(progress_.back(), (SyncProgress{std::nullopt, "done", 15, 15}));
  EXPECT_EQ(report_, (PassReport{.downloaded = 2, .uploaded = 2, .folders = 2, .moved = 2, .deleted = 2,
                                 .conflicts = 1, .adopted = 1, .errors = 0}));

  // The folder.
  EXPECT_TRUE(std::filesystem::is_directory(path("remote_dir")));
  EXPECT_EQ(read("ml_new.txt"), "m1");
  EXPECT_FALSE(exists("ml_old.txt"));
  EXPECT_EQ(read("new_down.txt"), "nd");
  EXPECT_EQ(read("edit_down.txt"), "v2 remote");
  EXPECT_EQ(read("both.txt"), "b2 remote");
  EXPECT_FALSE(exists("del_dir"));
  EXPECT_EQ(quarantined(), (std::vector<std::string>{"<dir>", "v1"}));  // del_dir whole, the old edit_down.txt

  // The service.
  EXPECT_TRUE(service_.find({}, "local_dir"));
  EXPECT_EQ(*service_.content({}, service_.find({}, "up_new.txt")->id), "un");
  EXPECT_EQ(*service_.content({}, up.id), "e2 local");
  EXPECT_EQ(service_.item({}, moved_there.id)->name, "mr_new.txt");
  EXPECT_TRUE(service_.item({}, trash_dir.id)->trashed_at);

  // The store.
  EXPECT_EQ(row_of(new_dir.id)->rel_path, "remote_dir");
  EXPECT_EQ(row_of(moved_here.id)->rel_path, "ml_new.txt");
  EXPECT_EQ(row_of(moved_there.id)->rel_path, "mr_new.txt");
  EXPECT_EQ(row_of(same.id)->local_hash, same.content_hash);
  EXPECT_TRUE(row_at("local_dir"));
  EXPECT_FALSE(row_of(trash_file.id));
  EXPECT_FALSE(row_of("gone-dir"));
  EXPECT_FALSE(row_of("gone-file"));
  EXPECT_FALSE(row_of("gone-row"));

  // The local version of the conflict went up under its copy name.
  const auto names = list("");
  const auto copy = std::ranges::find_if(names, [](const std::string& n) { return n.starts_with("both (conflit de poste-test "); });
  ASSERT_NE(copy, names.end());
  EXPECT_EQ(read(*copy), "b2 local");
  EXPECT_TRUE(service_.find({}, *copy));
}

}  // namespace
}  // namespace vorlix::sync::testing
