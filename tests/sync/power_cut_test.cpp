// The apply step's changes in the folder held against power cuts: every call
// the mirror makes goes through file calls that work out what a cut right then
// would leave (a folder's entries as of its last fsync, a file's bytes as of
// its own), and before and after each call that is compared with the rows the
// store has committed so far, read through a second connection.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply_fixture.h"
#include "support/power_cuts.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/local_move.h"

namespace vorlix::sync::testing {
namespace {

using drive_service::Item;

class PowerCutTest : public ApplyFixture {
 protected:
  // From here on, the engine's mirror makes every change through the cuts,
  // and what stands in the folder and the store now is on disk.
  void start_cuts() {
    cuts_.emplace(root_);
    engine_->mirror = *store::Mirror::open(root_.string(), *cuts_);
    reader_ = *store::open_store((dir_ / "space.db").string());
    before_ = rows();
    cuts_->hook = [this](std::string_view call, bool done) {
      check(std::string(done ? "après " : "avant ") + std::string(call));
    };
  }

  std::map<std::string, store::Entry> rows() {
    std::map<std::string, store::Entry> all;
    EXPECT_TRUE(store::for_each_entry(*reader_, [&](store::Entry& e) { all[e.remote_id] = e; }));
    return all;
  }

  // Every row written since start_cuts names a file or folder that a cut now
  // keeps, a file with all its bytes: else the next pass would read a local
  // deletion, or an edit, and carry it to the service. A row naming a staging
  // copy of the move journal is the journal's own, which finds the item where
  // the journal's next run looks.
  void check(const std::string& moment) {
    ++checks_;
    for (const auto& [id, row] : rows()) {
      const auto before = before_.find(id);
      if (before != before_.end() && before->second.rel_path == row.rel_path &&
          before->second.local_size == row.local_size)
        continue;
      if (row.rel_path.starts_with(".vorlix/")) continue;
      const auto kept = cuts_->kept(row.rel_path);
      EXPECT_TRUE(kept) << moment << ": une coupure perdrait " << row.rel_path;
      if (kept && row.item_type == "file" && row.local_size) {
        EXPECT_EQ(cuts_->kept_bytes(row.rel_path)->size(), static_cast<std::size_t>(*row.local_size))
            << moment << ": une coupure tronquerait " << row.rel_path;
      }
    }
  }

  std::optional<test::PowerCuts> cuts_;
  std::shared_ptr<store::Store> reader_;
  std::map<std::string, store::Entry> before_;
  int checks_ = 0;
};

// Downloads into a folder made for them, into an existing one over the
// tracked copy, at the top, and from a partial that an earlier run completed
// but stopped before flushing: each row is written only once its file's name
// and bytes are on disk, and each folder is flushed once for all the files
// placed in it.
TEST_F(PowerCutTest, ARowNeverNamesADownloadACutWouldLose) {
  const Item made = remote_folder("neuf");
  const Item un = remote_file("un.txt", "premier fichier", made.id);
  const Item deux = remote_file("deux.txt", "le deuxième", made.id);
  const Item top = remote_file("haut.txt", "au sommet");
  const Item old_dir = remote_folder("vieux");
  const Item edited = remote_file("edit.txt", "v1", old_dir.id);
  write("vieux/edit.txt", "v1");
  track(edited, "vieux/edit.txt");
  const Item edited_v2 = *service_.edit_file({}, edited.id, "la version deux");
  const Item resumed = remote_file("repris.txt", "déjà tout reçu");
  RemoteView remote{{un.id, as_remote(un, "neuf/un.txt")},
                    {deux.id, as_remote(deux, "neuf/deux.txt")},
                    {top.id, as_remote(top, "haut.txt")},
                    {edited_v2.id, as_remote(edited_v2, "vieux/edit.txt")},
                    {resumed.id, as_remote(resumed, "repris.txt")}};
  start_cuts();
  // Written once the cuts run, so none of its bytes is on disk yet.
  write(std::string(kPartialDir) + "/" +
            partial_file_name(resumed.id, resumed.updated_at, resumed.size, resumed.content_hash),
        "déjà tout reçu");

  auto deferred = apply({DownloadNew{un.id, "neuf/un.txt", un.content_hash},
                         DownloadNew{deux.id, "neuf/deux.txt", deux.content_hash},
                         DownloadNew{top.id, "haut.txt", top.content_hash},
                         DownloadEdit{edited_v2.id, "vieux/edit.txt", edited_v2.content_hash},
                         DownloadNew{resumed.id, "repris.txt", resumed.content_hash}},
                        remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  check("à la fin");
  EXPECT_GT(checks_, 1);
  for (const char* rel : {"neuf/un.txt", "neuf/deux.txt", "haut.txt", "vieux/edit.txt", "repris.txt"}) {
    EXPECT_TRUE(row_at(rel)) << rel;
    EXPECT_EQ(cuts_->kept_bytes(rel), read(rel)) << rel;
  }
  EXPECT_EQ(service_.request_count("GET", "/api/v1/drive/files/" + resumed.id + "/stream/"), 0u);
  EXPECT_EQ(cuts_->flushes_of(path("neuf")), 1);
}

// Moves on the service followed here, one at a time and as a swap through the
// journal: a row follows its item only once the rename is on disk.
TEST_F(PowerCutTest, ARowNeverFollowsAMoveACutWouldUndo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;  // from, to
  };
  const Case cases[] = {
      {"two files into a new folder", {{"a/f.txt", "b/f.txt"}, {"a/g.txt", "b/g.txt"}}},
      {"a swap", {{"x.txt", "y.txt"}, {"y.txt", "x.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlanAction> plan;
    RemoteView remote;
    for (const auto& [from, to] : c.moves) {
      const Item item = remote_file(fs::path(to).filename().string(), "contenu de " + from);
      write(from, "contenu de " + from);
      track(item, from);
      remote[item.id] = as_remote(item, to);
      plan.emplace_back(MoveLocal{item.id, from, to});
    }
    start_cuts();
    // Once the journal says its items wait in their staging copies, a cut
    // keeps each there or at its destination.
    cuts_->hook = [this, &c](std::string_view call, bool done) {
      const std::string moment = std::string(done ? "après " : "avant ") + std::string(call);
      check(moment);
      if (!*store::get_config(*reader_, kMoveStagedKey)) return;
      for (const auto& [from, to] : c.moves) {
        bool kept = cuts_->kept_bytes(to) == "contenu de " + from;
        for (const auto& name : cuts_->kept_names(kMovesDirPrefix)) {
          kept = kept || cuts_->kept_bytes(std::string(kMovesDirPrefix) + name) == "contenu de " + from;
        }
        EXPECT_TRUE(kept) << moment << ": une coupure perdrait " << from;
      }
    };

    auto deferred = apply(std::move(plan), remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_TRUE(deferred->empty());
    check("à la fin");
    for (const auto& [from, to] : c.moves) EXPECT_EQ(read(to), "contenu de " + from);
    EXPECT_EQ(report_.moved, c.moves.size());
    report_ = {};
  }
}

// A local deletion sends the file to the quarantine: a cut never loses it,
// and once its row is gone a cut never brings it back to its place, where the
// next pass would send it to the service again.
TEST_F(PowerCutTest, AQuarantinedFileIsNeverLostNorBroughtBack) {
  Item item;  // gone from the service
  item.id = "parti";
  item.name = "f.txt";
  item.updated_at = "2026-01-01T00:00:00Z";
  write("d/f.txt", "à garder");
  track(item, "d/f.txt");
  start_cuts();
  cuts_->hook = [this, id = item.id](std::string_view call, bool done) {
    const std::string moment = std::string(done ? "après " : "avant ") + std::string(call);
    bool in_trash = false;
    for (const auto& name : cuts_->kept_names(".vorlix/trash")) {
      in_trash = in_trash || cuts_->kept_bytes(".vorlix/trash/" + name) == "à garder";
    }
    EXPECT_TRUE(in_trash || cuts_->kept_bytes("d/f.txt") == "à garder") << moment;
    if (!rows().contains(id)) {
      EXPECT_FALSE(cuts_->kept("d/f.txt")) << moment;
    }
  };

  auto deferred = apply({DeleteLocal{item.id, "d/f.txt"}}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_FALSE(row_of(item.id));
  EXPECT_EQ(quarantined(), std::vector<std::string>{"à garder"});
  cuts_->hook("à la fin", true);
}

}  // namespace
}  // namespace vorlix::sync::testing
