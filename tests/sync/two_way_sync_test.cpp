// One space and one folder kept in two-way sync over several passes against
// the local drive service, each pass on a fresh engine as the sync loop builds
// them: uploads, downloads, remote renames and moves, local deletions and a
// conflict, until both sides agree and a pass finds nothing to do.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace vorlix::sync::testing {
namespace {

class TwoWaySyncTest : public PassFixture {
 protected:
  // A new engine over the same client, store and folder, then one pass.
  PassReport next_pass() {
    build_engine(engine_->client, nullptr);
    return synced();
  }

  // Contents of the files directly in `rel` whose name starts with `stem`.
  std::multiset<std::string> local_contents(std::string_view rel, std::string_view stem) {
    std::multiset<std::string> out;
    for (const auto& name : list(rel)) {
      if (name.starts_with(stem)) out.insert(read(rel.empty() ? name : std::string(rel) + "/" + name));
    }
    return out;
  }
  std::multiset<std::string> remote_contents(std::string_view stem) {
    std::multiset<std::string> out;
    auto items = service_.items({});
    for (const auto& item : items.value()) {
      if (!item.is_folder && !item.trashed_at && item.name.starts_with(stem)) {
        out.insert(*service_.content({}, item.id));
      }
    }
    return out;
  }
};

TEST_F(TwoWaySyncTest, OneFolderFollowsTheServiceAndTheServiceFollowsTheFolder) {
  auto docs = remote_folder("Docs");
  auto report = remote_file("report.txt", "v1", docs.id);
  write("notes.txt", "hello");

  // First pass: the remote file comes down, the new local file goes up.
  PassReport first = next_pass();
  EXPECT_EQ(first.downloaded, 1u);
  EXPECT_EQ(first.uploaded, 1u);
  EXPECT_EQ(first.folders, 1u);
  EXPECT_EQ(read("Docs/report.txt"), "v1");
  auto notes = remote_at("notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(*service_.content({}, notes->id), "hello");

  // A remote edit is downloaded.
  ASSERT_TRUE(service_.edit_file({}, report.id, "v2"));
  EXPECT_EQ(next_pass().downloaded, 1u);
  EXPECT_EQ(read("Docs/report.txt"), "v2");

  // A remote rename and a move into a new folder follow locally, without a new download.
  auto archive = remote_folder("Archive");
  ASSERT_TRUE(service_.rename({}, report.id, "final.txt"));
  ASSERT_TRUE(service_.move({}, report.id, archive.id));
  PassReport moved = next_pass();
  EXPECT_EQ(moved.moved, 1u);
  EXPECT_EQ(moved.downloaded, 0u);
  EXPECT_EQ(read("Archive/final.txt"), "v2");
  EXPECT_FALSE(exists("Docs/report.txt"));
  EXPECT_EQ(row_of(report.id)->rel_path, "Archive/final.txt");

  // A local deletion sends the file to the service's trash.
  fs::remove(path("notes.txt"));
  EXPECT_EQ(next_pass().deleted, 1u);
  EXPECT_TRUE(remote_item(notes->id).trashed_at);
  EXPECT_FALSE(row_of(notes->id));

  // An edit on both sides: both versions survive, side by side.
  auto shared = remote_file("shared.txt", "base");
  next_pass();
  ASSERT_EQ(read("shared.txt"), "base");
  ASSERT_TRUE(service_.edit_file({}, shared.id, "remote side"));
  write("shared.txt", "local side");
  EXPECT_EQ(next_pass().conflicts, 1u);
  EXPECT_EQ(local_contents("", "shared"), (std::multiset<std::string>{"local side", "remote side"}));
  EXPECT_EQ(local_contents("", "shared.txt"), std::multiset<std::string>{"remote side"});

  // The conflict copy reaches the service, then a pass finds nothing left to do.
  next_pass();
  EXPECT_EQ(remote_contents("shared"), (std::multiset<std::string>{"local side", "remote side"}));
  EXPECT_EQ(next_pass(), PassReport{});
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(config("local_retry_pending"), "0");
  // Only the version a download replaced was set aside; nothing else left the folder.
  EXPECT_EQ(quarantined(), std::vector<std::string>{"v1"});
}

}  // namespace
}  // namespace vorlix::sync::testing
