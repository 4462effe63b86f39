// Scripted stories: two devices of one account and a third party acting on
// the service directly, every pass a real one over loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <ranges>
#include <thread>

#include "harness.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/sync/transfer_retry.h"

namespace vorlix::e2e {
namespace {

using drive_service::Fault;

class Stories : public ::testing::Test {
 protected:
  explicit Stories(drive_service::Options options = {}) : cloud_(std::move(options)) {}

  // Passes on both devices until nothing moves, then the three trees must agree.
  void sync_all() {
    const std::string stuck = run_until_quiet({&a_, &b_});
    ASSERT_EQ(stuck, "");
    expect_converged();
  }
  void expect_converged() {
    const Tree remote = cloud_.tree();
    EXPECT_EQ(diff_trees(a_.tree(), remote, "A", "service"), "");
    EXPECT_EQ(diff_trees(b_.tree(), remote, "B", "service"), "");
  }
  std::vector<store::ActivityEntry> activity(Device& d) { return *store::list_recent_activity(d.store(), 100); }
  static bool has_row(const std::vector<store::ActivityEntry>& rows, std::string_view action, std::string_view path) {
    return std::ranges::any_of(rows, [&](const auto& r) { return r.action == action && r.rel_path == path; });
  }

  test::TempDir dir_{temp_parent()};
  Cloud cloud_;
  Device a_{cloud_, dir_.path(), "poste-a"};
  Device b_{cloud_, dir_.path(), "poste-b"};
};

TEST_F(Stories, NewFileThenEditRenameAndMoveTravelBetweenDevices) {
  a_.mkdir("Docs");
  a_.mkdir("Archive");
  a_.write("Docs/a.txt", "premier jet");
  sync_all();
  EXPECT_EQ(b_.read("Docs/a.txt"), "premier jet");

  b_.write("Docs/a.txt", "relu par B");
  sync_all();
  EXPECT_EQ(a_.read("Docs/a.txt"), "relu par B");

  a_.rename("Docs/a.txt", "Docs/rapport.txt");
  sync_all();
  EXPECT_EQ(b_.read("Docs/rapport.txt"), "relu par B");
  EXPECT_FALSE(b_.exists("Docs/a.txt"));

  b_.rename("Docs/rapport.txt", "Archive/rapport.txt");
  sync_all();
  EXPECT_EQ(a_.read("Archive/rapport.txt"), "relu par B");
  EXPECT_EQ(cloud_.tree().at("Archive/rapport.txt"), "relu par B");
  // Renames and moves travel as moves; only the version A replaced on download was set aside.
  EXPECT_EQ(a_.quarantine(), (std::set<std::string>{"premier jet"}));
  EXPECT_TRUE(b_.quarantine().empty());
}

TEST_F(Stories, RemoteFolderMoveCarriesItsDescendants) {
  cloud_.create_folder("Projets");
  cloud_.create_folder("Projets/x");
  cloud_.create_folder("Projets/x/sous");
  cloud_.create_file("Projets/x/1.txt", "un");
  cloud_.create_file("Projets/x/sous/2.txt", "deux");
  cloud_.create_folder("Archive");
  sync_all();

  cloud_.move("Projets/x", "Archive");
  sync_all();
  EXPECT_EQ(a_.read("Archive/x/sous/2.txt"), "deux");
  EXPECT_FALSE(a_.exists("Projets/x"));
  EXPECT_TRUE(a_.quarantine().empty());
}

// The service moves "Docs" into "Archive" while A writes a new file in it,
// edits one and renames another: A's pass moves the folder here and, from
// where it lies then, sends all three; it shows no error and no move from a
// path to itself.
TEST_F(Stories, WhatIsNewInAFolderTheServiceMovesGoesUpFromWhereTheMoveCarriedIt) {
  a_.mkdir("Docs");
  a_.mkdir("Archive");
  a_.write("Docs/a.txt", "connu");
  a_.write("Docs/b.txt", "renommé ici");
  sync_all();

  cloud_.move("Docs", "Archive");
  a_.write("Docs/nouveau.txt", "écrit ici");
  a_.write("Docs/a.txt", "modifié ici");
  a_.rename("Docs/b.txt", "Docs/c.txt");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  // The folder here, the file it carried (counted as a move whose source is
  // gone, its line naming where it was), the rename there.
  EXPECT_EQ(out.result->moved, 3u) << describe(*out.result);
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Archive", kFolder}, {"Archive/Docs", kFolder}, {"Archive/Docs/a.txt", "modifié ici"},
                            {"Archive/Docs/c.txt", "renommé ici"}, {"Archive/Docs/nouveau.txt", "écrit ici"}},
                       "service", "attendu"),
            "");
  for (const store::ActivityEntry& row : activity(a_)) {
    EXPECT_NE(row.action, "error") << row.rel_path << ": " << row.detail.value_or("");
    EXPECT_NE(std::optional(row.rel_path), row.detail) << row.action;
  }
  sync_all();
}

// The service moves "Projets/x" into "Projets/y", then renames "Projets": the
// rename here carries "x" along, and its own move starts where it lies then.
TEST_F(Stories, FolderMovedInsideOneRenamedMovesFromWhereTheRenameCarriedIt) {
  cloud_.create_folder("Projets");
  cloud_.create_folder("Projets/x");
  cloud_.create_file("Projets/x/1.txt", "un");
  cloud_.create_folder("Projets/y");
  sync_all();

  cloud_.move("Projets/x", "Projets/y");
  cloud_.rename("Projets", "Archive");
  sync_all();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Archive", kFolder}, {"Archive/y", kFolder}, {"Archive/y/x", kFolder},
                            {"Archive/y/x/1.txt", "un"}},
                       "service", "attendu"),
            "");
  EXPECT_TRUE(a_.quarantine().empty());
}

// The service renames `a` to "Archive" while B, not having seen it, gives
// that name to a folder of its own holding e's file (e renamed, or a new
// folder the file is moved into). The rename coming down sets B's folder
// aside as a conflict copy: what B planned in it (the file's move, a new
// file's upload) must not be sent against the service's folder that lies at
// "Archive" since, nor `e` trashed while the file's move is put off, nor
// e's file trashed when the service's own file of that name hid it from the
// pairing of renames. The file keeps its id in the conflict copy's folder;
// the service's "Archive" keeps only what it held.
struct NameTakenMeanwhileCase {
  const char* name;
  const char* service_file;  // in `a`, "contenu de a"
  bool service_trashes_it;
  bool e_renamed;  // else B makes "Archive" and moves e/f.txt into it
  bool new_file;   // B also writes Archive/neu.txt
};

void PrintTo(const NameTakenMeanwhileCase& c, std::ostream* out) { *out << c.name; }

class NameTakenMeanwhile : public Stories, public ::testing::WithParamInterface<NameTakenMeanwhileCase> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, NameTakenMeanwhile,
    ::testing::Values(NameTakenMeanwhileCase{"ItsFileOfTheSameNameTrashed", "f.txt", true, true, false},
                      NameTakenMeanwhileCase{"ItsFileOfAnotherNameKept", "g.txt", false, true, false},
                      NameTakenMeanwhileCase{"ItsFileOfTheSameNameKept", "f.txt", false, true, false},
                      NameTakenMeanwhileCase{"NewFolderOfThatName", "f.txt", true, false, false},
                      NameTakenMeanwhileCase{"WithANewFileInIt", "f.txt", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(NameTakenMeanwhile, WhatTheFolderHeldGoesUpInItsConflictCopy) {
  const NameTakenMeanwhileCase& c = GetParam();
  const std::string a_id = cloud_.create_folder("a");
  cloud_.create_file(std::string("a/") + c.service_file, "contenu de a");
  cloud_.create_folder("e");
  const std::string f_id = cloud_.create_file("e/f.txt", "contenu de e");
  sync_all();

  cloud_.rename("a", "Archive");
  if (c.service_trashes_it) cloud_.trash(std::string("Archive/") + c.service_file);
  if (c.e_renamed) {
    b_.rename("e", "Archive");
  } else {
    b_.mkdir("Archive");
    b_.rename("e/f.txt", "Archive/f.txt");
  }
  if (c.new_file) b_.write("Archive/neu.txt", "nouveau de B");
  Tree service_archive{{"Archive", kFolder}};
  if (!c.service_trashes_it) service_archive.emplace(std::string("Archive/") + c.service_file, "contenu de a");
  const auto archive_on_service = [&] {
    Tree out;
    for (const auto& [path, content] : cloud_.tree()) {
      if (path == "Archive" || path.starts_with("Archive/")) out.emplace(path, content);
    }
    return out;
  };
  const PassOutcome out = b_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(diff_trees(archive_on_service(), service_archive, "service", "attendu"), "");
  EXPECT_TRUE(cloud_.tree().contains("e/f.txt")) << "the file left e on the service, or e was trashed with it";

  sync_all();
  EXPECT_EQ(diff_trees(archive_on_service(), service_archive, "service", "attendu"), "");
  EXPECT_EQ(cloud_.id_at("Archive"), a_id);
  const Tree tree = cloud_.tree();
  EXPECT_EQ(tree.contains("e"), !c.e_renamed);
  const auto copy = std::ranges::find_if(
      tree, [](const auto& item) { return item.first.starts_with("Archive (conflit de poste-b "); });
  ASSERT_NE(copy, tree.end()) << diff_trees(tree, {}, "service", "rien");
  EXPECT_EQ(copy->second, kFolder);
  EXPECT_EQ(cloud_.id_at(copy->first + "/f.txt"), f_id);
  if (c.new_file) {
    EXPECT_EQ(tree.at(copy->first + "/neu.txt"), "nouveau de B");
  }
  EXPECT_EQ(std::ranges::count(tree | std::views::values, std::string("contenu de e")), 1);
  EXPECT_FALSE(b_.quarantine().contains("contenu de e"));
}

// B renames its folder `e` to `x`: the service gets the new folder, the file's
// move into it, and `e` trashed. When the file's move fails, `e` waits: the
// trash would take the file along, and the file here would go up again as a
// new item. The next pass moves the file, then trashes `e`.
TEST_F(Stories, FolderRenamedHereIsNotTrashedBeforeTheMoveOutOfItReachesTheService) {
  cloud_.create_folder("e");
  const std::string f_id = cloud_.create_file("e/f.txt", "contenu de e");
  sync_all();

  b_.rename("e", "x");
  cloud_.service().inject(Fault::status_reply("PATCH", "/api/v1/drive/files/" + f_id + "/move/", 503));
  const PassOutcome out = b_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  ASSERT_TRUE(cloud_.tree().contains("e/f.txt")) << "e was trashed with the file in it";
  EXPECT_EQ(cloud_.id_at("e/f.txt"), f_id);

  sync_all();
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"x", kFolder}, {"x/f.txt", "contenu de e"}}, "service", "attendu"), "");
  EXPECT_EQ(cloud_.id_at("x/f.txt"), f_id);
}

// Between B's passes the service replaces `w.txt` by renaming another file
// onto its name (the first one trashed), pass after pass, while the person
// deleted `d.txt` on B. Each pass sets aside what stood at `w.txt`: the
// unchanged copy of the item the service trashed (into the quarantine), or,
// rewritten there by a neighbour process, a conflict copy of other content.
// Neither could be d, so d's deletion goes up at the first pass, and the
// passes report nothing in error.
class RollingReplace : public Stories, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RollingReplace, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "RewrittenHereByANeighbour" : "UnchangedHere");
});

TEST_P(RollingReplace, DeletionHereGoesUpBesideAServiceReplacingByRename) {
  const bool rewritten_here = GetParam();
  constexpr int kPasses = 3;
  cloud_.create_file("d.txt", "supprimé sur B");
  cloud_.create_file("w.txt", "version 0");
  for (int i = 1; i <= kPasses; ++i) cloud_.create_file(fmt::format("v{}.txt", i), fmt::format("version {}", i));
  sync_all();

  b_.remove("d.txt");
  for (int i = 1; i <= kPasses; ++i) {
    SCOPED_TRACE(fmt::format("pass {}", i));
    cloud_.trash("w.txt");
    cloud_.rename(fmt::format("v{}.txt", i), "w.txt");
    if (rewritten_here) b_.write("w.txt", fmt::format("réécrit ici {}", i));
    const PassOutcome out = b_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_FALSE(cloud_.tree().contains("d.txt")) << "the deletion made here waits";
    EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);
  }
  sync_all();
  EXPECT_FALSE(cloud_.tree().contains("d.txt"));
  EXPECT_EQ(cloud_.tree().at("w.txt"), fmt::format("version {}", kPasses));
  if (rewritten_here) {
    for (int i = 1; i <= kPasses; ++i) {
      EXPECT_EQ(std::ranges::count(cloud_.tree() | std::views::values, fmt::format("réécrit ici {}", i)), 1);
    }
  }
}

// B deletes the folder F/D while, before each pass, the service trashes the
// folder `S` and renames another onto its name. B's copy of S holds something
// that never syncs (a link, or a file of a refused type), so it is no
// untouched copy: it goes aside as a conflict copy, in every pass. That copy
// of an item the service trashed holds no file of D's, and no trash waits for
// it: D's goes in the first pass, nothing in error.
enum class NeverSynced { Link, RefusedType };

class RollingFolderReplace : public Stories, public ::testing::WithParamInterface<NeverSynced> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RollingFolderReplace, ::testing::Values(NeverSynced::Link, NeverSynced::RefusedType),
                         [](const auto& info) {
                           return std::string(info.param == NeverSynced::Link ? "ALink" : "ARefusedType");
                         });

TEST_P(RollingFolderReplace, FolderDeletedHereGoesUpBesideIt) {
  constexpr int kPasses = 4;
  cloud_.create_folder("F");
  cloud_.create_folder("F/D");
  cloud_.create_file("F/D/d.txt", "dans D");
  cloud_.create_folder("S");
  for (int i = 1; i <= kPasses; ++i) cloud_.create_folder(fmt::format("T{}", i));
  sync_all();

  b_.remove("F/D");
  for (int i = 1; i <= kPasses; ++i) {
    SCOPED_TRACE(fmt::format("pass {}", i));
    if (GetParam() == NeverSynced::Link) {
      fs::create_symlink("ailleurs", b_.path("S/lien"));
    } else {
      b_.write("S/run.sh", "#!/bin/sh\n");
    }
    cloud_.trash("S");
    cloud_.rename(fmt::format("T{}", i), "S");
    const PassOutcome out = b_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);
    if (i >= 2) {
      EXPECT_FALSE(cloud_.tree().contains("F/D")) << "the deletion made here waits";
    }
  }
  EXPECT_FALSE(cloud_.tree().contains("F/D"));
  EXPECT_TRUE(cloud_.tree().contains("F"));
  EXPECT_EQ(run_until_quiet({&a_, &b_}), "");
  EXPECT_FALSE(a_.exists("F/D"));
}

// The service lists its files without their hash. B deletes d.txt while,
// before each pass, B and the service both edit e.txt: the conflict sets B's
// version aside, a file of d's size. d's row records the hash B's download
// read, so that copy, of other content, holds d's trash back in no pass
// (by its size alone it would in every one).
TEST_F(Stories, DeletionOfAFileListedWithoutItsHashGoesUpBesideAConflict) {
  constexpr int kPasses = 3;
  cloud_.service().list_files_without_hash(true);
  cloud_.create_file("d.txt", "contenu de d");
  cloud_.create_file("e.txt", "version 0");
  sync_all();

  b_.remove("d.txt");
  for (int i = 1; i <= kPasses; ++i) {
    SCOPED_TRACE(fmt::format("pass {}", i));
    b_.write("e.txt", fmt::format("modif ici {:02}", i));  // the size of d's content
    cloud_.edit("e.txt", fmt::format("version {}", i));
    const PassOutcome out = b_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);
    EXPECT_EQ(out.result->conflicts, 1u) << describe(*out.result);
    if (i >= 2) {
      EXPECT_FALSE(cloud_.tree().contains("d.txt")) << "the deletion made here waits";
    }
  }
  sync_all();
  EXPECT_FALSE(cloud_.tree().contains("d.txt"));
  for (int i = 1; i <= kPasses; ++i) {
    EXPECT_EQ(std::ranges::count(cloud_.tree() | std::views::values, fmt::format("modif ici {:02}", i)), 1) << i;
  }
}

// The service lists its files without their hash, and moves x.txt (renamed,
// or into a folder) while it changes its content. B's pass follows the move,
// but the download beside it fails (so does a conflict's, when B also edited
// the file). The row must not take the service's new version with the move:
// the next pass would see the service's content unchanged, never bring it
// down, and send B's later edit over it.
enum class Move { Rename, IntoFolder, Swap };  // a swap with w.txt goes through the move journal

struct MovedWhileEditedCase {
  const char* name;
  Move move;
  bool edited_here;  // B also edits the file before its pass
};

void PrintTo(const MovedWhileEditedCase& c, std::ostream* out) { *out << c.name; }

class MovedWhileEdited : public Stories, public ::testing::WithParamInterface<MovedWhileEditedCase> {};

INSTANTIATE_TEST_SUITE_P(Shapes, MovedWhileEdited,
                         ::testing::Values(MovedWhileEditedCase{"Renamed", Move::Rename, false},
                                           MovedWhileEditedCase{"MovedIntoAFolder", Move::IntoFolder, false},
                                           MovedWhileEditedCase{"SwappedWithAnother", Move::Swap, false},
                                           MovedWhileEditedCase{"RenamedAndEditedHere", Move::Rename, true},
                                           MovedWhileEditedCase{"MovedAndEditedHere", Move::IntoFolder, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MovedWhileEdited, ServiceEditComesDownAfterTheFailedDownloadBesideTheMove) {
  const MovedWhileEditedCase& c = GetParam();
  cloud_.service().list_files_without_hash(true);
  cloud_.create_folder("d");
  cloud_.create_file("x.txt", "version 0");
  cloud_.create_file("w.txt", "contenu de w");
  sync_all();

  std::string to = "y.txt";
  if (c.move == Move::IntoFolder) {
    cloud_.move("x.txt", "d");
    to = "d/x.txt";
  } else if (c.move == Move::Swap) {
    cloud_.rename("x.txt", "t.txt");
    cloud_.rename("w.txt", "x.txt");
    cloud_.rename("t.txt", "w.txt");
    to = "w.txt";
  } else {
    cloud_.rename("x.txt", "y.txt");
  }
  cloud_.edit(to, "version 1 du service");
  if (c.edited_here) b_.write("x.txt", "modif ici");
  cloud_.service().inject(drive_service::Fault::status_reply("GET", "/api/v1/drive/files/*/stream/", 500, {}, 100));
  const PassOutcome failed = b_.pass();  // the move is followed, its content not
  ASSERT_TRUE(failed.result) << failed.result.error().text();
  const Tree moved = b_.tree();
  EXPECT_TRUE(!moved.contains("x.txt") || moved.at("x.txt") == "contenu de w") << "the move is followed";
  cloud_.service().clear_faults();
  sync_all();

  const Tree here = b_.tree();
  ASSERT_TRUE(here.contains(to)) << diff_trees(here, {}, "B", "rien");
  EXPECT_EQ(here.at(to), "version 1 du service");
  if (c.edited_here) {
    EXPECT_EQ(std::ranges::count(cloud_.tree() | std::views::values, "modif ici"), 1) << "B's edit is kept beside it";
  }
}

// A rename alone on the service settles in one pass, whether the service
// lists hashes or not: where it does, the row takes the new version with the
// move and nothing comes down; where it does not, the download planned beside
// the move records it. The pass after has nothing to do.
class RenamedAlone : public Stories, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RenamedAlone, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "HashesListed" : "HashesNotListed");
});

TEST_P(RenamedAlone, SettlesInOnePass) {
  const bool hashes_listed = GetParam();
  cloud_.service().list_files_without_hash(!hashes_listed);
  cloud_.create_file("x.txt", "version 0");
  sync_all();

  cloud_.rename("x.txt", "y.txt");
  const PassOutcome moved = b_.pass();
  ASSERT_TRUE(moved.result) << moved.result.error().text();
  EXPECT_EQ(moved.result->moved, 1u) << describe(*moved.result);
  if (hashes_listed) {
    EXPECT_EQ(moved.result->downloaded, 0u) << describe(*moved.result);
  }
  const PassOutcome after = b_.pass();
  ASSERT_TRUE(after.result) << after.result.error().text();
  EXPECT_EQ(*after.result, sync::PassReport{}) << describe(*after.result);
  EXPECT_EQ(b_.read("y.txt"), "version 0");
}

// B deletes 25 of its 30 files (the space also holds a folder with one
// file): the guard asks, and the person confirms. The pass that runs also
// sets aside the copy of a file the service replaced by a rename, which holds
// none of the 25 back: they go, with nothing in error, and no second question.
TEST_F(Stories, ConfirmedMassDeletionGoesUpBesideAServiceReplacingByRename) {
  for (int i = 0; i < 30; ++i) cloud_.create_file(fmt::format("f{:02}.txt", i), fmt::format("contenu {}", i));
  cloud_.create_folder("dossier");
  cloud_.create_file("dossier/g.txt", "contenu de g");
  sync_all();

  for (int i = 0; i < 25; ++i) b_.remove(fmt::format("f{:02}.txt", i));
  const PassOutcome asked = b_.pass();
  ASSERT_FALSE(asked.result);
  EXPECT_EQ(asked.result.error().text(),
            "suppression massive de 25 éléments sur 32 — synchronisation suspendue par sécurité. Confirmez les "
            "suppressions ou resynchronisez cet espace.");
  ASSERT_TRUE(b_.confirm_deletions());

  cloud_.trash("f29.txt");
  cloud_.rename("f28.txt", "f29.txt");
  const PassOutcome out = b_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->deleted, 25u) << describe(*out.result);
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(cloud_.tree().contains(fmt::format("f{:02}.txt", i))) << i;
  const PassOutcome next = b_.pass();
  ASSERT_TRUE(next.result) << next.result.error().text();
  sync_all();
  EXPECT_EQ(cloud_.tree().size(), 6u);  // f25 to f27, f29, the folder and its file
}

// B renames its tracked `a.txt` to `b.txt` while the service gives that name
// to a new item (a file of other content, or a folder): the conflict step, or
// the clearing made for the new folder, sets B's file aside under a
// conflict-copy name. a's trash waits for the next pass, which pairs the
// copy with it as a rename: the item keeps its id, its bytes never lie in
// the service's trash.
class RenamedOntoANameGivenMeanwhile : public Stories, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RenamedOntoANameGivenMeanwhile, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AFolder" : "AFileOfOtherContent");
});

TEST_P(RenamedOntoANameGivenMeanwhile, FileRenamedHereOntoANameTheServiceGaveMeanwhile) {
  const bool folder = GetParam();
  const std::string a_id = cloud_.create_file("a.txt", "contenu de a");
  sync_all();

  b_.rename("a.txt", "b.txt");
  if (folder) {
    cloud_.create_folder("b.txt");
  } else {
    cloud_.create_file("b.txt", "le b du service");
  }
  const PassOutcome out = b_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(cloud_.id_at("a.txt"), a_id) << "a was trashed before its copy could be paired";
  EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);

  sync_all();
  const Tree tree = cloud_.tree();
  const auto copy = std::ranges::find_if(
      tree, [](const auto& item) { return item.first.starts_with("b (conflit de poste-b "); });
  ASSERT_NE(copy, tree.end()) << diff_trees(tree, {}, "service", "rien");
  EXPECT_EQ(copy->second, "contenu de a");
  EXPECT_EQ(cloud_.id_at(copy->first), a_id);
  EXPECT_EQ(tree.at("b.txt"), folder ? kFolder : "le b du service");
  EXPECT_FALSE(tree.contains("a.txt"));
  EXPECT_EQ(std::ranges::count(tree | std::views::values, std::string("contenu de a")), 1);
}

TEST_F(Stories, SwapOfTwoNamesGoesThroughTheJournal) {
  cloud_.create_file("a.txt", "contenu A");
  cloud_.create_file("b.txt", "contenu B");
  sync_all();

  cloud_.rename("a.txt", "tmp");
  cloud_.rename("b.txt", "a.txt");
  cloud_.rename("tmp", "b.txt");
  sync_all();
  EXPECT_EQ(a_.read("a.txt"), "contenu B");
  EXPECT_EQ(a_.read("b.txt"), "contenu A");
  EXPECT_FALSE(*store::get_config(a_.store(), "local_move_journal"));
}

TEST_F(Stories, CaseOnlyRenameKeepsOnlyTheNewSpelling) {
  a_.write("notes.txt", "notes");
  a_.mkdir("docs");
  a_.write("docs/in.txt", "dedans");
  sync_all();

  a_.rename("notes.txt", "Notes.txt");
  a_.rename("docs", "Docs");
  sync_all();
  const Tree expected{{"Docs", kFolder}, {"Docs/in.txt", "dedans"}, {"Notes.txt", "notes"}};
  EXPECT_EQ(diff_trees(b_.tree(), expected, "B", "attendu"), "");
}

TEST_F(Stories, DecomposedUnicodeNameKeepsItsSpelling) {
  const std::string nfd = "re\xCC\x81sume\xCC\x81.txt";  // "résumé.txt" with combining accents
  a_.write(nfd, "accents");
  sync_all();
  EXPECT_EQ(b_.read(nfd), "accents");
  EXPECT_EQ(cloud_.tree().size(), 1u);
}

// Folders "Docs" and "docs" on the service, each holding a file: every device
// keeps the twin with the lower id and leaves the other out and reports it;
// the left-out folder's file keeps its own path, which makes a folder of the
// left-out name here that no row stands for. Nothing of that folder goes up
// while the twin stands, a file put into it is held back, and once the user
// renames a twin everything settles.
enum class TwinRename { KeptOnService, LeftOutOnService, KeptOnDevice };
struct TwinCase {
  bool b_first;
  bool broken;  // the devices start with that folder already made, as an earlier program left it
  TwinRename rename;
};
std::string twin_case_name(const ::testing::TestParamInfo<TwinCase>& info) {
  static const char* const renames[] = {"KeptOnService", "LeftOutOnService", "KeptOnDevice"};
  return fmt::format("{}First{}{}", info.param.b_first ? "B" : "A", info.param.broken ? "Broken" : "Clean",
                     renames[static_cast<int>(info.param.rename)]);
}

class TwinFolders : public Stories, public ::testing::WithParamInterface<TwinCase> {
 protected:
  void SetUp() override {
    const std::string upper = cloud_.create_folder("Docs"), lower = cloud_.create_folder("docs");
    kept_ = upper < lower ? "Docs" : "docs";
    left_ = upper < lower ? "docs" : "Docs";
    left_id_ = std::max(upper, lower);
    cloud_.create_file(kept_ + "/y.txt", "gardé");
    cloud_.create_file(left_ + "/x.txt", "laissé de côté");
  }
  Device& first() { return GetParam().b_first ? b_ : a_; }
  Device& second() { return GetParam().b_first ? a_ : b_; }

  // Passes on both devices, the first one first, until a round plans nothing:
  // each pass succeeds, counts the collision as its one error and logs it as
  // its only warning.
  void settle_beside_twin() {
    const std::string warning =
        fmt::format("collision de casse/normalisation: {} ({}) non synchronisé", left_, left_id_);
    sync::PassReport collision_only;
    collision_only.errors = 1;
    for (int round = 0; round < 8; ++round) {
      bool quiet = true;
      for (Device* d : {&first(), &second()}) {
        LogCapture capture;
        const auto out = d->pass();
        ASSERT_TRUE(out.result) << d->name() << ": " << out.result.error().text();
        for (const LogLine& line : capture.lines()) {
          if (line.level >= LogLevel::Warn) {
            EXPECT_EQ(line.text, warning) << d->name();
          }
        }
        quiet = quiet && *out.result == collision_only && out.planned == 0u;
      }
      if (quiet) return;
    }
    FAIL() << "pas de repos à côté du jumeau";
  }

  // The left-out folder's file downloaded and tracked by an earlier program,
  // in a folder of the left-out name that no row stands for.
  void break_as_before(Device& d) {
    const auto item = cloud_.live().at(left_ + "/x.txt");
    d.mkdir(left_);
    d.write(left_ + "/x.txt", "laissé de côté");
    store::Entry row;
    row.remote_id = item.id;
    row.item_type = "file";
    row.parent_remote_id = left_id_;
    row.name = "x.txt";
    row.rel_path = left_ + "/x.txt";
    row.size_bytes = static_cast<std::int64_t>(item.size);
    row.remote_updated_at = item.updated_at;
    row.remote_hash = item.content_hash;
    row.local_size = static_cast<std::int64_t>(item.size);
    row.local_hash = item.content_hash;
    struct stat st {};
    ASSERT_EQ(::stat(d.path(row.rel_path).c_str(), &st), 0);
    row.local_mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    ASSERT_TRUE(store::upsert_entry(d.store(), row));
  }

  std::string kept_, left_, left_id_;
};

std::vector<TwinCase> every_twin_case() {
  std::vector<TwinCase> cases;
  for (bool b_first : {false, true}) {
    for (bool broken : {false, true}) {
      for (auto rename : {TwinRename::KeptOnService, TwinRename::LeftOutOnService, TwinRename::KeptOnDevice}) {
        cases.push_back({b_first, broken, rename});
      }
    }
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(OrdersStartsAndRenames, TwinFolders, ::testing::ValuesIn(every_twin_case()), twin_case_name);

TEST_P(TwinFolders, SettleOnceTheUserRenamesATwin) {
  if (GetParam().broken) {
    break_as_before(first());
    break_as_before(second());
  }
  settle_beside_twin();
  for (Device* d : {&a_, &b_}) {
    EXPECT_EQ(diff_trees(d->tree(), cloud_.tree(), d->name(), "service"), "");
    EXPECT_TRUE(has_row(activity(*d), "error", left_)) << d->name();
  }

  // The left-out folder's own file, edited there, goes up; a file put into
  // that folder is held back and reported once.
  second().write(left_ + "/x.txt", "modifié à côté du jumeau");
  first().write(left_ + "/mien.txt", "écrit ici");
  settle_beside_twin();
  EXPECT_EQ(cloud_.tree().at(left_ + "/x.txt"), "modifié à côté du jumeau");
  EXPECT_FALSE(cloud_.tree().contains(left_ + "/mien.txt"));
  EXPECT_EQ(std::ranges::count_if(activity(first()),
                                  [&](const auto& r) { return r.action == "blocked" && r.rel_path == left_ + "/mien.txt"; }),
            1);

  switch (GetParam().rename) {
    case TwinRename::KeptOnService: cloud_.rename(kept_, "Dossier"); break;
    case TwinRename::LeftOutOnService: cloud_.rename(left_, "Notes"); break;
    case TwinRename::KeptOnDevice: second().rename(kept_, "Dossier"); break;
  }
  sync_all();
  const Tree tree = cloud_.tree();
  EXPECT_EQ(file_contents(tree), (std::set<std::string>{"gardé", "modifié à côté du jumeau", "écrit ici"}));
  EXPECT_TRUE(cloud_.contents().contains("laissé de côté") || first().quarantine().contains("laissé de côté"));
  EXPECT_EQ(std::ranges::count_if(tree, [](const auto& item) { return item.second == kFolder; }), 2)
      << diff_trees(tree, {}, "service", "-");
}

// How twins come about: A renames "docs" to "Docs" while B adds a file to
// "docs". Whichever device passes first, no pass fails or warns of anything
// but the twin it leaves out; once the user renames a twin, all settles.
class TwinsFromARace : public Stories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(EitherFirst, TwinsFromARace, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "BFirst" : "AFirst"); });

TEST_P(TwinsFromARace, SettleOnceATwinIsRenamed) {
  a_.mkdir("docs");
  a_.write("docs/a.txt", "avant");
  sync_all();
  a_.rename("docs", "Docs");
  b_.write("docs/nouveau.txt", "ajouté par B");
  for (int round = 0; round < 6; ++round) {
    for (Device* d : {GetParam() ? &b_ : &a_, GetParam() ? &a_ : &b_}) {
      LogCapture capture;
      const auto out = d->pass();
      ASSERT_TRUE(out.result) << d->name() << ": " << out.result.error().text();
      for (const LogLine& line : capture.lines()) {
        if (line.level >= LogLevel::Warn) {
          EXPECT_TRUE(line.text.starts_with("collision de casse/normalisation: ")) << d->name() << ": " << line.text;
        }
      }
    }
  }
  if (const Tree tree = cloud_.tree(); tree.contains("docs") && tree.contains("Docs")) {
    // A device tracking both names leaves them alone; the other reports the one it leaves out.
    EXPECT_TRUE(std::ranges::any_of(std::array{&a_, &b_}, [&](Device* d) {
      return has_row(activity(*d), "error", "docs") || has_row(activity(*d), "error", "Docs");
    }));
    cloud_.rename("docs", "Notes");
  }
  sync_all();
  const auto contents = file_contents(cloud_.tree());
  EXPECT_TRUE(contents.contains("avant") && contents.contains("ajouté par B")) << diff_trees(cloud_.tree(), {}, "service", "-");
}

// The service holds the file "A.txt" this device tracks and, from elsewhere,
// its twin folder "a.txt"; here a file of the user's stands at "a.txt",
// written before the twin came, or in place of the folder of that name its
// first file came down into. The twin is left out, but what the service makes
// in it comes down at its own path, a file or a folder: the user's file goes
// aside under a conflict-copy name, which goes up, and the folder is made,
// instead of every pass failing on the file.
struct TwinChild {
  bool folder;             // the service makes a folder in the twin, not a file
  bool replaces_the_twin;  // the user's file replaced the folder that came down
};
class TwinFolderComingDown : public Stories, public ::testing::WithParamInterface<TwinChild> {};
INSTANTIATE_TEST_SUITE_P(Shapes, TwinFolderComingDown,
                         ::testing::Values(TwinChild{false, false}, TwinChild{true, false}, TwinChild{false, true},
                                           TwinChild{true, true}),
                         [](const auto& info) {
                           return fmt::format("{}{}", info.param.folder ? "Folder" : "File",
                                              info.param.replaces_the_twin ? "ReplacingTheTwinHere" : "");
                         });

TEST_P(TwinFolderComingDown, WhereAFileOfTheUserStands) {
  // Passes of A: each succeeds with the collision as its one error and only warning.
  const auto beside_the_twin = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      LogCapture capture;
      const auto out = a_.pass();
      ASSERT_TRUE(out.result) << out.result.error().text();
      EXPECT_EQ(out.result->errors, 1u) << "la collision seule";
      for (const LogLine& line : capture.lines()) {
        if (line.level >= LogLevel::Warn) {
          EXPECT_TRUE(line.text.starts_with("collision de casse/normalisation: a.txt ")) << line.text;
        }
      }
    }
  };
  cloud_.create_file("A.txt", "suivi");
  sync_all();
  cloud_.create_folder("a.txt");
  if (GetParam().replaces_the_twin) {
    cloud_.create_file("a.txt/avant.txt", "venu du jumeau");
    beside_the_twin(1);
    ASSERT_EQ(a_.read("a.txt/avant.txt"), "venu du jumeau");
    a_.remove("a.txt");
  }
  a_.write("a.txt", "à moi");
  if (GetParam().folder) {
    cloud_.create_folder("a.txt/Docs");
  } else {
    cloud_.create_file("a.txt/f.txt", "du jumeau");
  }
  beside_the_twin(4);
  if (GetParam().folder) {
    EXPECT_TRUE(fs::is_directory(a_.path("a.txt/Docs")));
  } else {
    EXPECT_EQ(a_.read("a.txt/f.txt"), "du jumeau");
  }
  EXPECT_EQ(a_.read("A.txt"), "suivi");
  EXPECT_TRUE(file_contents(cloud_.tree()).contains("à moi"));
  EXPECT_EQ(diff_trees(a_.tree(), cloud_.tree(), "A", "service"), "");
}

// Names a device may hold but the change feed never hands back (control
// characters, '\\', a name longer than 255 bytes): sent, they would come back
// refused on every pass.
TEST_F(Stories, NamesTheFeedRefusesStayOnTheirDevice) {
  const std::string newline = "ligne\nsuite.txt";
  const std::string folder = "dossier\\à part";
  a_.write(newline, "jamais envoyé");
  a_.mkdir(folder);
  a_.write(folder + "/dedans.txt", "jamais envoyé non plus");
  a_.write("ok.txt", "envoyé");
  ASSERT_EQ(run_until_quiet({&a_, &b_}), "");

  EXPECT_EQ(cloud_.tree(), (Tree{{"ok.txt", "envoyé"}}));
  EXPECT_EQ(b_.tree(), cloud_.tree());
  EXPECT_EQ(a_.read(newline), "jamais envoyé");
  EXPECT_EQ(a_.read(folder + "/dedans.txt"), "jamais envoyé non plus");
  // Each refused name is reported once however many passes meet it; what lies in a refused folder is not.
  std::map<std::string, int> blocked;
  for (const auto& row : activity(a_)) {
    if (row.action != "blocked") continue;
    EXPECT_EQ(row.direction, std::optional<std::string>("up")) << row.rel_path;
    ++blocked[row.rel_path];
  }
  EXPECT_EQ(blocked, (std::map<std::string, int>{{folder, 1}, {newline, 1}}));
}

// A store that already tracks a file under such a name (sent before names were
// checked on the way up): the file stays on both sides, never read as deleted.
TEST_F(Stories, FileTrackedUnderARefusedNameIsLeftAsItIs) {
  const std::string name = "ligne\nancienne.txt";
  const std::string content = "envoyé jadis";
  cloud_.create_file("voisin.txt", "voisin");
  sync_all();
  const std::string id = cloud_.create_file(name, content);
  a_.write(name, content);
  const auto item = cloud_.live().at(name);
  ASSERT_TRUE(store::upsert_entry(a_.store(), store::Entry{.remote_id = id,
                                                           .item_type = "file",
                                                           .name = name,
                                                           .rel_path = name,
                                                           .size_bytes = std::ssize(content),
                                                           .remote_updated_at = item.updated_at,
                                                           .remote_hash = item.content_hash,
                                                           .local_size = std::ssize(content),
                                                           .local_hash = item.content_hash}));
  for (int pass = 0; pass < 3; ++pass) {
    auto out = a_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(out.result->deleted + out.result->uploaded + out.result->downloaded, 0u) << describe(*out.result);
  }
  a_.remove("voisin.txt");
  ASSERT_TRUE(a_.pass().result);
  EXPECT_EQ(cloud_.live().count(name), 1u);
  EXPECT_EQ(cloud_.live().count("voisin.txt"), 0u);
  EXPECT_EQ(a_.read(name), content);
  EXPECT_TRUE(a_.quarantine().empty());
  EXPECT_FALSE(has_row(activity(a_), "blocked", name));
}

TEST_F(Stories, DeletionsOnEitherSideKeepTheContent) {
  a_.write("local.txt", "supprimé sur A");
  cloud_.create_file("distant.txt", "supprimé sur le service");
  sync_all();

  a_.remove("local.txt");
  sync_all();
  // The service keeps it in its trash; B keeps its copy in quarantine.
  EXPECT_TRUE(cloud_.contents().contains("supprimé sur A"));
  EXPECT_TRUE(b_.quarantine().contains("supprimé sur A"));

  cloud_.trash("distant.txt");
  sync_all();
  EXPECT_TRUE(a_.quarantine().contains("supprimé sur le service"));
  EXPECT_TRUE(b_.quarantine().contains("supprimé sur le service"));
  EXPECT_TRUE(a_.tree().empty());
}

TEST_F(Stories, EditOnBothSidesMakesAConflictCopy) {
  a_.write("plan.txt", "v1");
  sync_all();

  a_.write("plan.txt", "version A");
  b_.write("plan.txt", "version B");
  sync_all();
  const auto contents = file_contents(a_.tree());
  EXPECT_TRUE(contents.contains("version A"));
  EXPECT_TRUE(contents.contains("version B"));
  EXPECT_EQ(a_.tree().size(), 2u) << "le fichier et une copie de conflit";
}

TEST_F(Stories, EditWinsAgainstDeletion) {
  a_.write("garde.txt", "v1");
  a_.write("garde2.txt", "v1 bis");
  sync_all();

  // Local deletion against a local edit on the other device.
  a_.write("garde.txt", "modifié sur A");
  b_.remove("garde.txt");
  // Remote deletion against a local edit.
  cloud_.trash("garde2.txt");
  b_.write("garde2.txt", "modifié sur B");
  sync_all();
  EXPECT_EQ(b_.read("garde.txt"), "modifié sur A");
  EXPECT_EQ(a_.read("garde2.txt"), "modifié sur B");
}

// Size and time cannot tell apart two contents written in one file-time tick
// (seed 11998): an edit that keeps both, or a file of the same size and time
// renamed onto the path of another, still travels.
TEST_F(Stories, WritesInOneFileTimeTickStillTravel) {
  a_.write("photo.jpg", "tour 2 contenu 8");
  a_.write("été.txt", "tour 2 contenu 9");
  const auto tick = fs::last_write_time(a_.path("été.txt"));
  fs::last_write_time(a_.path("photo.jpg"), tick);
  sync_all();
  EXPECT_EQ(b_.read("été.txt"), "tour 2 contenu 9");

  a_.write("été.txt", "tour 2 contenu 0");
  fs::last_write_time(a_.path("été.txt"), tick);
  sync_all();
  EXPECT_EQ(b_.read("été.txt"), "tour 2 contenu 0");

  a_.remove("été.txt");
  a_.rename("photo.jpg", "été.txt");
  sync_all();
  EXPECT_EQ(b_.read("été.txt"), "tour 2 contenu 8");
  EXPECT_FALSE(b_.exists("photo.jpg"));
}

TEST_F(Stories, MassDeletionStopsUntilConfirmed) {
  a_.mkdir("Photos");
  for (int i = 0; i < 4; ++i) a_.write("Photos/" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
  sync_all();
  const Tree before = cloud_.tree();

  a_.remove("Photos");
  auto stopped = a_.pass();
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(stopped.result.error().text(),
            "suppression massive de 5 éléments sur 5 — synchronisation suspendue par sécurité. Confirmez les "
            "suppressions ou resynchronisez cet espace.");
  EXPECT_EQ(cloud_.tree(), before);
  ASSERT_FALSE(a_.pass().result) << "stays stopped until the user answers";

  ASSERT_TRUE(a_.confirm_deletions());
  auto confirmed = a_.pass();
  ASSERT_TRUE(confirmed.result) << confirmed.result.error().text();
  EXPECT_GE(confirmed.result->deleted, 1u);
  sync_all();
  EXPECT_TRUE(cloud_.tree().empty());
  EXPECT_EQ(b_.quarantine().size(), 4u);
}

TEST_F(Stories, ReadOnlyItemEditedLocallyStaysLocal) {
  const std::string id = cloud_.create_file("lecture.txt", "original");
  sync_all();
  ASSERT_TRUE(cloud_.service().set_role({}, id, "reader"));
  sync_all();

  a_.write("lecture.txt", "modifié localement");
  auto out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->uploaded, 0u);
  EXPECT_EQ(out.result->errors, 1u);
  EXPECT_EQ(cloud_.tree().at("lecture.txt"), "original");
  EXPECT_EQ(a_.read("lecture.txt"), "modifié localement");
  EXPECT_TRUE(has_row(activity(a_), "blocked", "lecture.txt"));
  ASSERT_TRUE(b_.pass().result);
  EXPECT_EQ(b_.read("lecture.txt"), "original");
}

TEST_F(Stories, AccessRemovedKeepsTheLocalCopy) {
  cloud_.create_folder("Partagé");
  cloud_.create_file("Partagé/doc.txt", "partagé");
  cloud_.create_file("reste.txt", "reste");
  sync_all();

  // The next enumeration no longer lists the folder: access to it is gone.
  cloud_.trash("Partagé");
  cloud_.service().force_next_feed(drive_service::FeedOverride::FullSnapshot);
  auto out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(a_.tree(), (Tree{{"reste.txt", "reste"}}));
  EXPECT_TRUE(a_.quarantine().contains("partagé"));
  EXPECT_TRUE(has_row(activity(a_), "delete", "Partagé"));
  sync_all();
}

TEST_F(Stories, ExpiredAnchorEnumeratesAgain) {
  cloud_.create_file("avant.txt", "avant");
  sync_all();

  cloud_.create_file("apres.txt", "après");
  cloud_.service().force_next_feed(drive_service::FeedOverride::Gone);
  auto reset = a_.pass();
  ASSERT_FALSE(reset.result);
  EXPECT_EQ(reset.result.error().text(), "SYNC_RESET_REQUIRED: curseur de synchronisation expiré");
  EXPECT_FALSE(*store::get_config(a_.store(), "sync_anchor"));
  sync_all();
  EXPECT_EQ(a_.read("apres.txt"), "après");
  EXPECT_TRUE(a_.quarantine().empty());
}

TEST_F(Stories, InterruptedDownloadResumes) {
  const std::string big(3 << 20, 'd');
  cloud_.create_file("gros.bin", big);
  cloud_.service().inject(Fault::cut("GET", "/api/v1/drive/files/*/stream/", 1 << 20));
  auto cut = a_.pass();
  ASSERT_TRUE(cut.result) << cut.result.error().text();
  EXPECT_EQ(cut.result->errors, 1u);
  EXPECT_FALSE(a_.exists("gros.bin"));
  EXPECT_FALSE(fs::is_empty(a_.path(".vorlix/tmp"))) << "the partial file is kept";

  sync_all();
  EXPECT_EQ(a_.read("gros.bin"), big);
  EXPECT_TRUE(fs::is_empty(a_.path(".vorlix/tmp")));
}

TEST_F(Stories, CancelledPassResumes) {
  for (int i = 0; i < 8; ++i) cloud_.create_file("f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i));
  PassOptions cancel;
  cancel.cancel_at = 4;
  auto out = a_.pass(cancel);
  ASSERT_FALSE(out.result);
  EXPECT_NE(out.result.error().text().find("SYNC_CANCELLED"), std::string::npos);
  sync_all();
  EXPECT_EQ(a_.tree().size(), 8u);
}

TEST_F(Stories, PassKilledMidwayIsSettledByTheNextProgram) {
  for (int i = 0; i < 6; ++i) cloud_.create_file("f" + std::to_string(i) + ".txt", "contenu " + std::to_string(i));
  auto killed = a_.pass_in_child({.at_checkpoint = 5, .fault_point = {}});
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
  sync_all();

  // A process killed while a journalled local move (a swap of two names) is half done.
  cloud_.rename("f0.txt", "tmp");
  cloud_.rename("f1.txt", "f0.txt");
  cloud_.rename("tmp", "f1.txt");
  killed = a_.pass_in_child({.at_checkpoint = std::nullopt, .fault_point = "move_journal.placed:1"});
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
  sync_all();
  EXPECT_EQ(a_.read("f0.txt"), "contenu 1");
  EXPECT_EQ(a_.read("f1.txt"), "contenu 0");
  EXPECT_TRUE(a_.quarantine().empty());
}

// The service swaps two folders' names and the process is killed once the
// first folder has reached its new name, its rows still at its staging copy:
// the next pass finishes the swap, each folder with its content.
TEST_F(Stories, FolderSwapKilledMidwayIsFinishedByTheNextPass) {
  cloud_.create_folder("Alpha");
  const std::string a = cloud_.create_file("Alpha/a.txt", "contenu A");
  cloud_.create_folder("Beta");
  const std::string sous = cloud_.create_folder("Beta/sous");
  const std::string b = cloud_.create_file("Beta/sous/b.txt", "contenu B");
  sync_all();

  cloud_.rename("Alpha", "tmp");
  cloud_.rename("Beta", "Alpha");
  cloud_.rename("tmp", "Beta");
  auto killed = a_.pass_in_child({.at_checkpoint = std::nullopt, .fault_point = "move_journal.placed"});
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
  ASSERT_TRUE(*store::get_config(a_.store(), "local_move_staged"));
  const auto out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(a_.tree(), (Tree{{"Alpha", kFolder},
                             {"Alpha/sous", kFolder},
                             {"Alpha/sous/b.txt", "contenu B"},
                             {"Beta", kFolder},
                             {"Beta/a.txt", "contenu A"}}));
  for (const auto& [id, path] :
       std::map<std::string, std::string>{{a, "Beta/a.txt"}, {sous, "Alpha/sous"}, {b, "Alpha/sous/b.txt"}}) {
    const auto row = store::entry_by_id(a_.store(), id);
    ASSERT_TRUE(row && *row) << path;
    EXPECT_EQ((*row)->rel_path, path);
  }
  EXPECT_FALSE(*store::get_config(a_.store(), "local_move_journal"));
  EXPECT_TRUE(a_.quarantine().empty());
}

// A folder renamed on the service while a new folder takes its old name: the
// new one must not be bound to the local folder that is about to move away.
TEST_F(Stories, NewRemoteFolderTakingTheNameOfAMovedOne) {
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/p.jpg", "photo");
  sync_all();

  cloud_.rename("Photos", "Projets");
  cloud_.create_folder("Photos");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"Photos", kFolder}, {"Projets", kFolder}, {"Projets/p.jpg", "photo"}}));
}

// The service moves a folder away and puts a new file under its old name: the
// folder's move here frees the name, and the file comes down in the same pass.
TEST_F(Stories, NewRemoteFileTakingTheNameOfAMovedFolder) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Archive");
  cloud_.create_file("Photos/p.jpg", "photo");
  sync_all();

  cloud_.move("Photos", "Archive");
  cloud_.create_file("Photos", "un fichier");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"Archive", kFolder}, {"Archive/Photos", kFolder}, {"Archive/Photos/p.jpg", "photo"},
                             {"Photos", "un fichier"}}));
}

// The same while the folder's move here must wait (its new place is still
// the tracked path of a file A deleted, whose trash comes later in the pass):
// the file waits with it rather than set the tracked folder aside, and both
// arrive in the next pass.
TEST_F(Stories, NewRemoteFileWaitsWhileTheMovedFolderStillHoldsItsName) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Archive");
  cloud_.create_file("Archive/Photos", "ancien");
  sync_all();

  a_.remove("Archive/Photos");
  cloud_.rename("Archive/Photos", "Vieux");
  cloud_.move("Photos", "Archive");
  cloud_.create_file("Photos", "un fichier");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"Archive", kFolder}, {"Archive/Photos", kFolder}, {"Photos", "un fichier"}}));
}

// The same while A replaces the file by a folder holding it: the file steps
// aside on the service, and the folder made here goes aside under a
// conflict-copy name for the service's new file; every content stays in sight.
TEST_F(Stories, NewRemoteFileTakingTheNameOfAFileReplacedHereByAFolder) {
  a_.write("d", "contenu de d");
  sync_all();

  a_.rename("d", "t");
  a_.mkdir("d");
  a_.rename("t", "d/f");
  cloud_.rename("d", "e");
  cloud_.create_file("d", "nouveau d");
  sync_all();
  const std::set<std::string> live = file_contents(cloud_.tree());
  EXPECT_TRUE(live.contains("contenu de d"));
  EXPECT_TRUE(live.contains("nouveau d"));
  EXPECT_EQ(cloud_.tree().at("d"), "nouveau d");
}

// The service moves a folder out of another one, then trashes a file in it
// and the other folder: the file, carried out by the folder's move here, still
// leaves this device (its deletion is no longer nested in the outer one's).
TEST_F(Stories, FileTrashedInAFolderMovedOutOfATrashedOne) {
  cloud_.create_folder("D");
  cloud_.create_folder("D/M");
  cloud_.create_file("D/M/x.txt", "x");
  sync_all();

  cloud_.move("D/M", "");
  cloud_.trash("M/x.txt");
  cloud_.trash("D");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"M", kFolder}}));
  EXPECT_TRUE(a_.quarantine().contains("x"));
}

// The service trashes a folder and puts a file under its name: the folder
// here goes aside under a conflict-copy name, behind which the deletion of
// what it held cannot be made. That deletion is kept for the next pass, which
// sends the set-aside copy as new instead of moving on the service, pass after
// pass, an item the service no longer holds.
TEST_F(Stories, FolderTrashedAndReplacedByAFileOnTheService) {
  cloud_.create_folder("D");
  cloud_.create_folder("D/Archive");
  cloud_.create_file("D/Archive/a.txt", "contenu de a");
  sync_all();

  cloud_.trash("D");
  cloud_.create_file("D", "nouveau D");
  sync_all();
  const Tree tree = cloud_.tree();
  EXPECT_EQ(tree.at("D"), "nouveau D");
  // The file D, and each device's folder set aside as a conflict copy. The
  // copy takes the rows of what lies in it along: what the service trashed
  // with "D" is settled as its trash (unchanged here: into the quarantine),
  // never sent again as new.
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_FALSE(file_contents(tree).contains("contenu de a"));
  for (Device* d : {&a_, &b_}) EXPECT_TRUE(d->quarantine().contains("contenu de a")) << d->name();
}

// The service trashes a folder that this device replaced meanwhile by a file:
// the pass that forgets the folder's row sends the file too, or that pass
// reports nothing done and the file waits unseen on this device alone.
TEST_F(Stories, FolderReplacedHereByAFileWhileTheServiceTrashesIt) {
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/a.txt", "contenu de a");
  sync_all();

  cloud_.trash("Docs");
  ASSERT_EQ(run_until_quiet({&b_}), "");
  a_.remove("Docs");
  a_.write("Docs", "un fichier à la place du dossier");
  sync_all();
  EXPECT_EQ(cloud_.tree().at("Docs"), "un fichier à la place du dossier");
}

// The other way round: A deletes the shared file `a.txt` and makes a folder
// of that name (empty, or holding a file), while the service trashes the
// file, or leaves it for A's own pass to trash. No pass of A reports nothing
// done while the folder is still missing on the service: where the service
// trashed the file, the pass that forgets its row sends the folder too, and
// the folder's row takes the path from the forgotten one. (A's own trash
// goes with the removals, after the folders are made: the folder follows a
// pass later.)
struct FolderInPlaceOfAFile {
  const char* name;
  bool service_trashes;
  bool holding_a_file;
};

void PrintTo(const FolderInPlaceOfAFile& c, std::ostream* out) { *out << c.name; }

class FolderReplacesAFileHere : public Stories, public ::testing::WithParamInterface<FolderInPlaceOfAFile> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, FolderReplacesAFileHere,
    ::testing::Values(FolderInPlaceOfAFile{"ServiceTrashesEmptyFolder", true, false},
                      FolderInPlaceOfAFile{"ServiceTrashesFolderHoldingAFile", true, true},
                      FolderInPlaceOfAFile{"PassTrashesEmptyFolder", false, false},
                      FolderInPlaceOfAFile{"PassTrashesFolderHoldingAFile", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FolderReplacesAFileHere, NoQuietPassWhileTheFolderIsMissingOnTheService) {
  const FolderInPlaceOfAFile& c = GetParam();
  cloud_.create_file("a.txt", "contenu de a");
  sync_all();

  if (c.service_trashes) cloud_.trash("a.txt");
  a_.remove("a.txt");
  a_.mkdir("a.txt");
  if (c.holding_a_file) a_.write("a.txt/f.txt", "contenu de f");
  Tree expected{{"a.txt", kFolder}};
  if (c.holding_a_file) expected.emplace("a.txt/f.txt", "contenu de f");
  std::string passes;
  for (int i = 0; i < 4; ++i) {
    const PassOutcome out = a_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    passes += describe(*out.result) + "\n";
    if (c.service_trashes && i == 0) {
      EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
      EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "") << "after the first pass";
    }
    if (*out.result == sync::PassReport{}) break;
  }
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "") << passes;
  sync_all();
  EXPECT_EQ(cloud_.tree(), expected);
}

// The service renames a folder and makes a folder inside it: the new folder
// must not stand at the new name before the renamed folder arrives there, or
// the folder that comes later takes that place and the new one is lost here.
TEST_F(Stories, NewFolderInsideAFolderRenamedOnTheService) {
  cloud_.create_folder("Photos");
  sync_all();

  cloud_.create_folder("Photos/Archive");
  cloud_.rename("Photos", "Docs");
  sync_all();
  EXPECT_TRUE(a_.exists("Docs/Archive"));
  EXPECT_EQ(cloud_.tree(), (Tree{{"Docs", kFolder}, {"Docs/Archive", kFolder}}));
}

// The service puts a file into a folder of its own name (a move through the
// journal) while both sides rename another folder alike: that move is already
// made here, only its row follows, and the journal carries the other.
TEST_F(Stories, MoveAlreadyMadeHereBesideAJournalledOne) {
  a_.write("x", "contenu de x");
  a_.mkdir("Photos");
  a_.write("Photos/p.jpg", "photo");
  sync_all();

  cloud_.rename("x", "t");
  cloud_.create_folder("x");
  cloud_.move("t", "x");
  cloud_.rename("x/t", "f");
  cloud_.rename("Photos", "Docs");
  a_.rename("Photos", "Docs");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"Docs", kFolder}, {"Docs/p.jpg", "photo"}, {"x", kFolder}, {"x/f", "contenu de x"}}));
}

// The service renames e.txt to n.md and p.jpg to e.txt, while A renames
// e.txt to n.md alike: that link of the chain is already made here, only its
// row follows, and the journal moves p.jpg into the name it left.
TEST_F(Stories, ChainLinkAlreadyMadeHere) {
  a_.write("e.txt", "contenu de e");
  a_.write("p.jpg", "photo");
  sync_all();

  cloud_.rename("e.txt", "n.md");
  cloud_.rename("p.jpg", "e.txt");
  a_.rename("e.txt", "n.md");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"e.txt", "photo"}, {"n.md", "contenu de e"}}));
  EXPECT_TRUE(a_.quarantine().empty());
}

// A file moved out of a folder that is then replaced by a file, here and on
// the service alike: the move's source lies behind a file, so only its row
// follows, and the file made here reaches the service.
TEST_F(Stories, MoveWhoseSourceLiesBehindAFile) {
  a_.mkdir("D");
  a_.mkdir("E");
  a_.write("D/f", "contenu de f");
  sync_all();

  cloud_.move("D/f", "E");
  a_.rename("D/f", "E/f");
  a_.remove("D");
  a_.write("D", "fichier D");
  sync_all();
  EXPECT_EQ(a_.tree(), (Tree{{"D", "fichier D"}, {"E", kFolder}, {"E/f", "contenu de f"}}));
}

// B renames a folder and a file in another while the service moves that
// folder into a third, renames both, and another folder takes the first
// one's old name. The file inside the folder renamed here is paired with its
// tracked self and moved on the service, although the journal moving the
// other folder into that old name dropped its row on the way: it keeps its
// identity and the devices agree with the service.
TEST_F(Stories, FileOfAFolderRenamedHereFollowsWhileTheServiceMovesTheFolder) {
  a_.mkdir("Projets");
  a_.write("Projets/photo.jpg", "photo");
  a_.mkdir("Docs");
  a_.write("Docs/notes.md", "notes");
  a_.mkdir("Archive");
  a_.write("Archive/photo.jpg", "autre photo");
  sync_all();
  const auto photo_id = cloud_.id_at("Projets/photo.jpg");
  ASSERT_TRUE(photo_id);

  cloud_.move("Projets", "Docs");
  cloud_.rename("Docs", "Projets");
  cloud_.move("Projets/Projets", "Archive");
  cloud_.rename("Archive", "Docs");
  b_.rename("Docs/notes.md", "Docs/x");
  b_.rename("Projets", "Photos");
  sync_all();
  EXPECT_EQ(cloud_.id_at("Photos/photo.jpg"), photo_id);
  for (const char* content : {"photo", "autre photo", "notes"}) EXPECT_TRUE(cloud_.contents().contains(content));
  for (Device* d : {&a_, &b_}) EXPECT_EQ(d->pass().planned, 0u) << d->name();
}

// Shapes where the two sides' changes meet under one name; each story runs in
// both orders of the devices' first passes and must settle with every content
// in sight on both devices and the service.
class CrossedShapes : public Stories, public ::testing::WithParamInterface<bool> {
 protected:
  // The device whose pass comes first, and the other.
  Device& first() { return GetParam() ? a_ : b_; }
  Device& second() { return GetParam() ? b_ : a_; }
  void first_passes() {
    ASSERT_TRUE(first().pass().result);
    ASSERT_TRUE(second().pass().result);
  }
  // Every content lies in the service's live tree.
  void expect_in_sight(const std::set<std::string>& contents) {
    const std::set<std::string> live = file_contents(cloud_.tree());
    for (const auto& c : contents) EXPECT_TRUE(live.contains(c)) << c;
  }
  // One more pass on each device plans nothing.
  void expect_idempotent() {
    for (Device* d : {&a_, &b_}) EXPECT_EQ(d->pass().planned.value_or(1), 0u) << d->name();
  }
  // Both devices share "<folder>/k.txt", then A replaces the folder by a file.
  void share_then_replace_by_a_file_on_a(const std::string& folder) {
    a_.mkdir(folder);
    a_.write(folder + "/k.txt", "connu des deux");
    sync_all();
    a_.remove(folder);
    a_.write(folder, "remplaçant de A");
  }
};

INSTANTIATE_TEST_SUITE_P(BothOrders, CrossedShapes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AFirst" : "BFirst"; });

// A folder made on one device and a file made on the other under one name:
// whichever reaches the service second is set aside under a conflict-copy name.
TEST_P(CrossedShapes, NewFolderAgainstNewFileOfTheSameName) {
  a_.mkdir("x");
  a_.write("x/f.txt", "dans le dossier de A");
  b_.write("x", "fichier de B");
  first_passes();
  sync_all();
  expect_in_sight({"dans le dossier de A", "fichier de B"});
  EXPECT_TRUE(a_.quarantine().empty());
  EXPECT_TRUE(b_.quarantine().empty());
  const Tree tree = cloud_.tree();
  EXPECT_EQ(tree.at("x"), GetParam() ? kFolder : "fichier de B");
  EXPECT_EQ(tree.size(), 3u);  // the folder, its file and the file, one of them under a copy name
  expect_idempotent();
}

// A folder replaced by a file on A while the service gains content in it
// (B receiving it before or after A's pass): the new content never lives only
// in the service's trash; what A knew in the folder goes there.
TEST_P(CrossedShapes, FolderReplacedByAFileWhileTheServiceAddsToIt) {
  share_then_replace_by_a_file_on_a("a");
  cloud_.create_file("a/n.txt", "nouveau du service");
  first_passes();
  sync_all();
  expect_in_sight({"remplaçant de A", "nouveau du service"});
  EXPECT_FALSE(file_contents(cloud_.tree()).contains("connu des deux"));
  expect_idempotent();
}

// A folder replaced by a file on A while the service moves it into a new
// folder that takes its old name: the file stands where the service's new
// folder goes and the moved folder comes back beneath it. The file goes
// aside as a conflict copy, or each pass fails to make a folder under a file.
TEST_P(CrossedShapes, FolderReplacedByAFileWhileTheServiceMovesItUnderItsName) {
  share_then_replace_by_a_file_on_a("Archive");
  cloud_.create_folder("Docs");
  cloud_.move("Archive", "Docs");
  cloud_.rename("Docs", "Archive");
  cloud_.create_file("Archive/Archive/x", "nouveau du service");
  first_passes();
  sync_all();
  expect_in_sight({"remplaçant de A", "nouveau du service"});
  EXPECT_EQ(cloud_.tree().at("Archive/Archive/x"), "nouveau du service");
  expect_idempotent();
}

// B replaces its folder Photos by a file while the service moves Photos into
// the tracked Projets and renames Projets onto Photos' name. The old folder's
// row still names Photos, which no longer holds it: the rename of Projets must
// not wait for that row, and B's file makes room as a conflict copy, so that
// the service's folders land and the file goes up. The controls (the folder
// only deleted, nothing new in the moved folder) settle alike: what B deleted
// goes to the service's trash, and the moved folder stays only while it holds
// something B never received.
struct ReplacedUnderItsNameCase {
  const char* name;
  bool file_in_its_place;  // B writes a file where its folder was
  bool new_in_moved;       // the service adds a file to the folder it moves
};

void PrintTo(const ReplacedUnderItsNameCase& c, std::ostream* out) { *out << c.name; }

class FolderReplacedUnderItsName : public Stories, public ::testing::WithParamInterface<ReplacedUnderItsNameCase> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, FolderReplacedUnderItsName,
    ::testing::Values(ReplacedUnderItsNameCase{"FileInItsPlace", true, true},
                      ReplacedUnderItsNameCase{"OnlyDeleted", false, true},
                      ReplacedUnderItsNameCase{"NothingNewInIt", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FolderReplacedUnderItsName, TheTrackedParentRenamedOntoItsNameLands) {
  const ReplacedUnderItsNameCase& c = GetParam();
  const std::string by_b = "fichier de B";
  const std::string by_service = "nouveau du service";
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/été.txt", "été");
  cloud_.create_folder("Projets");
  sync_all();

  b_.remove("Photos");
  if (c.file_in_its_place) b_.write("Photos", by_b);
  if (c.new_in_moved) cloud_.create_file("Photos/b.txt", by_service);
  cloud_.move("Photos", "Projets");
  cloud_.rename("Projets", "Photos");
  sync_all();
  Tree expected{{"Photos", kFolder}};
  if (c.new_in_moved) expected.insert({{"Photos/Photos", kFolder}, {"Photos/Photos/b.txt", by_service}});
  Tree tree = cloud_.tree();
  // B's file, under a conflict-copy name beside the folder that took its place.
  const auto copy = std::ranges::find_if(tree, [&](const auto& item) { return item.second == by_b; });
  EXPECT_EQ(copy != tree.end(), c.file_in_its_place);
  if (copy != tree.end()) tree.erase(copy);
  EXPECT_EQ(diff_trees(tree, expected, "service", "attendu"), "");
  EXPECT_TRUE(cloud_.contents().contains("été"));
  EXPECT_TRUE(b_.quarantine().empty());
  for (Device* d : {&a_, &b_}) EXPECT_EQ(d->pass().planned.value_or(1), 0u) << d->name();
}

// The service renames x to a.txt, then creates another x at the top and an
// Archive/a.txt, while A moves x into Archive: renamed first the move is
// refused (an x stands at the top), moved first too (an a.txt stands in
// Archive). It goes through a temporary name and settles in one pass.
void make_archive_and_x(Cloud& cloud, Device& a) {
  cloud.create_folder("Archive");
  a.write("x", "contenu de x");
}
// The service renames x to a.txt and takes both names the move could pass
// through, while the device moves x into Archive.
void block_the_move_both_ways(Cloud& cloud, Device& a) {
  cloud.rename("x", "a.txt");
  cloud.create_file("x", "autre x");
  cloud.create_file("Archive/a.txt", "autre a.txt");
  a.rename("x", "Archive/x");
}
void expect_moved_through_a_free_name(const Tree& tree) {
  EXPECT_EQ(tree, (Tree{{"Archive", kFolder}, {"Archive/a.txt", "autre a.txt"}, {"Archive/x", "contenu de x"},
                        {"x", "autre x"}}));
}

TEST_P(CrossedShapes, RemoteMoveBlockedBothWays) {
  make_archive_and_x(cloud_, a_);
  sync_all();
  block_the_move_both_ways(cloud_, a_);
  first_passes();
  sync_all();
  expect_moved_through_a_free_name(cloud_.tree());
  expect_idempotent();
}

class KilledRemoteMove : public Stories, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(AfterEachRequest, KilledRemoteMove, ::testing::Values(1, 2, 3));

TEST_P(KilledRemoteMove, RemoteMoveBlockedBothWaysSettlesAfterAKill) {
  make_archive_and_x(cloud_, a_);
  sync_all();
  block_the_move_both_ways(cloud_, a_);
  Kill kill;
  kill.fault_point = fmt::format("remote_move.sent:{}", GetParam());
  const auto killed = a_.pass_in_child(kill);
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
  sync_all();
  expect_moved_through_a_free_name(cloud_.tree());
}

// A tracked file replaced by a folder holding it (mv d t; mkdir d; mv t d/f):
// the file steps aside on the service under a temporary name, then the
// folder is created and the file moved in; the other device sets its copy
// aside through the move journal to make room for the folder.
void replace_file_by_a_folder_holding_it(Device& a) {
  a.rename("d", "t");
  a.mkdir("d");
  a.rename("t", "d/f");
}

TEST_P(CrossedShapes, FileReplacedByAFolderHoldingIt) {
  a_.write("d", "contenu de d");
  sync_all();
  replace_file_by_a_folder_holding_it(a_);
  // B sees A's two steps one at a time, or both at once.
  ASSERT_TRUE(a_.pass().result);
  ASSERT_TRUE((GetParam() ? a_ : b_).pass().result);
  ASSERT_TRUE((GetParam() ? b_ : a_).pass().result);
  sync_all();
  EXPECT_EQ(cloud_.tree(), (Tree{{"d", kFolder}, {"d/f", "contenu de d"}}));
  EXPECT_TRUE(b_.quarantine().empty());
  expect_idempotent();
}

// The same, the file going two folders down (mv d t; mkdir -p d/x; mv t d/x/f).
TEST_F(Stories, FileReplacedByFoldersHoldingItDeeper) {
  a_.write("d", "contenu de d");
  sync_all();
  a_.rename("d", "t");
  a_.mkdir("d");
  a_.mkdir("d/x");
  a_.rename("t", "d/x/f");
  sync_all();
  EXPECT_EQ(cloud_.tree(), (Tree{{"d", kFolder}, {"d/x", kFolder}, {"d/x/f", "contenu de d"}}));
  EXPECT_EQ(b_.tree(), cloud_.tree());
}

// After the file stepped aside, it is given its first name back on the
// service (by a third party, or by the other device replaying a move of its
// own): it stands again where the folder must go, and steps aside once more.
TEST_F(Stories, FileReplacedByAFolderHoldingItGetsItsNameBack) {
  a_.write("d", "contenu de d");
  sync_all();
  replace_file_by_a_folder_holding_it(a_);
  ASSERT_TRUE(a_.pass().result);
  const Tree stepped = cloud_.tree();
  const auto aside =
      std::ranges::find_if(stepped, [](const auto& item) { return item.first.starts_with("d (déplacement "); });
  ASSERT_NE(aside, stepped.end());
  cloud_.rename(aside->first, "d");
  sync_all();
  EXPECT_EQ(cloud_.tree(), (Tree{{"d", kFolder}, {"d/f", "contenu de d"}}));
  EXPECT_TRUE(a_.quarantine().empty());
  EXPECT_TRUE(b_.quarantine().empty());
}

class KilledStepAside : public Stories, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(AfterEachRequest, KilledStepAside, ::testing::Values(1, 2));

TEST_P(KilledStepAside, FileReplacedByAFolderHoldingItSettlesAfterAKill) {
  a_.write("d", "contenu de d");
  sync_all();
  replace_file_by_a_folder_holding_it(a_);
  // The first pass steps aside (one request), the second moves the file in.
  if (GetParam() == 2) {
    ASSERT_TRUE(a_.pass().result);
  }
  Kill kill;
  kill.fault_point = "remote_move.sent:1";
  const auto killed = a_.pass_in_child(kill);
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
  sync_all();
  EXPECT_EQ(cloud_.tree(), (Tree{{"d", kFolder}, {"d/f", "contenu de d"}}));
}

class ChunkedStories : public Stories {
 protected:
  static drive_service::Options small_parts() {
    drive_service::Options o;
    o.chunk_part_size = 1 << 20;
    return o;
  }
  ChunkedStories() : Stories(small_parts()) {}
};

TEST_F(ChunkedStories, InterruptedChunkedUploadResumesItsSession) {
  const std::string parts_path = "/api/v1/drive/upload/chunked/*/parts/*/";
  std::string big(9 << 20, 'u');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  a_.write("video.bin", big);

  // Refuse every part once three are in: the session must survive for the next pass.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cloud_.service().request_count("PUT", parts_path) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cloud_.service().inject(Fault::status_reply("PUT", parts_path, 503, {}, 50));
  });
  auto first = a_.pass();
  watcher.join();
  cloud_.service().clear_faults();
  ASSERT_TRUE(first.result) << first.result.error().text();
  EXPECT_EQ(first.result->errors, 1u);
  const std::size_t sent = cloud_.service().request_count("PUT", parts_path);

  sync_all();
  EXPECT_EQ(cloud_.tree().at("video.bin"), big);
  const std::size_t resent = cloud_.service().request_count("PUT", parts_path) - sent;
  EXPECT_LT(resent, 9u) << "the parts already accepted are not sent again";
}


// What the person does to a file while it goes up: a held request lets them
// rewrite it in place (same size) at a known point, parts read before and
// after that moment on the chunked road.
struct ChangeWhileSent {
  const char* name;
  std::size_t size;              // below 8 MiB one request, from 8 MiB parts of 1 MiB
  const char* held_method;
  const char* held_path;         // the request during which the file is rewritten
  const char* refused_path;      // a part refused with 503 afterwards, or nullptr
  bool undone;                   // the first content is then written back (a new file time)
};

// Nothing sent to the service mixes two states of a file, and a change seen
// during an upload is no error: the pass that saw it keeps no retry record,
// no error row and no session row, and a later pass sends what the file holds.
TEST_F(ChunkedStories, AFileRewrittenWhileItGoesUpIsSentWholeByALaterPass) {
  constexpr const char* kSimple = "/api/v1/drive/upload/";
  constexpr const char* kPart3 = "/api/v1/drive/upload/chunked/*/parts/3/";
  const ChangeWhileSent cases[] = {
      {"simple, rewritten then undone", 3 << 20, "POST", kSimple, nullptr, true},
      {"simple, rewritten", 3 << 20, "POST", kSimple, nullptr, false},
      {"chunked, rewritten after part 3, part 6 refused, then undone", 9 << 20, "PUT", kPart3,
       "/api/v1/drive/upload/chunked/*/parts/6/", true},
      {"chunked, rewritten after part 3", 9 << 20, "PUT", kPart3, nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("f{}.bin", n++);
    const std::string first(c.size, static_cast<char>('a' + n));
    const std::string second(c.size, static_cast<char>('n' + n));
    drive_service::Service& service = cloud_.service();
    const std::size_t held_before = service.request_count(c.held_method, c.held_path);
    a_.write(name, first);
    service.inject(Fault::held(c.held_method, c.held_path));
    if (c.refused_path != nullptr) service.inject(Fault::status_reply("PUT", c.refused_path, 503));
    std::thread person([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (service.request_count(c.held_method, c.held_path) == held_before &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      a_.write(name, second);
      service.release_held();
    });
    auto seen = a_.pass();
    person.join();
    service.clear_faults();
    ASSERT_TRUE(seen.result) << seen.result.error().text();
    EXPECT_EQ(seen.result->errors, 0u);
    auto retry = store::get_config(a_.store(), sync::transfer_retry_key("up", name));
    ASSERT_TRUE(retry);
    EXPECT_FALSE(*retry) << "a retry record for a change";
    EXPECT_TRUE(store::upload_session_paths(a_.store())->empty());

    if (c.undone) a_.write(name, first);
    sync_all();
    EXPECT_EQ(cloud_.tree().at(name), c.undone ? first : second);
    for (const char* action : {"error", "blocked"}) EXPECT_FALSE(has_row(activity(a_), action, name)) << action;
    EXPECT_TRUE(store::upload_session_paths(a_.store())->empty());
  }
}

// A session no upload will resume goes at the next pass: its file is gone,
// or the service took the commit whose answer never came back (the pass then
// finds the content there and records it).
TEST_F(ChunkedStories, ASessionWhoseFileIsGoneOrWhoseCommitWentThroughIsRemoved) {
  const std::string parts = "/api/v1/drive/upload/chunked/*/parts/*/";
  const std::string complete = "/api/v1/drive/upload/chunked/*/complete/";
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "file gone" : "commit went through");
    const std::string name = gone ? "parti.bin" : "envoye.bin";
    const std::string content(9 << 20, gone ? 'p' : 'e');
    a_.write(name, content);
    cloud_.service().inject(gone ? Fault::status_reply("PUT", parts, 503) : Fault::cut("POST", complete, 0));
    ASSERT_TRUE(a_.pass().result);
    cloud_.service().clear_faults();
    ASSERT_EQ(*store::upload_session_paths(a_.store()), std::vector<std::string>{name}) << "the session kept";

    if (gone) a_.remove(name);
    ASSERT_TRUE(a_.pass().result);
    EXPECT_TRUE(store::upload_session_paths(a_.store())->empty());
    sync_all();
    EXPECT_EQ(cloud_.tree().contains(name), !gone);
  }
}

}  // namespace
}  // namespace vorlix::e2e
