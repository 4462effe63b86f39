// A folder excluded from sync on device A while the service renames, moves or
// trashes it: what A holds under it stays out of every plan, and including it
// again brings everything together with nothing lost.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/sync/filters.h"

namespace vorlix::e2e {
namespace {

enum class Change { Rename, Move, Trash };

struct Shape {
  Change change;
  bool a_first;  // whether A's pass comes before B's once the service changed
  bool broken;   // with a stray "Docs" created on the service, as an earlier fault left it
};

std::string shape_name(const Shape& s) {
  static constexpr const char* kChange[] = {"Rename", "Move", "Trash"};
  return fmt::format("{}{}{}", kChange[static_cast<int>(s.change)], s.a_first ? "AFirst" : "BFirst",
                     s.broken ? "FromBrokenState" : "");
}
void PrintTo(const Shape& s, std::ostream* out) { *out << shape_name(s); }

const std::string kKnown = "connu des deux";
const std::string kEditedOnA = "modifié sur A pendant l’exclusion";
const std::string kEditedOnB = "modifié sur B";
const std::string kNewOnA = "écrit sur A pendant l’exclusion";

class ExcludedStories : public ::testing::Test {
 protected:
  void exclude(const std::vector<std::string>& ids) { exclude_on(a_, ids); }
  static void exclude_on(Device& d, const std::vector<std::string>& ids) {
    ASSERT_TRUE(sync::save_selective_exclusions(d.store(), d.root().string(), ids, d.file_calls()));
  }
  void quiet() { ASSERT_EQ(run_until_quiet({&a_, &b_}), ""); }
  // One more pass on each device plans nothing.
  void expect_idempotent() {
    for (Device* d : {&a_, &b_}) EXPECT_EQ(d->pass().planned.value_or(1), 0u) << d->name();
  }
  // Both devices share "Docs/a.txt" and the files of `more` (on A's side),
  // then A excludes "Docs".
  void share_then_exclude_docs(const Tree& more) {
    a_.mkdir("Docs");
    a_.write("Docs/a.txt", kKnown);
    for (const auto& [path, content] : more) content == kFolder ? a_.mkdir(path) : a_.write(path, content);
    quiet();
    exclude({*cloud_.id_at("Docs")});
  }
  // Both devices share `file` ("outer/inner/name"), then A excludes
  // "outer/inner" and passes once.
  void share_then_exclude_inner_folder(const std::string& file) {
    const std::string inner = file.substr(0, file.rfind('/'));
    a_.mkdir(inner.substr(0, inner.rfind('/')));
    a_.mkdir(inner);
    a_.write(file, kKnown);
    quiet();
    exclude({*cloud_.id_at(inner)});
    ASSERT_TRUE(a_.pass().result);
  }
  // Both devices come to rest; nothing of A's edits under the excluded "Docs"
  // went up, and A's copy is untouched.
  void expect_rest_with_edits_kept_on_a() {
    quiet();
    expect_idempotent();
    EXPECT_FALSE(cloud_.contents().contains(kNewOnA));
    EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));
    EXPECT_EQ(a_.read("Docs/local.txt"), kNewOnA);
    EXPECT_EQ(a_.read("Docs/a.txt"), kEditedOnA);
  }
  // A includes every folder again: both devices come to rest equal to the
  // service, and a further pass plans nothing.
  void include_again() {
    exclude_on(a_, {});
    exclude_on(b_, {});
    quiet();
    EXPECT_EQ(diff_trees(a_.tree(), cloud_.tree(), "A", "service"), "");
    EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
    expect_idempotent();
  }
  // `bytes`, written in A's held copy, stay on A while the service keeps the
  // excluded folder `id` at `place` and B equals it; the inclusion brings them up.
  void expect_held_until_included(const std::string& bytes, const std::string& id, const std::string& place) {
    EXPECT_FALSE(cloud_.received(bytes));
    EXPECT_EQ(cloud_.id_at(place), id);
    EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
    include_again();
    EXPECT_TRUE(file_contents(cloud_.tree()).contains(bytes));
  }
  // The service puts A's file "Projets/x" into a new folder of its old name
  // and moves "Projets" into "Docs"; A excludes that new folder before its
  // pass. A's file is held where it lies, and the plan's move of "Projets"
  // carries it to "Docs/Projets/x", the service's place of the excluded
  // folder: recorded there, that folder's row claimed the path the file's row
  // comes to, and the move failed on every pass.
  void land_a_held_file_where_the_excluded_folder_lies() {
    cloud_.create_folder("Docs");
    cloud_.create_file("Docs/d.txt", kKnown);
    cloud_.create_folder("Projets");
    cloud_.create_file("Projets/x", kEditedOnB);
    quiet();
    cloud_.create_folder("Projets/d");
    cloud_.move("Projets/x", "Projets/d");
    cloud_.rename("Projets/d", "x");
    cloud_.move("Projets", "Docs");
    exclude({*cloud_.id_at("Docs/Projets/x")});
    quiet();
    expect_idempotent();
    EXPECT_EQ(a_.read("Docs/Projets/x"), kEditedOnB);
  }
  std::set<std::string> everywhere() {
    std::set<std::string> all = cloud_.contents();
    for (Device* d : {&a_, &b_}) {
      all.merge(file_contents(d->tree()));
      all.merge(d->quarantine());
    }
    return all;
  }

  test::TempDir dir_{temp_parent()};
  Cloud cloud_;
  Device a_{cloud_, dir_.path(), "poste-a"};
  Device b_{cloud_, dir_.path(), "poste-b"};
};

class ExcludedFolder : public ExcludedStories, public ::testing::WithParamInterface<Shape> {
 protected:
  void change_on_service() {
    switch (GetParam().change) {
      case Change::Rename: cloud_.rename("Docs", "Dossiers"); break;
      case Change::Move: cloud_.move("Docs", "Archive"); break;
      case Change::Trash: cloud_.trash("Docs"); break;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExcludedFolder,
    ::testing::Values(Shape{Change::Rename, true, false}, Shape{Change::Rename, false, false},
                      Shape{Change::Move, true, false}, Shape{Change::Move, false, false},
                      Shape{Change::Trash, true, false}, Shape{Change::Trash, false, false},
                      Shape{Change::Rename, true, true}, Shape{Change::Rename, false, true},
                      Shape{Change::Move, true, true}, Shape{Change::Trash, false, true}),
    [](const auto& info) { return shape_name(info.param); });

TEST_P(ExcludedFolder, StaysOutUntilIncludedAgainThenNothingIsLost) {
  share_then_exclude_docs({{"Archive", kFolder}});
  ASSERT_TRUE(a_.pass().result);

  a_.write("Docs/a.txt", kEditedOnA);
  a_.write("Docs/local.txt", kNewOnA);
  b_.write("Docs/a.txt", kEditedOnB);
  ASSERT_TRUE(b_.pass().result);
  change_on_service();
  Device& first = GetParam().a_first ? a_ : b_;
  Device& second = GetParam().a_first ? b_ : a_;
  const auto first_pass = first.pass();
  ASSERT_TRUE(first_pass.result) << first_pass.result.error().text();
  const auto second_pass = second.pass();
  ASSERT_TRUE(second_pass.result) << second_pass.result.error().text();
  // What the fault used to leave: the old name made again on the service,
  // which A then reads while its rows still hold that name.
  if (GetParam().broken) cloud_.create_folder("Docs");
  expect_rest_with_edits_kept_on_a();
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");

  include_again();
  const std::set<std::string> all = everywhere();
  for (const auto& c : {kEditedOnA, kEditedOnB, kNewOnA}) EXPECT_TRUE(all.contains(c)) << c;
  if (GetParam().change != Change::Trash) {
    // The folder kept by the service gathers both devices' versions.
    const std::set<std::string> live = file_contents(cloud_.tree());
    for (const auto& c : {kEditedOnA, kEditedOnB, kNewOnA}) EXPECT_TRUE(live.contains(c)) << c;
    const std::string kept = GetParam().change == Change::Rename ? "Dossiers" : "Archive/Docs";
    EXPECT_EQ(cloud_.tree().at(kept + "/local.txt"), kNewOnA);
  }
}

// A folder of A's own made at the name the service gave an excluded folder
// waits beside it, whether A ever synced the excluded folder or not, and
// reaches the service once included again: into that folder when A has no
// copy of it, else as a conflict copy beside it.
class ExcludedFolderNameTaken : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(SyncedBefore, ExcludedFolderNameTaken, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synced" : "NeverSynced"; });

TEST_P(ExcludedFolderNameTaken, LocalFolderWaitsUntilIncludedAgain) {
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/a.txt", kKnown);
  if (GetParam()) quiet();
  exclude({*cloud_.id_at("Docs")});
  ASSERT_TRUE(a_.pass().result);
  cloud_.rename("Docs", "Dossiers");
  ASSERT_TRUE(a_.pass().result);
  a_.mkdir("Dossiers");
  a_.write("Dossiers/mien.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.contents().contains(kNewOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("Dossiers/a.txt"), kKnown);
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kNewOnA));
  // A's copy, which cannot take the place, is never sent as a new folder:
  // the plan's move carries it there, A's own folder becoming a conflict copy.
  EXPECT_FALSE(cloud_.tree().contains("Docs"));
  if (!GetParam()) {
    EXPECT_EQ(cloud_.tree().at("Dossiers/mien.txt"), kNewOnA);
  }
}

// The service gives an excluded folder the name of a folder A tracks, which it
// renamed first: A's folder follows its own rename, and only the excluded
// folder's copy is set aside.
TEST_F(ExcludedStories, ExcludedFolderTakesTheNameOfATrackedOne) {
  cloud_.create_folder("Archive");
  cloud_.create_file("Archive/a.txt", kKnown);
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/p.txt", kEditedOnB);
  quiet();
  cloud_.rename("Archive", "Photos");
  cloud_.rename("Projets", "Archive");
  exclude({*cloud_.id_at("Archive")});
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(a_.tree(), Tree{{"Photos", kFolder}, {"Photos/a.txt", kKnown}, {"Projets", kFolder},
                                       {"Projets/p.txt", kEditedOnB}},
                       "A", "attendu"),
            "");

  include_again();
  EXPECT_EQ(cloud_.tree().size(), 4u);
}

// A replaced its excluded folder by a file while the service trashed a file
// inside it: the inclusion's full listing no longer holds that file, and
// nothing stands at its old path to keep.
TEST_F(ExcludedStories, ExcludedFolderReplacedHereByAFile) {
  share_then_exclude_docs({{"Docs/b.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.trash("Docs/b.txt");
  a_.remove("Docs");
  a_.write("Docs", kNewOnA);
  quiet();
  expect_idempotent();

  include_again();
  const std::set<std::string> all = everywhere();
  for (const auto& c : {kKnown, kEditedOnB, kNewOnA}) EXPECT_TRUE(all.contains(c)) << c;
}

// The service trashes a folder A holds edits in, B makes a new one under the
// same name, and A excludes that new folder before any pass: A's old copy lies
// where the excluded folder stands, so it stays out too (nothing of it is sent
// or touched) and joins the new folder once included again.
TEST_F(ExcludedStories, TrashedFolderMadeAgainByTheOtherDeviceThenExcludedHere) {
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  quiet();
  cloud_.trash("Docs");
  ASSERT_TRUE(b_.pass().result);
  b_.mkdir("Docs");
  b_.write("Docs/b.txt", kEditedOnB);
  ASSERT_TRUE(b_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  a_.write("Docs/local.txt", kNewOnA);
  exclude({*cloud_.id_at("Docs")});
  expect_rest_with_edits_kept_on_a();

  include_again();
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const auto& c : {kEditedOnA, kEditedOnB, kNewOnA}) EXPECT_TRUE(live.contains(c)) << c;
}

// While A's folder is excluded, the service turns a file inside it into a
// folder of that name holding the file: A's old copy, still at the file's old
// path, must not keep the folder from coming down once included again.
TEST_F(ExcludedStories, FileInsideBecameAFolderOfItsNameMeanwhile) {
  share_then_exclude_docs({{"Docs/x", kKnown}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.edit("Docs/x", kEditedOnB);
  cloud_.rename("Docs/x", "f");
  cloud_.create_folder("Docs/x");
  cloud_.move("Docs/f", "Docs/x");
  quiet();

  include_again();
  EXPECT_EQ(a_.read("Docs/x/f"), kEditedOnB);
  EXPECT_TRUE(everywhere().contains(kKnown));
}

// The service turns a file both devices track into a folder of its name
// holding it, while A edits the file; A excludes the new folder before its next
// pass. The folder's place is held back with A's edit in it instead of the edit
// being sent on every pass under a name the service already holds.
TEST_F(ExcludedStories, TrackedFileBecameTheExcludedFolderHoldingIt) {
  a_.write("x", kKnown);
  quiet();
  cloud_.edit("x", kEditedOnB);
  cloud_.rename("x", "f");
  cloud_.create_folder("x");
  cloud_.move("f", "x");
  a_.write("x", kEditedOnA);
  exclude({*cloud_.id_at("x")});
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("x"), kEditedOnA);
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const auto& c : {kEditedOnA, kEditedOnB}) EXPECT_TRUE(live.contains(c)) << c;
}

// The service moves A's excluded folder into a folder A then deletes: trashed,
// that folder would take the excluded one with it. It stands on the service
// with the excluded folder, comes back here once, empty, and only the file A
// tracked in it goes, alone; nothing reaches the deletion guard.
TEST_F(ExcludedStories, ExcludedFolderMovedIntoAFolderDeletedHereKeepsItStanding) {
  share_then_exclude_docs({{"x", kFolder}, {"x/f.txt", kEditedOnB}});
  cloud_.move("Docs", "x");
  a_.remove("x");
  const auto out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->deleted, 1u) << describe(*out.result);
  EXPECT_EQ(cloud_.tree().at("x/Docs/a.txt"), kKnown);
  EXPECT_FALSE(cloud_.tree().contains("x/f.txt"));
  EXPECT_TRUE(a_.exists("x"));
  quiet();
  expect_idempotent();
}

// The service moves a sub-folder out of A's excluded folder while A's copy of
// it holds an edit, so its new place stays held and what lies there is left
// unplaced; then it moves a tracked folder into it, whose rows A holds back.
// A empties its folder: the folder holding both stands on the service
// although no row of the pass lies under it (trashed, it took them along),
// and nothing is trashed.
TEST_F(ExcludedStories, HeldItemsInAFolderDeletedHereKeepItStanding) {
  share_then_exclude_docs({{"Docs/Sub", kFolder}, {"Docs/Sub/e.txt", kKnown}, {"Top", kFolder},
                           {"Keep", kFolder}, {"Keep/k1.txt", kEditedOnB}, {"Keep/k2.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/Sub/e.txt", kEditedOnA);
  cloud_.move("Docs/Sub", "Top");
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Keep", "Top/Sub");
  for (const char* top : {"Docs", "Top", "Keep"}) a_.remove(top);
  const auto out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->deleted, 0u) << describe(*out.result);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Top/Sub/Keep/k1.txt"), kEditedOnB);
  EXPECT_EQ(cloud_.tree().at("Top/Sub/e.txt"), kKnown);
}

// A deletes "Projets" here while the service moves it into "Photos" and
// renames that to "Projets", then makes "Garde" inside it, which A excludes
// before its pass: the deleted folder stays standing for what it holds back,
// brought back here at its new place, which waits for "Photos" to come to
// "Projets". The row of the deleted folder still named "Projets" and refused
// that move, which the folder waited for: both waited on every pass.
TEST_F(ExcludedStories, FolderDeletedHereWaitsForItsParentToComeWhereItsRowLay) {
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/p.txt", kKnown);
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/n.txt", kEditedOnB);
  quiet();
  a_.remove("Projets");
  cloud_.move("Projets", "Photos");
  cloud_.rename("Photos", "Projets");
  cloud_.create_folder("Projets/Projets/Garde");
  cloud_.create_file("Projets/Projets/Garde/g.txt", "gardé");
  exclude({*cloud_.id_at("Projets/Projets/Garde")});
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Projets/Projets/Garde/g.txt"), "gardé");
  EXPECT_EQ(a_.read("Projets/p.txt"), kKnown);
  EXPECT_TRUE(a_.exists("Projets/Projets"));
  EXPECT_FALSE(a_.exists("Projets/Projets/Garde"));
  include_again();
  EXPECT_EQ(a_.read("Projets/Projets/Garde/g.txt"), "gardé");
}

// The pass that first sets A's folder aside dies before it commits, and the
// folder is included again before any pass does, while the service trashed it.
TEST_F(ExcludedStories, IncludedAgainBeforeAnyPassCommittedTheExclusion) {
  share_then_exclude_docs({{"f.txt", kEditedOnB}});
  cloud_.trash("Docs");
  a_.rename("f.txt", "g.txt");
  Kill kill;
  kill.fault_point = "remote_move.sent:1";
  const auto killed = a_.pass_in_child(kill);
  ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;

  include_again();
  EXPECT_TRUE(everywhere().contains(kKnown));
}

// B sets "Photos" aside; the service moves it into a folder, B follows that,
// then the service trashes the folder, while A moves a file into its own
// copy, which makes "Photos" again at the top. B's copy, held back where it
// lies, gives way to the new folder once included again, and B keeps the
// name's items it received meanwhile.
TEST_F(ExcludedStories, ExcludedFolderTrashedWithItsNewParentThenMadeAgainByTheOtherDevice) {
  a_.mkdir("Photos");
  a_.write("Photos/a.txt", kKnown);
  a_.write("photo.jpg", kNewOnA);
  a_.mkdir("notes.md");
  a_.write("notes.md/f.txt", kKnown);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  ASSERT_TRUE(b_.pass().result);
  cloud_.move("Photos", "notes.md");
  ASSERT_TRUE(b_.pass().result);
  cloud_.trash("notes.md");
  a_.rename("photo.jpg", "Photos/photo.jpg");
  b_.write("notes.md/f.txt", kEditedOnB);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a_.pass().result);  // A makes "Photos" again before B's next pass
  quiet();
  expect_idempotent();

  include_again();
  EXPECT_EQ(cloud_.tree().at("Photos/photo.jpg"), kNewOnA);
}

// Each device excludes a folder; the service moves A's into B's and gives
// B's the name of A's. What A wrote in its copy meanwhile reaches the
// service's place once both are included again, with no second folder made.
TEST_F(ExcludedStories, ExcludedFolderMovedIntoTheOtherDevicesOneWhichTakesItsName) {
  a_.mkdir("Projets");
  a_.mkdir("Projets/Photos");
  a_.write("Projets/a.txt", kKnown);
  a_.mkdir("notes.md");
  a_.write("notes.md/b.txt", kEditedOnB);
  quiet();
  exclude_on(a_, {*cloud_.id_at("Projets")});
  exclude_on(b_, {*cloud_.id_at("notes.md")});
  quiet();
  cloud_.move("Projets", "notes.md");
  cloud_.rename("notes.md", "Projets");
  a_.write("Projets/x", kNewOnA);
  quiet();
  expect_idempotent();
  // A's own "notes.md" follows the service's rename, its excluded copy making room.
  EXPECT_EQ(a_.read("Projets/b.txt"), kEditedOnB);
  EXPECT_EQ(a_.read("Projets/Projets/x"), kNewOnA);

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Projets", kFolder}, {"Projets/b.txt", kEditedOnB}, {"Projets/Projets", kFolder},
                            {"Projets/Projets/Photos", kFolder}, {"Projets/Projets/a.txt", kKnown},
                            {"Projets/Projets/x", kNewOnA}},
                       "service", "attendu"),
            "");
}

// The service moves a file A tracks into A's excluded folder, and A edits it
// only after a pass saw the move: the file stays held back where it lies here,
// later passes still know where the service holds it, and the edit joins it
// there once the folder is included again.
TEST_F(ExcludedStories, TrackedFileMovedIntoTheExcludedFolderThenEditedHere) {
  share_then_exclude_docs({{"été.txt", kKnown}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("été.txt", "Docs");
  ASSERT_TRUE(a_.pass().result);
  a_.write("été.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("été.txt"), kEditedOnA);

  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kEditedOnA));
}

// The service renames A's excluded folder and gives its old name to a folder
// A tracks: A's copy makes room under a temporary name instead of keeping the
// tracked folder from its place on every pass, and A's edits in it reach the
// service once the folder is included again.
TEST_F(ExcludedStories, TrackedFolderTakesTheNameWhereTheExcludedCopyLies) {
  share_then_exclude_docs({{"Photos", kFolder}, {"Photos/p.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.rename("Docs", "Dossiers");
  cloud_.rename("Photos", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Docs/p.txt"), kEditedOnB);
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("Dossiers/a.txt"), kEditedOnA);
}

// The service edits a file inside A's excluded folder, then moves it out
// inside a new folder: A's untouched copy leaves the folder with it and takes
// the edit, instead of A keeping an old record of it and failing to fetch it
// on every pass.
TEST_F(ExcludedStories, FileEditedThenMovedOutOfTheExcludedFolderInANewOne) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  cloud_.edit("Docs/a.txt", kEditedOnB);
  cloud_.create_folder("Docs/Nouveau");
  cloud_.move("Docs/a.txt", "Docs/Nouveau");
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Docs/Nouveau", "");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Nouveau/a.txt"), kEditedOnB);

  include_again();
}

// A includes "Docs" again, which the service moved into "Projets", and at once
// excludes a folder made inside it meanwhile, which A never had and which the
// service then brings to the name "Docs" left: A's copy follows its folder,
// and the excluded one takes the place instead of being lost from view (A's
// copy then went up on every pass at a name the service held).
TEST_F(ExcludedStories, IncludedCopyStandsWhereAnotherExcludedFolderComes) {
  share_then_exclude_docs({{"Projets", kFolder}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.create_folder("Docs/Docs");
  cloud_.create_file("Docs/Docs/b.txt", kEditedOnB);
  cloud_.move("Docs", "Projets");
  exclude({*cloud_.id_at("Projets/Docs/Docs")});
  cloud_.move("Projets/Docs/Docs", "");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Projets/Docs/a.txt"), kKnown);

  include_again();
  EXPECT_EQ(cloud_.tree().at("Docs/b.txt"), kEditedOnB);
}

// A includes its folder again before any pass since the service moved it into
// a folder this device has not made yet: the local copy with A's edit joins
// the service's place instead of going up a second time under its old name.
TEST_F(ExcludedStories, IncludedAgainBeforeTheServicesNewParentIsMadeHere) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.create_folder("Archive");
  cloud_.move("Docs", "Archive");

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Archive", kFolder}, {"Archive/Docs", kFolder}, {"Archive/Docs/a.txt", kEditedOnA}},
                       "service", "attendu"),
            "");
}

// A excludes "Archive", whose copy stays here, then renames or moves a tracked
// item outside it, content unchanged. Whatever the copy holds alike (the
// item's name, its content, a folder of its name), shared before the exclusion
// or written into the copy since, the change goes up as what it is: the
// service holds the item at its new place under its own id, nothing is left
// at the old one, and no byte is sent again.
struct RenameHere {
  const char* name;
  Tree copy;  // what "Archive" holds besides "Archive/a.txt"
  std::string from, to;
};
void PrintTo(const RenameHere& c, std::ostream* out) { *out << c.name; }

const std::string kReadme = "le lisez-moi de Docs";
const std::string kOtherReadme = "un autre lisez-moi";
const Tree kImages{{"Docs/images/1.png", "image une"}, {"Docs/images/2.png", "image deux"},
                   {"Docs/images/3.png", "image trois"}};

class RenamedHereBesideAHeldCopy : public ExcludedStories,
                                   public ::testing::WithParamInterface<std::tuple<RenameHere, bool>> {
 protected:
  // The files the change moves, path before -> path after.
  std::map<std::string, std::string> moved_files() const {
    const RenameHere& c = std::get<0>(GetParam());
    std::map<std::string, std::string> moved;
    for (const auto& [path, content] : kImages) {
      if (path.starts_with(c.from + "/")) moved.emplace(path, c.to + path.substr(c.from.size()));
    }
    if (moved.empty()) moved.emplace(c.from, c.to);
    return moved;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenamedHereBesideAHeldCopy,
    ::testing::Combine(
        ::testing::Values(
            RenameHere{"NothingAlike", {{"Archive/autre.txt", "rien de pareil"}}, "Docs/README.md", "Docs/LISEZMOI.md"},
            RenameHere{"SameNameSameContent", {{"Archive/README.md", kReadme}}, "Docs/README.md", "Docs/LISEZMOI.md"},
            RenameHere{"SameNameOtherContent", {{"Archive/README.md", kOtherReadme}}, "Docs/README.md",
                       "Docs/LISEZMOI.md"},
            RenameHere{"OtherNameSameContent", {{"Archive/copie.md", kReadme}}, "Docs/README.md", "Docs/LISEZMOI.md"},
            RenameHere{"FolderOfItsName",
                       {{"Archive/2019", kFolder},
                        {"Archive/2019/images", kFolder},
                        {"Archive/2019/images/vieille.png", "une vieille image"}},
                       "Docs/images",
                       "Docs/pictures"},
            RenameHere{"MovedToAnotherFolder", {{"Archive/README.md", kOtherReadme}}, "Docs/README.md",
                       "Other/README.md"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Shared" : "WrittenWhileExcluded");
    });

TEST_P(RenamedHereBesideAHeldCopy, KeepsItsIdAndSendsNoByte) {
  const auto& [c, shared] = GetParam();
  a_.mkdir("Docs");
  a_.write("Docs/README.md", kReadme);
  a_.mkdir("Docs/images");
  for (const auto& [path, content] : kImages) a_.write(path, content);
  a_.mkdir("Other");
  a_.mkdir("Archive");
  a_.write("Archive/a.txt", kKnown);
  const auto write_copy = [&] {
    for (const auto& [path, content] : c.copy) content == kFolder ? a_.mkdir(path) : a_.write(path, content);
  };
  if (shared) write_copy();
  quiet();
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  if (!shared) write_copy();
  std::map<std::string, std::string> ids;  // path after -> the item's id
  for (const auto& [from, to] : moved_files()) ids.emplace(to, *cloud_.id_at(from));

  a_.rename(c.from, c.to);
  const PassOutcome sent = a_.pass();
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  EXPECT_EQ(sent.result->uploaded, 0u) << describe(*sent.result);
  quiet();
  expect_idempotent();

  for (const auto& [to, id] : ids) EXPECT_EQ(cloud_.id_at(to), id) << to;
  EXPECT_FALSE(cloud_.tree().contains(c.from)) << c.from;
  EXPECT_FALSE(b_.exists(c.from));
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
  include_again();
  for (const auto& [to, id] : ids) EXPECT_EQ(cloud_.id_at(to), id) << to;
}

// A shares two files of the same bytes, "Docs/x" and "Projets/x", excludes
// "Archive" (its copy stays here), then renames one of them where it lies
// and moves the other into the held copy. One file outside has their bytes,
// and it answers for one row only: read as found outside by both, the other
// row was sent as deleted, its item trashed while its bytes lay held. Which
// row the file outside answers for does not matter (the bytes are the same):
// each item stays live under its own id, the one moved in waits for the
// inclusion, and nothing is trashed.
class TwoRowsOfOneContent : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Renamed, TwoRowsOfOneContent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FirstInPathOrder" : "SecondInPathOrder"; });

TEST_P(TwoRowsOfOneContent, OneFoundOutsideLeavesTheOtherHeld) {
  a_.mkdir("Docs");
  a_.write("Docs/x", kKnown);
  a_.mkdir("Projets");
  a_.write("Projets/x", kKnown);
  a_.mkdir("Archive");
  a_.write("Archive/a.txt", kEditedOnB);
  quiet();
  const std::set<std::string> ids{*cloud_.id_at("Docs/x"), *cloud_.id_at("Projets/x")};
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  const std::string renamed = GetParam() ? "Docs" : "Projets", moved = GetParam() ? "Projets" : "Docs";
  a_.rename(renamed + "/x", renamed + "/y");
  a_.rename(moved + "/x", "Archive/x");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->deleted, 0u) << describe(*out.result);
  quiet();
  expect_idempotent();
  std::set<std::string> live;
  for (const auto& [path, content] : cloud_.tree()) {
    if (content == kKnown) live.insert(*cloud_.id_at(path));
  }
  EXPECT_EQ(live, ids);
  EXPECT_EQ(a_.read("Archive/x"), kKnown);

  include_again();
  EXPECT_EQ(cloud_.tree().at(renamed + "/y"), kKnown);
  EXPECT_EQ(cloud_.tree().at("Archive/x"), kKnown);
}

// A excludes "Archive", whose copy holds its own "README.md" as shared, then
// deletes the tracked "Docs/README.md" of the same name and content: the
// copy's file is the one its row recorded, never the deleted one moved in,
// so the deletion goes up at once instead of waiting for the inclusion.
TEST_F(ExcludedStories, DeletedHereBesideTheCopysOwnFileOfItsNameGoesUp) {
  a_.mkdir("Docs");
  a_.write("Docs/README.md", kReadme);
  a_.mkdir("Archive");
  a_.write("Archive/README.md", kReadme);
  quiet();
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  a_.remove("Docs/README.md");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.tree().contains("Docs/README.md"));
  EXPECT_FALSE(b_.exists("Docs/README.md"));
  EXPECT_EQ(a_.read("Archive/README.md"), kReadme);
  include_again();
}

// A moves files out of "Docs/images" (one, or every one of them, one at a
// time), then the folder into the held copy of "Archive": the folder is held
// as moved into the copy, never sent as deleted, even when nothing it held
// is left in it; each file found outside goes up as moved, under its own id,
// from the folder the service still holds (never trashed) until the inclusion.
class ImagesBesideAHeldCopy : public ExcludedStories {
 protected:
  // Both devices share "Docs/images" (kImages), the files and folders of
  // `more` and "Archive/a.txt", then A excludes "Archive" and passes once.
  void share_images_then_exclude_archive(const Tree& more = {}) {
    a_.mkdir("Docs");
    a_.mkdir("Docs/images");
    for (const auto& [path, content] : kImages) a_.write(path, content);
    for (const auto& [path, content] : more) content == kFolder ? a_.mkdir(path) : a_.write(path, content);
    a_.mkdir("Archive");
    a_.write("Archive/a.txt", kKnown);
    quiet();
    exclude({*cloud_.id_at("Archive")});
    ASSERT_TRUE(a_.pass().result);
  }
};

class FileMovedOutOfAFolder : public ImagesBesideAHeldCopy, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(HowMany, FileMovedOutOfAFolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EveryFile" : "OneFile"; });

TEST_P(FileMovedOutOfAFolder, ThenTheFolderMovedIntoTheHeldCopyKeepsEveryId) {
  share_images_then_exclude_archive();
  const std::string folder = *cloud_.id_at("Docs/images");
  std::map<std::string, std::string> ids;  // where each moved file goes -> its id
  for (const auto& [path, content] : kImages) {
    if (!ids.empty() && !GetParam()) break;
    const std::string to = "Docs/" + path.substr(path.rfind('/') + 1);
    ids.emplace(to, *cloud_.id_at(path));
    a_.rename(path, to);
  }

  a_.rename("Docs/images", "Archive/images");
  const PassOutcome sent = a_.pass();
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  EXPECT_EQ(sent.result->uploaded, 0u) << describe(*sent.result);
  quiet();
  expect_idempotent();
  for (const auto& [to, id] : ids) EXPECT_EQ(cloud_.id_at(to), id) << to;
  EXPECT_EQ(cloud_.id_at("Docs/images"), folder);
  EXPECT_EQ(cloud_.tree().contains("Docs/images/2.png"), !GetParam());
  EXPECT_FALSE(cloud_.tree().contains("Docs/images/1.png"));
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
  include_again();
  for (const auto& [to, id] : ids) EXPECT_EQ(cloud_.id_at(to), id) << to;
  EXPECT_FALSE(cloud_.tree().contains("Docs/images"));
  EXPECT_TRUE(cloud_.tree().contains("Archive/images"));
}

// A excludes "Archive", whose copy stays here, copies the tracked
// "Docs/r.txt" into it (keeping its file time to the nanosecond, as cp -p
// does, or with a new one), then edits "Docs/r.txt" in place. The file
// standing at the row's path is the item: the edit goes up either way, and
// the copy in "Archive" stays held until the inclusion sends it as new.
class CopiedIntoTheHeldCopyThenEditedHere : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(FileTime, CopiedIntoTheHeldCopyThenEditedHere, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "New"; });

TEST_P(CopiedIntoTheHeldCopyThenEditedHere, TheEditGoesUp) {
  a_.mkdir("Docs");
  a_.write("Docs/r.txt", kKnown);
  a_.mkdir("Archive");
  a_.write("Archive/a.txt", kEditedOnB);
  quiet();
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  fs::copy_file(a_.path("Docs/r.txt"), a_.path("Archive/r.txt"));
  if (GetParam()) fs::last_write_time(a_.path("Archive/r.txt"), fs::last_write_time(a_.path("Docs/r.txt")));
  a_.write("Docs/r.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Docs/r.txt"), kEditedOnA);
  EXPECT_EQ(b_.read("Docs/r.txt"), kEditedOnA);
  EXPECT_FALSE(cloud_.tree().contains("Archive/r.txt"));
  include_again();
  EXPECT_EQ(cloud_.tree().at("Archive/r.txt"), kKnown);
  EXPECT_EQ(cloud_.tree().at("Docs/r.txt"), kEditedOnA);
}

// A excludes "Archive", then changes the tracked "Docs/images" (1.png, 2.png,
// 3.png). Where it went is told by what each side holds of its own files:
// - renamed here to "Docs/pictures", one file also edited or deleted, beside a
//   folder "images" of the copy made while excluded: the new folder holds its
//   other files at their places, and the copy's "images" none of them, so it
//   was renamed: its files move on the service under their ids, with the
//   edit or the deletion, and the old "Docs/images" is gone everywhere at once;
// - moved into the copy after 1.png was copied into a new folder outside: the
//   copy's "images" holds its files, so it went there and stays held, its
//   files neither trashed nor moved on the service, whatever lies outside.
enum class ImagesChange { RenamedOneFileEdited, RenamedOneFileDeleted, IntoTheCopyOneFileCopiedOut };
std::string images_change_name(ImagesChange c) {
  static constexpr const char* kNames[] = {"RenamedOneFileEdited", "RenamedOneFileDeleted",
                                           "IntoTheCopyOneFileCopiedOut"};
  return kNames[static_cast<int>(c)];
}
class ImagesFolderChangedBesideAHeldCopy : public ImagesBesideAHeldCopy,
                                           public ::testing::WithParamInterface<ImagesChange> {};
INSTANTIATE_TEST_SUITE_P(Shapes, ImagesFolderChangedBesideAHeldCopy,
                         ::testing::Values(ImagesChange::RenamedOneFileEdited, ImagesChange::RenamedOneFileDeleted,
                                           ImagesChange::IntoTheCopyOneFileCopiedOut),
                         [](const auto& info) { return images_change_name(info.param); });

TEST_P(ImagesFolderChangedBesideAHeldCopy, GoesWhereItsOwnFilesAre) {
  const ImagesChange change = GetParam();
  share_images_then_exclude_archive();
  const std::string folder = *cloud_.id_at("Docs/images");
  const std::string first = *cloud_.id_at("Docs/images/1.png");
  const std::string second = *cloud_.id_at("Docs/images/2.png");
  const bool renamed = change != ImagesChange::IntoTheCopyOneFileCopiedOut;
  if (renamed) {
    a_.mkdir("Archive/images");
    a_.write("Archive/images/vieille.png", "une vieille image");
    a_.rename("Docs/images", "Docs/pictures");
    if (change == ImagesChange::RenamedOneFileEdited) {
      a_.write("Docs/pictures/1.png", kEditedOnA);
    } else {
      a_.remove("Docs/pictures/1.png");
    }
  } else {
    a_.mkdir("Docs/pictures");
    fs::copy_file(a_.path("Docs/images/1.png"), a_.path("Docs/pictures/1.png"));
    a_.rename("Docs/images", "Archive/images");
  }
  quiet();
  expect_idempotent();
  const Tree service = cloud_.tree();
  if (!renamed) {
    EXPECT_EQ(cloud_.id_at("Docs/images"), folder);
    EXPECT_EQ(cloud_.id_at("Docs/images/1.png"), first);
  }
  EXPECT_EQ(cloud_.id_at(renamed ? "Docs/pictures/2.png" : "Docs/images/2.png"), second);
  EXPECT_EQ(service.contains("Docs/images"), !renamed);
  if (change == ImagesChange::RenamedOneFileEdited) {
    EXPECT_EQ(service.at("Docs/pictures/1.png"), kEditedOnA);
  } else if (change == ImagesChange::RenamedOneFileDeleted) {
    EXPECT_FALSE(service.contains("Docs/pictures/1.png"));
  }
  EXPECT_FALSE(cloud_.received("une vieille image"));
  EXPECT_EQ(diff_trees(b_.tree(), service, "B", "service"), "");
  include_again();
  EXPECT_FALSE(cloud_.tree().contains("Docs/images"));
  EXPECT_TRUE(cloud_.tree().contains(renamed ? "Archive/images/vieille.png" : "Archive/images/2.png"));
  if (!renamed) {
    EXPECT_EQ(cloud_.id_at("Archive/images/1.png"), first);
  }
}

// A makes outside a file of "Docs/images/1.png"'s bytes and file time (a
// copy kept to the nanosecond, as cp -p does, in a new folder or under another
// name; or the tracked "Docs/images/c.png" of the same bytes moved out), then
// moves "Docs/images" whole into the held copy of "Archive" (keeping its name
// or as "photos"), or into the ticked "Other". The folder still holds 1.png at
// its place with its recorded content, so 1.png went with it: held, its item
// stays where the service holds it until the inclusion, never moved onto the
// look-alike, which goes up as new (or as c.png's move). Moved in under
// another name, the folder is found by its files, and so is where it lies. Into a ticked folder, every file's id stays
// live (the folder itself goes up as a new one, as any folder moved here);
// which of two files of the same bytes keeps an id there is not asserted.
enum class LookAlike { CopiedIntoANewFolder, CopiedUnderAnotherName, SameBytesMovedOut };
enum class MovedInto { ATickedFolder, AHeldCopy, AHeldCopyUnderAnotherName };
std::string look_alike_name(const std::tuple<LookAlike, MovedInto>& c) {
  static constexpr const char* kNames[] = {"CopiedIntoANewFolder", "CopiedUnderAnotherName", "SameBytesMovedOut"};
  static constexpr const char* kInto[] = {"IntoATickedFolder", "IntoAHeldCopy", "IntoAHeldCopyUnderAnotherName"};
  return fmt::format("{}{}", kNames[static_cast<int>(std::get<0>(c))], kInto[static_cast<int>(std::get<1>(c))]);
}
class LookAlikeOutside : public ImagesBesideAHeldCopy,
                         public ::testing::WithParamInterface<std::tuple<LookAlike, MovedInto>> {};
INSTANTIATE_TEST_SUITE_P(Shapes, LookAlikeOutside,
                         ::testing::Combine(::testing::Values(LookAlike::CopiedIntoANewFolder,
                                                              LookAlike::CopiedUnderAnotherName,
                                                              LookAlike::SameBytesMovedOut),
                                            ::testing::Values(MovedInto::ATickedFolder, MovedInto::AHeldCopy,
                                                              MovedInto::AHeldCopyUnderAnotherName)),
                         [](const auto& info) { return look_alike_name(info.param); });

TEST_P(LookAlikeOutside, NeverTakesTheIdOfAFileMovedWithItsFolder) {
  const auto [look_alike, into] = GetParam();
  const bool into_held_copy = into != MovedInto::ATickedFolder;
  const bool moved_out = look_alike == LookAlike::SameBytesMovedOut;
  Tree more{{"Other", kFolder}, {"Other/o.txt", kKnown}};
  if (moved_out) more.emplace("Docs/images/c.png", kImages.at("Docs/images/1.png"));
  share_images_then_exclude_archive(more);
  const std::string folder = *cloud_.id_at("Docs/images");
  std::map<std::string, std::string> ids;  // each file's path before -> its id
  for (const auto& [path, item] : cloud_.live()) {
    if (!item.is_folder) ids.emplace(path, item.id);
  }
  const std::string outside = look_alike == LookAlike::CopiedIntoANewFolder ? "Docs/pictures/1.png"
                              : moved_out                                  ? "Docs/c.png"
                                                                           : "Docs/copie.png";
  if (moved_out) {
    a_.rename("Docs/images/c.png", outside);
  } else {
    if (look_alike == LookAlike::CopiedIntoANewFolder) a_.mkdir("Docs/pictures");
    fs::copy_file(a_.path("Docs/images/1.png"), a_.path(outside));
    fs::last_write_time(a_.path(outside), fs::last_write_time(a_.path("Docs/images/1.png")));
  }
  const std::string to = !into_held_copy                           ? "Other/images"
                         : into == MovedInto::AHeldCopyUnderAnotherName ? "Archive/photos"
                                                                        : "Archive/images";
  a_.rename("Docs/images", to);
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
  const auto expect_every_file_live = [&] {
    std::set<std::string> live;
    for (const auto& [path, item] : cloud_.live()) live.insert(item.id);
    for (const auto& [path, id] : ids) EXPECT_TRUE(live.contains(id)) << path;
  };
  expect_every_file_live();
  if (into_held_copy) {
    EXPECT_EQ(cloud_.id_at("Docs/images"), folder);
    for (const auto& [path, content] : kImages) EXPECT_EQ(cloud_.id_at(path), ids.at(path)) << path;
    EXPECT_TRUE(cloud_.tree().contains(outside));
    if (moved_out) {
      EXPECT_EQ(cloud_.id_at(outside), ids.at("Docs/images/c.png"));
    }
  }
  include_again();
  expect_every_file_live();
  if (into_held_copy) {
    for (const auto& [path, content] : kImages) {
      const std::string there = to + path.substr(std::string_view("Docs/images").size());
      EXPECT_EQ(cloud_.id_at(there), ids.at(path)) << there;
    }
  }
}

// A copies "Docs/images" whole into a held copy under another name, keeping
// its files' times (as cp -rp does): into "Archive/vieux", or into the held
// copy of another unticked folder, "Old/vieux". Then A moves 1.png out to
// "Docs/1.png" and the folder into the held copy of "Archive". The copied
// "vieux" holds 1.png at its place with its content, but it is not the folder
// "images" became: 1.png left it before, and goes up as moved under its id,
// while the folder stays held with 2.png and 3.png. Nothing of the copies is
// sent, and at the inclusion every file keeps its id (the folder goes up as a
// new one, as any folder moved here).
enum class CopiedFolder { IntoTheSameHeldCopy, IntoAnotherHeldCopy };
class FolderCopiedIntoAHeldCopy : public ImagesBesideAHeldCopy, public ::testing::WithParamInterface<CopiedFolder> {};
INSTANTIATE_TEST_SUITE_P(Where, FolderCopiedIntoAHeldCopy,
                         ::testing::Values(CopiedFolder::IntoTheSameHeldCopy, CopiedFolder::IntoAnotherHeldCopy),
                         [](const auto& info) {
                           return info.param == CopiedFolder::IntoTheSameHeldCopy ? "IntoTheSameHeldCopy"
                                                                                  : "IntoAnotherHeldCopy";
                         });

TEST_P(FolderCopiedIntoAHeldCopy, ThenAFileMovedOutAndTheFolderMovedInKeepEveryId) {
  const bool another = GetParam() == CopiedFolder::IntoAnotherHeldCopy;
  share_images_then_exclude_archive({{"Old", kFolder}, {"Old/o.txt", kKnown}});
  if (another) {
    exclude({*cloud_.id_at("Archive"), *cloud_.id_at("Old")});
    ASSERT_TRUE(a_.pass().result);
  }
  const std::string folder = *cloud_.id_at("Docs/images");
  std::map<std::string, std::string> ids;  // each file's path before -> its id
  for (const auto& [path, item] : cloud_.live()) {
    if (!item.is_folder) ids.emplace(path, item.id);
  }
  const std::string copied = another ? "Old/vieux" : "Archive/vieux";
  fs::copy(a_.path("Docs/images"), a_.path(copied), fs::copy_options::recursive);
  for (const auto& [path, content] : kImages) {
    const std::string there = copied + path.substr(std::string_view("Docs/images").size());
    fs::last_write_time(a_.path(there), fs::last_write_time(a_.path(path)));
  }
  a_.rename("Docs/images/1.png", "Docs/1.png");
  a_.rename("Docs/images", "Archive/images");
  quiet();
  expect_idempotent();
  const Tree service = cloud_.tree();
  EXPECT_EQ(cloud_.id_at("Docs/1.png"), ids.at("Docs/images/1.png"));
  EXPECT_FALSE(service.contains("Docs/images/1.png"));
  EXPECT_EQ(cloud_.id_at("Docs/images"), folder);
  EXPECT_EQ(cloud_.id_at("Docs/images/2.png"), ids.at("Docs/images/2.png"));
  EXPECT_EQ(cloud_.id_at("Docs/images/3.png"), ids.at("Docs/images/3.png"));
  EXPECT_FALSE(service.contains(copied));
  EXPECT_FALSE(service.contains("Archive/images"));
  EXPECT_EQ(diff_trees(b_.tree(), service, "B", "service"), "");
  include_again();
  EXPECT_EQ(cloud_.id_at("Docs/1.png"), ids.at("Docs/images/1.png"));
  EXPECT_FALSE(cloud_.tree().contains("Docs/images"));
  EXPECT_EQ(cloud_.id_at("Archive/images/2.png"), ids.at("Docs/images/2.png"));
  EXPECT_EQ(cloud_.id_at("Archive/images/3.png"), ids.at("Docs/images/3.png"));
  EXPECT_EQ(cloud_.id_at("Old/o.txt"), ids.at("Old/o.txt"));
  EXPECT_EQ(cloud_.id_at("Archive/a.txt"), ids.at("Archive/a.txt"));
  for (const auto& [path, content] : kImages) {
    EXPECT_EQ(cloud_.tree().at(copied + path.substr(std::string_view("Docs/images").size())), content);
  }
}

// A file A left untouched while its folder was excluded takes the version the
// service renamed and edited meanwhile: no conflict copy, as nothing changed here.
TEST_F(ExcludedStories, UntouchedCopyTakesTheServicesEditWhenIncludedAgain) {
  a_.mkdir("Photos");
  a_.write("Photos/légende.txt", kKnown);
  quiet();
  exclude({*cloud_.id_at("Photos")});
  ASSERT_TRUE(a_.pass().result);
  cloud_.rename("Photos", "Images");
  cloud_.edit("Images/légende.txt", kEditedOnB);
  ASSERT_TRUE(a_.pass().result);

  include_again();
  EXPECT_EQ(diff_trees(a_.tree(), Tree{{"Images", kFolder}, {"Images/légende.txt", kEditedOnB}}, "A", "attendu"), "");
}

// A excludes "Photos/Photos", which the service then trashes; the service
// moves "Photos" into "Docs", where B makes a new "Photos/Photos". A's copy
// goes with its folder: B's new folder must not land inside it while it is
// held, and once A includes it again B's folder takes the place, and A's
// edit, which the service never had, joins it.
TEST_F(ExcludedStories, HeldCopyCarriedByItsFolderWhereTheOtherDeviceMadeItsName) {
  share_then_exclude_inner_folder("Photos/Photos/a.txt");
  a_.write("Photos/Photos/a.txt", kEditedOnA);
  cloud_.trash("Photos/Photos");
  cloud_.create_folder("Docs");
  cloud_.move("Photos", "Docs");
  ASSERT_TRUE(b_.pass().result);
  b_.mkdir("Docs/Photos/Photos");
  b_.write("Docs/Photos/Photos/b.txt", kEditedOnB);
  ASSERT_TRUE(b_.pass().result);
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(a_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/Photos", kFolder}, {"Docs/Photos/Photos", kFolder},
                            {"Docs/Photos/Photos/a.txt", kEditedOnA}},
                       "A", "attendu"),
            "");

  include_again();
  EXPECT_EQ(cloud_.tree().at("Docs/Photos/Photos/b.txt"), kEditedOnB);
  EXPECT_EQ(cloud_.tree().at("Docs/Photos/Photos/a.txt"), kEditedOnA);
}

// The service renames A's excluded folder, then trashes it, and another
// device makes a new folder under the name it had last: the trashed folder's
// row stands for no place on the service any more, so A, still excluding it,
// receives the new folder instead of holding it back in its stead.
TEST_F(ExcludedStories, NewFolderWhereTheTrashedExcludedOneLastStoodComesDown) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  cloud_.rename("Docs", "Dossiers");
  ASSERT_TRUE(a_.pass().result);
  cloud_.trash("Dossiers");
  ASSERT_TRUE(a_.pass().result);
  cloud_.create_folder("Dossiers");
  cloud_.create_file("Dossiers/b.txt", kEditedOnB);
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Dossiers/b.txt"), kEditedOnB);
  EXPECT_EQ(a_.read("Docs/a.txt"), kKnown);
}

// A excludes both its folder, which the service renamed, and a new folder
// the service made at the old name, which A has no record of: the new
// folder's record must not take the place of A's copy lying there, or A's
// edit would join the new folder instead of its own.
TEST_F(ExcludedStories, NewExcludedFolderAtTheNameOfAnotherExcludedCopy) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.rename("Docs", "Dossiers");
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/b.txt", kEditedOnB);
  exclude({*cloud_.id_at("Dossiers"), *cloud_.id_at("Docs")});
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("Dossiers/a.txt"), kEditedOnA);
  EXPECT_EQ(cloud_.tree().at("Docs/b.txt"), kEditedOnB);
}

// A excludes its folder while a pass is under way, after the views were
// prepared and before the plan: what A changed in it stays here.
TEST_F(ExcludedStories, FolderExcludedWhileThePassPlansSendsNothing) {
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  quiet();
  a_.write("Docs/a.txt", kEditedOnA);
  a_.write("Docs/local.txt", kNewOnA);
  const std::string docs = *cloud_.id_at("Docs");
  PassOptions options;
  bool excluded = false;
  options.on_progress = [&](const sync::SyncProgress& p) {
    if (p.phase != "hash" || excluded) return;
    excluded = true;
    exclude({docs});
  };
  ASSERT_TRUE(a_.pass(options).result);
  ASSERT_TRUE(excluded);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));
  EXPECT_FALSE(cloud_.contents().contains(kNewOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("Docs/a.txt"), kEditedOnA);
  EXPECT_EQ(cloud_.tree().at("Docs/local.txt"), kNewOnA);
}

// A store read of either exclusion list fails during A's pass: the pass ends
// with the store's text and sends nothing, where reading the failure as
// "nothing excluded" would send what A made in its excluded folder.
class ExclusionListUnreadable : public ExcludedStories, public ::testing::WithParamInterface<std::string> {
 protected:
  // Reads of `key` fail in A's store: its value is stored as bytes where the
  // store reads text, an error at the read; every other key reads as before.
  void fail_reads_of(const std::string& key) {
    ASSERT_TRUE(a_.store().with_connection([&](store::Connection& c) {
      return store::execute_batch(
          c, fmt::format("UPDATE config SET value = CAST(value AS BLOB) WHERE key = '{}'", key));
    }));
  }
};
INSTANTIATE_TEST_SUITE_P(Key, ExclusionListUnreadable,
                         ::testing::Values("selective_sync_excluded", "selective_sync_excluded_applied"),
                         [](const auto& info) { return info.param == "selective_sync_excluded" ? "Current" : "Applied"; });

TEST_P(ExclusionListUnreadable, EndsThePassAndSendsNothing) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  a_.write("Docs/local.txt", kNewOnA);
  fail_reads_of(GetParam());
  const auto run = a_.pass();
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().text().find("Invalid column type Blob"), std::string::npos)
      << run.result.error().text();
  for (const auto& c : {kEditedOnA, kNewOnA}) EXPECT_FALSE(cloud_.received(c)) << c;
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"Docs", kFolder}, {"Docs/a.txt", kKnown}}, "service", "attendu"), "");
}

// The service moves a file A tracks into A's excluded folder, A edits the
// copy held where it lies, and the service gives its name to a folder A
// tracks: the held copy makes room into its folder's copy with its rows,
// and the edit joins the service's file once included again, with no
// conflict copy, as only A changed it.
TEST_F(ExcludedStories, HeldFileMakesRoomForATrackedFolderTakingItsName) {
  share_then_exclude_docs({{"t.txt", kKnown}, {"U", kFolder}, {"U/u.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("t.txt", "Docs");
  ASSERT_TRUE(a_.pass().result);
  a_.write("t.txt", kEditedOnA);
  cloud_.rename("U", "t.txt");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("t.txt/u.txt"), kEditedOnB);
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/a.txt", kKnown}, {"Docs/t.txt", kEditedOnA},
                            {"t.txt", kFolder}, {"t.txt/u.txt", kEditedOnB}},
                       "service", "attendu"),
            "");
}

// The service moves "P", which A tracks, into A's excluded "Docs": A holds it
// where it lies, and moves its folder "R" and a new file into it. The service
// then renames "Docs" and gives "P"'s name to the tracked folder "Q": the held "P" makes room
// for it: into "Docs", where the copy of its service parent lies, only while
// that copy is the folder there. Renamed away by the person (and another
// folder made at its name, or not), the copy was found only after "P" had
// moved into the place its rows recorded: carried off with them, "P" went up
// from there as new, and "R", read as deleted here, was trashed.
enum class DocsCopy { Stays, RenamedAway, RenamedAwayThenMadeAgain };
std::string docs_copy_name(const ::testing::TestParamInfo<DocsCopy>& info) {
  static constexpr const char* kName[] = {"Stays", "RenamedAway", "RenamedAwayThenMadeAgain"};
  return kName[static_cast<int>(info.param)];
}
class HeldPlaceMakingRoom : public ExcludedStories, public ::testing::WithParamInterface<DocsCopy> {};
INSTANTIATE_TEST_SUITE_P(Copy, HeldPlaceMakingRoom,
                         ::testing::Values(DocsCopy::Stays, DocsCopy::RenamedAway, DocsCopy::RenamedAwayThenMadeAgain),
                         docs_copy_name);

TEST_P(HeldPlaceMakingRoom, GoesOnlyIntoTheCopyWhereItLies) {
  share_then_exclude_docs({{"P", kFolder}, {"P/p.txt", kKnown}, {"Q", kFolder}, {"Q/q.txt", kEditedOnB},
                           {"R", kFolder}, {"R/r.txt", "r"}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("P", "Docs");
  ASSERT_TRUE(a_.pass().result);
  const Tree held_on_service = cloud_.tree();
  const std::string r_id = *cloud_.id_at("R");
  a_.rename("R", "P/R");
  a_.write("P/new.txt", kNewOnA);
  cloud_.rename("Docs", "Classeur");
  cloud_.rename("Q", "P");
  if (GetParam() != DocsCopy::Stays) a_.rename("Docs", "Dossiers");
  if (GetParam() == DocsCopy::RenamedAwayThenMadeAgain) a_.mkdir("Docs");
  quiet();
  expect_idempotent();
  Tree renamed;  // the service's renames alone
  for (const auto& [path, content] : held_on_service) {
    const auto top = path.find('/');
    const std::string first = path.substr(0, top);
    const std::string rest = top == std::string::npos ? "" : path.substr(top);
    renamed.emplace((first == "Docs" ? "Classeur" : first == "Q" ? "P" : first) + rest, content);
  }
  if (GetParam() == DocsCopy::RenamedAwayThenMadeAgain) renamed.emplace("Docs", kFolder);  // new, empty: it goes up
  EXPECT_EQ(diff_trees(cloud_.tree(), renamed, "service", "attendu"), "");
  EXPECT_EQ(a_.read("P/q.txt"), kEditedOnB);

  EXPECT_EQ(cloud_.id_at("R"), r_id);

  include_again();
  for (const std::string& content : {kKnown, kEditedOnB, kNewOnA, std::string("r")}) {
    EXPECT_TRUE(file_contents(cloud_.tree()).contains(content)) << content;
  }
}

// A excludes "Projets/Archive" and, before any pass, moves "Projets/x" into
// its copy and "Projets" into "Photos", which the service trashes: "Projets"
// is held as moved into the copy (x lies there), with the rows it holds. The
// service trashes "Projets/été.txt" too (or, the control, keeps it): no plan
// settles that trash while its row is held, so it is received again until one
// does. Committed as applied, the row read as live on the next pass, its file
// was found where "Projets" went, and the move of the trashed item failed on
// every pass until the folder was ticked again.
class TrashOfARowHeldWithItsFolder : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(File, TrashOfARowHeldWithItsFolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trashed" : "Live"; });

TEST_P(TrashOfARowHeldWithItsFolder, IsReceivedUntilAPassSettlesIt) {
  const bool trashed = GetParam();
  a_.mkdir("Projets");
  a_.write("Projets/été.txt", kKnown);
  a_.write("Projets/x", kEditedOnB);
  a_.mkdir("Projets/Archive");
  a_.mkdir("Photos");
  quiet();
  const std::string x_id = *cloud_.id_at("Projets/x");
  exclude({*cloud_.id_at("Projets/Archive")});
  if (trashed) cloud_.trash("Projets/été.txt");
  cloud_.trash("Photos");
  a_.rename("Projets/x", "Projets/Archive/x");
  a_.rename("Projets", "Photos/Projets");
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.id_at("Projets/x"), x_id);
  EXPECT_EQ(a_.read("Photos/Projets/Archive/x"), kEditedOnB);

  include_again();
  for (const std::string& content : {kKnown, kEditedOnB}) {
    EXPECT_TRUE(file_contents(cloud_.tree()).contains(content)) << content;
  }
}

// Inside A's excluded folder the service holds two names that differ only in
// letter case: nothing there is synchronised, so they collide with nothing
// and A's passes report no error.
TEST_F(ExcludedStories, TwinNamesInsideAnExcludedFolderAreNoError) {
  share_then_exclude_docs({});
  cloud_.create_file("Docs/x.txt", kEditedOnB);
  cloud_.create_file("Docs/X.txt", kEditedOnB);
  for (int i = 0; i < 2; ++i) {
    const auto out = a_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  }
}

// The service trashes a file A tracks and gives its name to A's excluded
// folder: the trashed file's own turn removes A's copy instead of the
// excluded place holding it back.
TEST_F(ExcludedStories, TrashedFileWhereTheExcludedFolderComesIsRemoved) {
  share_then_exclude_docs({{"x", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.trash("x");
  cloud_.rename("Docs", "x");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(a_.exists("x"));
  EXPECT_TRUE(a_.quarantine().contains(kEditedOnB));
}

// The service makes a folder inside A's excluded one and moves a file A
// tracks into it: A, which has no record of the new folder, still holds the
// file where it lies on later passes, so an edit made here stays here.
TEST_F(ExcludedStories, FileMovedIntoAFolderMadeInsideTheExcludedOneStaysHeld) {
  share_then_exclude_docs({{"t.txt", kKnown}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.create_folder("Docs/Nouveau");
  cloud_.move("t.txt", "Docs/Nouveau");
  ASSERT_TRUE(a_.pass().result);
  ASSERT_TRUE(a_.pass().result);
  a_.write("t.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));
  EXPECT_EQ(a_.read("t.txt"), kEditedOnA);
}

// The same two folders deep, the outer one received by an earlier pass (A
// keeps no row of what the service holds inside its excluded folder): the
// change feed then brings the inner folder and the file, whose chain of
// parents reaches a folder A has no record of. The file is still held where
// it lies: an edit made here stays here, and a deletion made here (by the
// person, or by the removal of a folder the service trashed around it) never
// trashes it on the service, where it lies inside the excluded folder.
class FileMovedUnderFoldersOfNoRecordInsideTheExcludedOne : public ExcludedStories,
                                                            public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Held, FileMovedUnderFoldersOfNoRecordInsideTheExcludedOne, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DeletedHere" : "EditedHere"; });

TEST_P(FileMovedUnderFoldersOfNoRecordInsideTheExcludedOne, StaysHeld) {
  const bool deleted = GetParam();
  share_then_exclude_docs({{"t.txt", kKnown}});
  ASSERT_TRUE(a_.pass().result);
  const std::string t_id = *cloud_.id_at("t.txt");
  cloud_.create_folder("Docs/Nouveau");
  ASSERT_TRUE(a_.pass().result);
  cloud_.create_folder("Docs/Nouveau/Sous");
  cloud_.move("t.txt", "Docs/Nouveau/Sous");
  deleted ? a_.remove("t.txt") : a_.write("t.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.id_at("Docs/Nouveau/Sous/t.txt"), t_id);
  EXPECT_EQ(cloud_.tree().at("Docs/Nouveau/Sous/t.txt"), kKnown);
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  if (!deleted) {
    EXPECT_EQ(a_.read("t.txt"), kEditedOnA);
  }

  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kKnown));
}

// B excludes "Photos"; the service moves B's tracked "f.txt" into a new
// folder it makes inside (or a chain of two), B passes once (it keeps no row
// of those folders), then the service trashes the file, B having edited it
// or not; B may then read the whole listing ("Autre" included again), the
// new folder trashed too before it or not. The trashed file's chain of
// parents reaches a folder B has no record of, which only a place B holds
// back can hold: it stays held, as it was live, until "Photos" is included
// again. Read as an ordinary item trashed on the service, B's edit went up
// while the file was held.
struct TrashedUnderANewFolder {
  bool two_deep;       // "Photos/Neu/Sous" rather than "Photos/Neu"
  bool edited;         // B edits its copy before the trash
  bool whole_listing;  // B passes once after the trash, then reads the whole listing
  bool folder_trashed = false;  // the service trashes "Photos/Neu" before that listing
};
class FileTrashedUnderFoldersOfNoRecordInsideTheExcludedOne
    : public ExcludedStories,
      public ::testing::WithParamInterface<TrashedUnderANewFolder> {};
INSTANTIATE_TEST_SUITE_P(Held, FileTrashedUnderFoldersOfNoRecordInsideTheExcludedOne,
                         ::testing::Values(TrashedUnderANewFolder{false, true, false},
                                           TrashedUnderANewFolder{true, true, false},
                                           TrashedUnderANewFolder{false, false, false},
                                           TrashedUnderANewFolder{true, false, false},
                                           TrashedUnderANewFolder{false, true, true},
                                           TrashedUnderANewFolder{true, true, true},
                                           TrashedUnderANewFolder{false, true, true, true}),
                         [](const auto& info) {
                           return fmt::format("{}{}{}{}", info.param.two_deep ? "TwoDeep" : "OneDeep",
                                              info.param.edited ? "EditedHere" : "UnchangedHere",
                                              info.param.folder_trashed ? "ThenItsFolderTrashed" : "",
                                              info.param.whole_listing ? "ThenWholeListing" : "");
                         });

TEST_P(FileTrashedUnderFoldersOfNoRecordInsideTheExcludedOne, StaysHeldUntilTheInclusion) {
  const auto [two_deep, edited, whole_listing, folder_trashed] = GetParam();
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/p.txt", kKnown);
  cloud_.create_file("f.txt", kEditedOnB);
  if (whole_listing) cloud_.create_folder("Autre");
  quiet();
  const std::string photos = *cloud_.id_at("Photos");
  exclude_on(b_, {photos});
  if (whole_listing) exclude_on(b_, {photos, *cloud_.id_at("Autre")});
  ASSERT_TRUE(b_.pass().result);
  const std::string into = two_deep ? "Photos/Neu/Sous" : "Photos/Neu";
  cloud_.create_folder("Photos/Neu");
  if (two_deep) cloud_.create_folder(into);
  cloud_.move("f.txt", into);
  ASSERT_TRUE(b_.pass().result);
  if (edited) b_.write("f.txt", kNewOnA);
  cloud_.trash(into + "/f.txt");
  if (whole_listing) {
    ASSERT_TRUE(b_.pass().result);
    if (folder_trashed) cloud_.trash("Photos/Neu");
    exclude_on(b_, {photos});
  }
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(b_.tree()["f.txt"], edited ? kNewOnA : kEditedOnB);

  include_again();
  EXPECT_EQ(file_contents(cloud_.tree()).contains(kNewOnA), edited);
  EXPECT_FALSE(file_contents(cloud_.tree()).contains(kEditedOnB));
  if (!edited) {
    EXPECT_TRUE(b_.quarantine().contains(kEditedOnB));
  }
}

// A excludes a folder it never had, which the service brings to the name of
// a folder A tracks while moving that one away: its record waits for the
// place instead of taking it from the tracked folder, and is made once the
// place is free. A folder A then makes at that name is its copy, held: the
// pass that could not record it did not forget it, or what A made there
// would go up against its name on every pass.
TEST_F(ExcludedStories, NewExcludedFolderAtTheNameOfATrackedFolderLeavingIt) {
  a_.mkdir("Photos");
  a_.write("Photos/p.txt", kKnown);
  quiet();
  cloud_.create_folder("Nouveau");
  cloud_.create_file("Nouveau/n.txt", kEditedOnB);
  cloud_.rename("Photos", "Images");
  cloud_.rename("Nouveau", "Photos");
  exclude({*cloud_.id_at("Photos")});
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(a_.tree(), Tree{{"Images", kFolder}, {"Images/p.txt", kKnown}}, "A", "attendu"), "");
  a_.mkdir("Photos");
  a_.write("Photos/notes.md", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("Photos/n.txt"), kEditedOnB);
  EXPECT_EQ(cloud_.tree().at("Photos/notes.md"), kNewOnA);
}

// A deletes a file of its excluded folder: the deletion never reaches the
// service, even once the folder is included again; the file comes back.
TEST_F(ExcludedStories, FileDeletedHereWhileExcludedComesBackDown) {
  share_then_exclude_docs({});
  ASSERT_TRUE(a_.pass().result);
  a_.remove("Docs/a.txt");
  quiet();

  include_again();
  EXPECT_EQ(cloud_.tree().at("Docs/a.txt"), kKnown);
  EXPECT_EQ(a_.read("Docs/a.txt"), kKnown);
}

// A includes a folder again which the service moved meanwhile into another
// folder A excludes: its copy stays where it lies, held with the other one.
TEST_F(ExcludedStories, IncludedFolderMovedIntoAnotherExcludedOneStaysWhereItLies) {
  share_then_exclude_docs({{"E", kFolder}, {"E/e.txt", kEditedOnB}});
  exclude({*cloud_.id_at("Docs"), *cloud_.id_at("E")});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.move("Docs", "E");
  exclude({*cloud_.id_at("E")});
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Docs/a.txt"), kEditedOnA);
  EXPECT_FALSE(a_.exists("E/Docs"));
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(cloud_.tree().at("E/Docs/a.txt"), kEditedOnA);
}

// The same copy, ticked while it waits inside "E", is carried into E's copy
// by the pass that includes "E": that pass sends what was written in it from
// where it now lies, with no failed action and no move of a path onto itself.
TEST_F(ExcludedStories, CopyWaitingInsideAnExcludedFolderGoesUpWithItsInclusion) {
  share_then_exclude_docs({{"E", kFolder}, {"E/e.txt", kEditedOnB}});
  exclude({*cloud_.id_at("Docs"), *cloud_.id_at("E")});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  a_.write("Docs/local.txt", kNewOnA);
  cloud_.move("Docs", "E");
  exclude({*cloud_.id_at("E")});
  quiet();
  ASSERT_FALSE(cloud_.contents().contains(kNewOnA));

  exclude({});
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  Tree service = cloud_.tree();
  EXPECT_EQ(service["E/Docs/local.txt"], kNewOnA);
  EXPECT_EQ(service["E/Docs/a.txt"], kEditedOnA);
  auto rows = store::list_recent_activity(a_.store(), 100);
  ASSERT_TRUE(rows);
  for (const store::ActivityEntry& row : *rows) {
    EXPECT_NE(row.action, "error") << row.rel_path << ": " << row.detail.value_or("");
    EXPECT_NE(std::optional(row.rel_path), row.detail) << row.action;
  }
  include_again();
}

// A includes its folder again, which the service renamed to the name of a
// folder A tracks and moved away, while A deleted that folder here: the copy
// waits for the tracked folder's own turn instead of taking its place.
TEST_F(ExcludedStories, IncludedCopyWaitsForATrackedFolderLeavingItsPlace) {
  share_then_exclude_docs({{"Photos", kFolder}, {"Photos/p.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.rename("Photos", "Images");
  cloud_.rename("Docs", "Photos");
  a_.remove("Photos");

  include_again();
  EXPECT_EQ(cloud_.tree().at("Photos/a.txt"), kEditedOnA);
}

// The service trashes two files of A's excluded folder, one A left untouched
// and one A edited: once included again, the untouched one follows the trash
// into the quarantine, and the edit, which the service never had, goes up.
TEST_F(ExcludedStories, FilesTrashedInsideTheExcludedFolderSettleAtInclusion) {
  const std::string kUntouched = "laissé tel quel sur A";
  share_then_exclude_docs({{"Docs/b.txt", kUntouched}, {"Docs/c.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/c.txt", kEditedOnA);
  cloud_.trash("Docs/b.txt");
  cloud_.trash("Docs/c.txt");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"Docs", kFolder}, {"Docs/a.txt", kKnown}, {"Docs/c.txt", kEditedOnA}},
                       "service", "attendu"),
            "");
  EXPECT_TRUE(a_.quarantine().contains(kUntouched));
}

// The service renames A's excluded folder and moves a file A tracks into a
// new folder made at the old name: A's copy there makes room for the file
// going inside it, instead of taking the file in.
TEST_F(ExcludedStories, HeldCopyMakesRoomForATrackedFileGoingInsideIt) {
  share_then_exclude_docs({{"t.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/a.txt", kEditedOnA);
  cloud_.rename("Docs", "Dossiers");
  cloud_.create_folder("Docs");
  cloud_.move("t.txt", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Docs/t.txt"), kEditedOnB);
  EXPECT_FALSE(a_.exists("Docs/a.txt"));
  EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/t.txt", kEditedOnB}, {"Dossiers", kFolder},
                            {"Dossiers/a.txt", kEditedOnA}},
                       "service", "attendu"),
            "");
}

// The service trashes a file in a folder inside A's excluded one, then moves
// that folder out: A's copy of the trashed file, carried along, counts as new
// here once A edits it, instead of its row asking the service for what is gone.
TEST_F(ExcludedStories, FileTrashedWhileHeldThenCarriedOutByItsFolder) {
  share_then_exclude_docs({{"Docs/S", kFolder}, {"Docs/S/b.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.trash("Docs/S/b.txt");
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Docs/S", "");
  ASSERT_TRUE(a_.pass().result);
  a_.write("S/b.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("S/b.txt"), kEditedOnA);
}

// A excludes "Classeur", writes a new file in it and edits another, while the
// service trashes the folder, alone or inside a new parent it moved it into;
// A sees the trash while the folder is excluded, or only when it includes it
// again. What is new or changed here never reached the service: it stays in
// place and goes up; the untouched file follows the service's trash into
// the quarantine; the activity names the service's deletion.
struct TrashedWhileHeld {
  bool new_parent;   // moved into "Carton", which is trashed
  bool seen_before;  // A passes between the trash and the inclusion
};
class IncludedAfterTheServiceTrashedIt : public ExcludedStories,
                                         public ::testing::WithParamInterface<TrashedWhileHeld> {};
INSTANTIATE_TEST_SUITE_P(Shapes, IncludedAfterTheServiceTrashedIt,
                         ::testing::Values(TrashedWhileHeld{false, false}, TrashedWhileHeld{false, true},
                                           TrashedWhileHeld{true, false}, TrashedWhileHeld{true, true}),
                         [](const auto& info) {
                           return fmt::format("{}{}", info.param.new_parent ? "WithNewParent" : "Itself",
                                              info.param.seen_before ? "SeenWhileExcluded" : "SeenAtInclusion");
                         });

TEST_P(IncludedAfterTheServiceTrashedIt, WhatChangedHereStaysAndGoesUp) {
  const std::string kUnchanged = "inchangé ici";
  a_.mkdir("Classeur");
  a_.write("Classeur/inchangé.txt", kUnchanged);
  a_.write("Classeur/modifié.txt", kKnown);
  quiet();
  exclude({*cloud_.id_at("Classeur")});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Classeur/ajout local.txt", kNewOnA);
  a_.write("Classeur/modifié.txt", kEditedOnA);
  if (GetParam().new_parent) {
    cloud_.create_folder("Carton");
    cloud_.move("Classeur", "Carton");
    if (GetParam().seen_before) {
      ASSERT_TRUE(a_.pass().result);
    }
    cloud_.trash("Carton");
  } else {
    cloud_.trash("Classeur");
  }
  if (GetParam().seen_before) {
    quiet();
    EXPECT_FALSE(cloud_.contents().contains(kNewOnA));
    EXPECT_FALSE(cloud_.contents().contains(kEditedOnA));
  }

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Classeur", kFolder}, {"Classeur/ajout local.txt", kNewOnA},
                            {"Classeur/modifié.txt", kEditedOnA}},
                       "service", "attendu"),
            "");
  EXPECT_TRUE(a_.quarantine().contains(kUnchanged));
  EXPECT_FALSE(a_.quarantine().contains(kNewOnA));
  auto rows = store::list_recent_activity(a_.store(), 100);
  ASSERT_TRUE(rows);
  bool deletion = false;
  for (const store::ActivityEntry& row : *rows) {
    EXPECT_NE(row.action, "access_removed") << row.rel_path;
    deletion = deletion || (row.action == "delete" && row.rel_path == "Classeur" &&
                            row.detail == "contenu local jamais synchronisé conservé — sera renvoyé");
  }
  EXPECT_TRUE(deletion);
}

// What A writes under its excluded "Docs" stays here when the service moves
// the items it knows out of it: an edited file, and a sub-folder A wrote a
// new file in. Neither those bytes nor the moves leave A, and the service's
// versions wait, while "Docs" is excluded; once it is included again A's edit
// and new file reach the service's places, with a conflict copy only when
// the service changed the file too. So also when no pass applied the untick
// before the service's moves: the copy's rows are set aside by the pass that
// receives them.
struct HeldEdit {
  bool edited_there;    // the service edits the file too
  bool same_size_here;  // A's rewrite keeps the file's size: only its time tells it changed
  bool applied = true;  // a pass applied the untick before A's edits and the service's moves
};
void PrintTo(const HeldEdit& e, std::ostream* out) {
  *out << (e.edited_there ? "edited there, " : "unchanged there, ") << (e.same_size_here ? "same size here" : "new size here")
       << (e.applied ? "" : ", before any pass");
}

class HeldCopyMovedOutByTheService : public ExcludedStories, public ::testing::WithParamInterface<HeldEdit> {};
INSTANTIATE_TEST_SUITE_P(Edits, HeldCopyMovedOutByTheService,
                         ::testing::Values(HeldEdit{false, false}, HeldEdit{true, false}, HeldEdit{false, true},
                                           HeldEdit{true, true}, HeldEdit{false, false, false},
                                           HeldEdit{true, false, false}),
                         [](const auto& info) {
                           return fmt::format("{}{}{}", info.param.edited_there ? "EditedThereToo" : "UnchangedThere",
                                              info.param.same_size_here ? "SameSizeHere" : "",
                                              info.param.applied ? "" : "BeforeAnyPass");
                         });

TEST_P(HeldCopyMovedOutByTheService, NothingMadeHereLeavesUntilIncludedAgain) {
  const std::string kInSub = "dans le sous-dossier";
  const std::string kSameSizeOnA = "connu de A ici";
  ASSERT_EQ(kSameSizeOnA.size(), kKnown.size());
  const bool edited_there = GetParam().edited_there;
  const std::string edit_here = GetParam().same_size_here ? kSameSizeOnA : kEditedOnA;
  share_then_exclude_docs({{"Docs/sub", kFolder}, {"Docs/sub/s.txt", kInSub}});
  if (GetParam().applied) {
    ASSERT_TRUE(a_.pass().result);
  }
  a_.write("Docs/a.txt", edit_here);
  a_.write("Docs/sub/local.txt", kNewOnA);
  cloud_.move("Docs/a.txt", "");
  cloud_.move("Docs/sub", "");
  if (edited_there) cloud_.edit("a.txt", kEditedOnB);
  quiet();
  expect_idempotent();
  for (const auto& c : {edit_here, kNewOnA}) EXPECT_FALSE(cloud_.received(c)) << c;
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Docs", kFolder}, {"a.txt", edited_there ? kEditedOnB : kKnown}, {"sub", kFolder},
                            {"sub/s.txt", kInSub}},
                       "service", "attendu"),
            "");
  EXPECT_EQ(diff_trees(a_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/a.txt", edit_here}, {"Docs/sub", kFolder},
                            {"Docs/sub/s.txt", kInSub}, {"Docs/sub/local.txt", kNewOnA}},
                       "A", "attendu"),
            "");

  include_again();
  const Tree live = cloud_.tree();
  EXPECT_EQ(live.at("sub/local.txt"), kNewOnA);
  EXPECT_EQ(live.at("sub/s.txt"), kInSub);
  EXPECT_TRUE(file_contents(live).contains(edit_here));
  EXPECT_EQ(file_contents(live).contains(kEditedOnB), edited_there);
  EXPECT_EQ(file_contents(live).size(), edited_there ? 4u : 3u);  // a conflict copy only for two edits
}

// A edits "Docs/a.txt" and unticks "Docs"; before A's pass, B renames
// "Docs" to "Archive": B's pass makes "Archive", moves a.txt into it by id
// and trashes "Docs". A's edit stays in its copy, sent nowhere, while Docs
// is excluded, and reaches a.txt's item at the inclusion.
TEST_F(ExcludedStories, EditHeldWhenTheOtherDeviceRenamesTheFolderBeforeAnyPass) {
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  quiet();
  const std::string a = *cloud_.id_at("Docs/a.txt");
  a_.write("Docs/a.txt", kEditedOnA);
  exclude({*cloud_.id_at("Docs")});
  b_.rename("Docs", "Archive");
  ASSERT_TRUE(b_.pass().result);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_FALSE(a_.quarantine().contains(kEditedOnA));
  ASSERT_TRUE(a_.exists("Docs/a.txt"));
  EXPECT_EQ(a_.read("Docs/a.txt"), kEditedOnA);
  include_again();
  EXPECT_EQ(cloud_.id_at("Archive/a.txt"), a);
  EXPECT_EQ(cloud_.tree().at("Archive/a.txt"), kEditedOnA);
}

// A keeps its copy of the excluded "Docs" and passes again: what the copy's
// set-aside rows recorded, of their size and time, is not read again, as a
// tracked file is not; what was written in the copy since is.
TEST_F(ExcludedStories, AnUnchangedHeldCopyIsNotReadAgain) {
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  a_.mkdir("Docs/sub");
  a_.write("Docs/sub/b.txt", kEditedOnB);
  // Long settled: a file written in the tick its row is recorded is read until proved.
  for (const std::string file : {"Docs/a.txt", "Docs/sub/b.txt"}) {
    fs::last_write_time(a_.path(file), fs::last_write_time(a_.path(file)) - std::chrono::hours(1));
  }
  quiet();
  exclude({*cloud_.id_at("Docs")});
  ASSERT_TRUE(a_.pass().result);  // sets the copy's rows aside
  a_.write("Docs/nouveau.txt", kNewOnA);
  std::set<std::string> read;
  const auto hashed = [&](const sync::SyncProgress& p) {
    if (p.phase == "hash" && p.current) read.insert(*p.current);
  };
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(a_.pass({.cancel_at = std::nullopt, .on_progress = hashed}).result);
    EXPECT_EQ(read, std::set<std::string>{}) << "pass " << pass;  // no tracked file could be the new one
    read.clear();
  }
  EXPECT_FALSE(cloud_.received(kNewOnA));
}

// A excludes "Docs" and writes two files into its copy: "autre.bin", of a
// size no tracked file has, and "pareil.bin", of the size of the tracked
// "Notes/n.txt", which A then moves into the copy too (held with it, its row
// missing here on every pass). A file made in the copy is read only when a
// tracked file missing here has its size, and once per change of its size
// and time: the first full pass reads the two that could be "Notes/n.txt",
// the next ones nothing, until "pareil.bin" changes.
TEST_F(ExcludedStories, AFileMadeInAHeldCopyIsReadOncePerChangeAndOnlyWhenATrackedFileCouldBeIt) {
  const std::string same_size(kKnown.size(), 'p');
  const auto age = [&](const std::string& file, std::chrono::minutes by) {
    fs::last_write_time(a_.path(file), fs::file_time_type::clock::now() - by);
  };
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kEditedOnB);
  a_.mkdir("Notes");
  a_.write("Notes/n.txt", kKnown);
  // Long settled: a file written in the tick its row is recorded is read until proved.
  for (const std::string file : {"Docs/a.txt", "Notes/n.txt"}) age(file, std::chrono::hours(2));
  quiet();
  exclude({*cloud_.id_at("Docs")});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/autre.bin", "de toute autre taille");
  a_.write("Docs/pareil.bin", same_size);
  a_.rename("Notes/n.txt", "Docs/n.txt");
  for (const std::string file : {"Docs/autre.bin", "Docs/pareil.bin"}) age(file, std::chrono::hours(1));
  std::set<std::string> read;
  const auto hashed = [&](const sync::SyncProgress& p) {
    if (p.phase == "hash" && p.current) read.insert(*p.current);
  };
  const auto pass_reads = [&] {
    read.clear();
    EXPECT_TRUE(a_.pass({.cancel_at = std::nullopt, .on_progress = hashed}).result);
    return read;
  };
  EXPECT_EQ(pass_reads(), (std::set<std::string>{"Docs/n.txt", "Docs/pareil.bin"}));
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(pass_reads(), std::set<std::string>{}) << "pass " << pass;
  a_.write("Docs/pareil.bin", std::string(kKnown.size(), 'q'));
  age("Docs/pareil.bin", std::chrono::minutes(30));
  EXPECT_EQ(pass_reads(), std::set<std::string>{"Docs/pareil.bin"});
  EXPECT_EQ(pass_reads(), std::set<std::string>{});
  EXPECT_EQ(cloud_.tree().at("Notes/n.txt"), kKnown);  // held with the copy
  EXPECT_FALSE(cloud_.received(same_size));
}

// The service moves a sub-folder out of A's excluded "Docs" while A wrote a
// file in it: the item waits, held, for the inclusion, received again by
// every pass that runs in full. A pass that nothing else asks for (no page
// item, no local change, no failure to retry) still ends at once.
TEST_F(ExcludedStories, AnItemHeldUntilTheInclusionLetsAQuietPassEndAtOnce) {
  share_then_exclude_docs({{"Docs/sub", kFolder}, {"Docs/sub/s.txt", kKnown}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/sub/local.txt", kNewOnA);
  cloud_.move("Docs/sub", "");
  quiet();
  const auto queued = store::load_pending_remote(a_.store());  // what made every pass run in full
  ASSERT_TRUE(queued);
  ASSERT_FALSE(queued->empty());
  std::vector<std::string> phases;
  const auto seen = [&](const sync::SyncProgress& p) { phases.push_back(p.phase); };
  const PassOutcome quick = a_.pass({.cancel_at = std::nullopt, .on_progress = seen, .full_scan = false});
  ASSERT_TRUE(quick.result);
  EXPECT_EQ(*quick.result, sync::PassReport{});
  EXPECT_TRUE(phases.empty()) << phases.front();  // neither scanned nor planned

  include_again();
  EXPECT_EQ(cloud_.tree().at("sub/local.txt"), kNewOnA);
}

// A excludes "Docs"; the service moves the untouched "Docs/sub" into
// "Projets" and renames "Projets" to "Classeur". The copy goes into the
// tracked "Projets" where it lies here, and the plan's rename carries both:
// put at the service's path first, it would stand where "Projets" is to go.
TEST_F(ExcludedStories, HeldCopyMovedOutIntoAFolderTheServiceRenamesGoesWithIt) {
  a_.mkdir("Projets");
  a_.write("Projets/p.txt", kKnown);
  share_then_exclude_docs({{"Docs/sub", kFolder}, {"Docs/sub/s.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Docs/sub", "Projets");
  cloud_.rename("Projets", "Classeur");
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(a_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/a.txt", kKnown}, {"Classeur", kFolder},
                            {"Classeur/p.txt", kKnown}, {"Classeur/sub", kFolder}, {"Classeur/sub/s.txt", kEditedOnB}},
                       "A", "attendu"),
            "");
  include_again();
  EXPECT_EQ(diff_trees(a_.tree(), cloud_.tree(), "A", "service"), "");
}

// A excludes "Projets/Docs" and writes in its copy; the service trashes
// "Classeur" (with a tracked "Classeur/Docs") or moves its "Docs" away, and
// renames "Projets" to "Classeur". Once the plan renames "Projets", the held
// copy would land on the tracked row "Classeur/Docs", whose own turn would
// take it for its item: it steps aside first, and nothing of it is lost or sent.
class HeldCopyLandingOnATrackedRow : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(ThatRow, HeldCopyLandingOnATrackedRow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MovedAway" : "Trashed"; });

TEST_P(HeldCopyLandingOnATrackedRow, StepsAsideFirst) {
  a_.mkdir("Classeur");
  a_.mkdir("Classeur/Docs");
  a_.write("Classeur/Docs/c.txt", kEditedOnB);
  a_.mkdir("Archive");
  share_then_exclude_inner_folder("Projets/Docs/d.txt");
  a_.write("Projets/Docs/local.txt", kNewOnA);
  if (GetParam()) {
    cloud_.move("Classeur/Docs", "Archive");
    cloud_.rename("Classeur", "Vieux");
  } else {
    cloud_.trash("Classeur");
  }
  cloud_.rename("Projets", "Classeur");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_TRUE(file_contents(a_.tree()).contains(kNewOnA));
  EXPECT_TRUE(file_contents(a_.tree()).contains(kKnown));
  include_again();
  EXPECT_EQ(diff_trees(a_.tree(), cloud_.tree(), "A", "service"), "");
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kNewOnA));
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kKnown));
}

// B excludes "Archive"; the service moves "Photos/Docs" into it while B moves
// a tracked item of its own into "Photos/Docs" and writes a new file there.
// What lands in the held place is held with it: the item is neither moved
// nor trashed on the service, no pass fails, and the move and the new file
// reach the service once "Archive" is included again.
class HeldPlaceStories : public ExcludedStories {
 protected:
  // Both devices share "Archive/a.txt", "Photos/Docs" and "Docs/x"; B
  // excludes "Archive", then the service moves "Photos/Docs" into it.
  void share_then_move_a_place_into_bs_excluded_folder() {
    cloud_.create_folder("Archive");
    cloud_.create_file("Archive/a.txt", kKnown);
    cloud_.create_folder("Photos");
    cloud_.create_folder("Photos/Docs");
    cloud_.create_folder("Docs");
    cloud_.create_file("Docs/x", kEditedOnB);
    quiet();
    exclude_on(b_, {*cloud_.id_at("Archive")});
    ASSERT_TRUE(b_.pass().result);
    cloud_.move("Photos/Docs", "Archive");
  }
};

class MovedHereIntoAHeldPlace : public HeldPlaceStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Item, MovedHereIntoAHeldPlace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Folder" : "File"; });

TEST_P(MovedHereIntoAHeldPlace, HeldWithThePlaceUntilIncludedAgain) {
  const bool folder = GetParam();
  share_then_move_a_place_into_bs_excluded_folder();
  const std::string moved = folder ? "Docs" : "Docs/x";
  const std::string landed = folder ? "Photos/Docs/Docs" : "Photos/Docs/x";
  b_.rename(moved, landed);
  b_.write("Photos/Docs/nouveau.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Docs/x"), kEditedOnB);
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(b_.read(folder ? "Photos/Docs/Docs/x" : "Photos/Docs/x"), kEditedOnB);

  include_again();
  Tree expected{{"Archive", kFolder},          {"Archive/a.txt", kKnown},
                {"Archive/Docs", kFolder},     {"Archive/Docs/nouveau.txt", kNewOnA},
                {"Photos", kFolder}};
  if (folder) {
    expected.insert({{"Archive/Docs/Docs", kFolder}, {"Archive/Docs/Docs/x", kEditedOnB}});
  } else {
    expected.insert({{"Archive/Docs/x", kEditedOnB}, {"Docs", kFolder}});
  }
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
}

// B excludes "Docs/Archive" and moves its tracked "Photos" into that held
// copy, writing a new file there; the service renames "Photos" away and
// "Docs" onto its name. The held row of "Photos" stands for where that folder
// was, not for anything lying there: the rename of "Docs" lands here while the
// exclusion stands (carrying the held copy along), and nothing made in the
// copy goes up. That row steps aside: the service's folder comes down again
// where the service holds it, and what was moved into the copy goes up with
// the inclusion; every content in sight, both devices equal to the service.
TEST_F(ExcludedStories, ServiceRenameOntoThePlaceOfAFolderMovedHereIntoAHeldCopy) {
  cloud_.create_folder("Docs");
  cloud_.create_folder("Docs/Archive");
  cloud_.create_file("Docs/Archive/a.txt", kKnown);
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/b.txt", kEditedOnB);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Docs/Archive")});
  ASSERT_TRUE(b_.pass().result);
  b_.rename("Photos", "Docs/Archive/Photos");
  b_.write("Docs/Archive/Photos/nouveau.txt", kNewOnA);
  cloud_.rename("Photos", "Vieux");
  cloud_.rename("Docs", "Photos");
  quiet();
  expect_idempotent();
  EXPECT_EQ(b_.read("Photos/Archive/Photos/b.txt"), kEditedOnB);
  EXPECT_EQ(b_.read("Photos/Archive/Photos/nouveau.txt"), kNewOnA);
  EXPECT_EQ(b_.read("Vieux/b.txt"), kEditedOnB);
  EXPECT_FALSE(cloud_.received(kNewOnA));

  include_again();
  for (const std::string& content : {kKnown, kEditedOnB, kNewOnA}) {
    EXPECT_TRUE(file_contents(cloud_.tree()).contains(content)) << content;
  }
}

// B writes a new "Docs/x" where the item it moved into the held place lay
// (alone, or with its folder "Docs" made again): the file standing at the
// row's path is the item, so the new bytes go up as its edit at once, while
// the file moved into the held place stays here until "Archive" is included
// again, which sends it as a new item. Nothing is lost either way.
TEST_P(MovedHereIntoAHeldPlace, ANewFileAtItsOldPlaceIsItsEdit) {
  const bool folder = GetParam();
  share_then_move_a_place_into_bs_excluded_folder();
  b_.rename(folder ? "Docs" : "Docs/x", folder ? "Photos/Docs/Docs" : "Photos/Docs/x");
  if (folder) b_.mkdir("Docs");
  b_.write("Docs/x", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Docs/x"), kNewOnA);
  EXPECT_EQ(a_.read("Docs/x"), kNewOnA);
  EXPECT_EQ(b_.read(folder ? "Photos/Docs/Docs/x" : "Photos/Docs/x"), kEditedOnB);

  include_again();
  Tree expected{{"Archive", kFolder}, {"Archive/a.txt", kKnown}, {"Archive/Docs", kFolder},
                {"Photos", kFolder},  {"Docs", kFolder},         {"Docs/x", kNewOnA}};
  expected.insert({folder ? "Archive/Docs/Docs/x" : "Archive/Docs/x", kEditedOnB});
  if (folder) expected.insert({"Archive/Docs/Docs", kFolder});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
}

// B moves its tracked "Docs/x" into the held place and edits it there, and
// writes a new "Docs/x" where it lay. Nothing tells that from a copy made in
// the held place and edited on both sides: the new "Docs/x", made outside,
// goes up as the item's edit, while the bytes written in the held place stay
// here until "Archive" is included again. Then both are on the service.
TEST_F(HeldPlaceStories, FileEditedInTheHeldPlaceWithANewOneAtItsOldPlace) {
  const std::string outside = "écrit sur B hors de la place retenue";
  share_then_move_a_place_into_bs_excluded_folder();
  b_.rename("Docs/x", "Photos/Docs/x");
  ASSERT_TRUE(b_.pass().result);
  b_.write("Docs/x", outside);
  b_.write("Photos/Docs/x", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("Docs/x"), outside);
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_EQ(b_.read("Photos/Docs/x"), kEditedOnA);

  include_again();
  const Tree expected{{"Archive", kFolder},      {"Archive/a.txt", kKnown}, {"Archive/Docs", kFolder},
                      {"Archive/Docs/x", kEditedOnA}, {"Photos", kFolder},  {"Docs", kFolder},
                      {"Docs/x", outside}};
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
}

// B moves its tracked "Docs/x" into the held place, then makes it a folder
// holding it ("Photos/Docs/x/f"). A file moved in is found there by its name
// or by the bytes its row recorded: unchanged, it is held, neither trashed nor
// moved on the service; edited here before the move, nothing tells it from a
// file deleted outside and a new one made inside, so only B's deletion of
// "Docs/x" reaches the service, never the bytes made in the held place.
class FileMovedIntoAHeldPlaceThenRenamedThere : public HeldPlaceStories,
                                                public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Bytes, FileMovedIntoAHeldPlaceThenRenamedThere, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EditedBeforeTheMove" : "AsRecorded"; });

TEST_P(FileMovedIntoAHeldPlaceThenRenamedThere, IsHeldOnlyWhenItsBytesFindIt) {
  const bool edited = GetParam();
  share_then_move_a_place_into_bs_excluded_folder();
  if (edited) b_.write("Docs/x", kEditedOnA);
  b_.rename("Docs/x", "Photos/Docs/y");
  b_.mkdir("Photos/Docs/x");
  b_.rename("Photos/Docs/y", "Photos/Docs/x/f");
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().contains("Docs/x"), !edited);
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  const std::string bytes = edited ? kEditedOnA : kEditedOnB;
  EXPECT_EQ(b_.read("Photos/Docs/x/f"), bytes);

  include_again();
  EXPECT_EQ(cloud_.tree().at("Archive/Docs/x/f"), bytes);
  EXPECT_EQ(diff_trees(a_.tree(), cloud_.tree(), "A", "service"), "");
}

// A excludes "Projets" before ever receiving it, then renames its tracked
// "Photos", empty or holding only a file made here and never sent, to
// "Projets", where the excluded folder's copy would lie: the folder moved into
// the held place is neither trashed nor renamed on the service, and the file
// not sent, until "Projets" is included again; then nothing is lost.
class FolderRenamedOntoAnExcludedFolderNeverReceived : public ExcludedStories,
                                                       public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Content, FolderRenamedOntoAnExcludedFolderNeverReceived, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HoldingAFileMadeHere" : "Empty"; });

TEST_P(FolderRenamedOntoAnExcludedFolderNeverReceived, StaysHeld) {
  const bool made_here = GetParam();
  cloud_.create_folder("Photos");
  quiet();
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/a.txt", kKnown);
  exclude({*cloud_.id_at("Projets")});
  ASSERT_TRUE(a_.pass().result);
  if (made_here) a_.write("Photos/b.txt", kNewOnA);
  a_.rename("Photos", "Projets");
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"Photos", kFolder}, {"Projets", kFolder}, {"Projets/a.txt", kKnown}},
                       "service", "attendu"),
            "");
  include_again();
  EXPECT_EQ(cloud_.tree().at("Projets/a.txt"), kKnown);
  EXPECT_EQ(cloud_.contents().contains(kNewOnA), made_here);
}

// A received "Projets/a.txt" before excluding "Projets", then deletes its
// empty tracked "Photos": the copy holds what its rows recorded, so nothing
// was renamed onto its place, and the deletion reaches the service at once.
TEST_F(ExcludedStories, EmptyFolderDeletedBesideAReceivedExcludedCopyLeavesTheService) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/a.txt", kKnown);
  quiet();
  exclude({*cloud_.id_at("Projets")});
  ASSERT_TRUE(a_.pass().result);
  a_.remove("Photos");
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"Projets", kFolder}, {"Projets/a.txt", kKnown}}, "service", "attendu"),
            "");
}

// A moves the tracked "photo.jpg" into its excluded "Archive" and edits it
// there, then renames the tracked "notes.md" to "photo.jpg": the file at
// "photo.jpg" is no edit of the held item, and the rename into the place it
// left is held with it; nothing reaches the service before the inclusion,
// and nothing is lost after it. With the service's edit of "notes.md", the
// item the pass would bring down again where it lay stays unplaced instead.
class RenamedOntoAFileMovedIntoAHeldCopy : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Notes, RenamedOntoAFileMovedIntoAHeldCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EditedOnTheService" : "Unchanged"; });

TEST_P(RenamedOntoAFileMovedIntoAHeldCopy, WaitsWithItUntilIncludedAgain) {
  const std::string kNotes = "les notes";
  cloud_.create_folder("Archive");
  cloud_.create_file("photo.jpg", kKnown);
  cloud_.create_file("notes.md", kNotes);
  quiet();
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  a_.rename("photo.jpg", "Archive/photo.jpg");
  a_.write("Archive/photo.jpg", kEditedOnA);
  a_.rename("notes.md", "photo.jpg");
  if (GetParam()) cloud_.edit("notes.md", kEditedOnB);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_EQ(cloud_.tree().at("photo.jpg"), kKnown);
  EXPECT_EQ(a_.read("photo.jpg"), kNotes);
  EXPECT_EQ(a_.read("Archive/photo.jpg"), kEditedOnA);

  include_again();
  for (const std::string& c : {kNotes, kEditedOnA}) EXPECT_TRUE(cloud_.contents().contains(c)) << c;
  EXPECT_EQ(cloud_.contents().contains(kEditedOnB), GetParam());
}

// With B's move of "Docs" held in "Photos/Docs", the service trashes
// "Archive" (taking "Photos/Docs" with it), "Photos" and "Docs". What B moved
// there is kept and sent again, instead of failing on every pass under a
// parent the service trashed.
TEST_F(HeldPlaceStories, HeldPlaceTrashedWithWhatWasMovedIntoIt) {
  share_then_move_a_place_into_bs_excluded_folder();
  b_.rename("Docs", "Photos/Docs/Docs");
  ASSERT_TRUE(b_.pass().result);
  cloud_.trash("Archive");
  cloud_.trash("Photos");
  cloud_.trash("Docs");
  quiet();
  expect_idempotent();
  EXPECT_TRUE(everywhere().contains(kEditedOnB));
}

// B moves its empty tracked "Projets" into a held place whose copy lies in
// "Photos": the place the service moved into B's excluded "Archive", or the
// copy of "Archive" itself, which the service moved out to the top. The
// service then trashes "Photos", empty there. B's "Photos" goes, but not what
// it holds back: removed with it, "Projets" read as deleted here and its
// deletion went up, and the held file went into the quarantine.
class FolderTrashedAroundAHeldPlace : public HeldPlaceStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Place, FolderTrashedAroundAHeldPlace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TheExcludedCopy" : "MovedIntoTheExcludedFolder"; });

TEST_P(FolderTrashedAroundAHeldPlace, KeepsWhatIsHeldThere) {
  const bool excluded_copy = GetParam();
  const std::string place = excluded_copy ? "Photos/Archive" : "Photos/Docs";
  cloud_.create_folder("Photos");
  cloud_.create_folder(place);
  cloud_.create_file(place + "/a.txt", kKnown);
  cloud_.create_folder("Projets");
  if (!excluded_copy) cloud_.create_folder("Archive");
  quiet();
  exclude_on(b_, {*cloud_.id_at(excluded_copy ? place : "Archive")});
  ASSERT_TRUE(b_.pass().result);
  cloud_.move(place, excluded_copy ? "" : "Archive");
  b_.rename("Projets", place + "/Projets");
  ASSERT_TRUE(b_.pass().result);
  cloud_.trash("Photos");
  quiet();
  expect_idempotent();
  EXPECT_TRUE(cloud_.tree().contains("Projets"));
  Tree here = b_.tree();
  EXPECT_EQ(here[place + "/a.txt"], kKnown);
  EXPECT_EQ(here[place + "/Projets"], kFolder);

  include_again();
  const std::string inside = excluded_copy ? "Archive" : "Archive/Docs";
  Tree expected{{"Archive", kFolder}, {inside + "/a.txt", kKnown}, {inside + "/Projets", kFolder}, {"Photos", kFolder}};
  if (!excluded_copy) expected.insert({inside, kFolder});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
}

// B moves its tracked "Archive" into its copy of the excluded "Photos" (or,
// the control, leaves it be); the other device then moves "Docs" into
// "Archive", as a new "Archive/Docs" taking "Docs/x" by id (or "Docs/x" moved
// into "Archive" itself, or from "Docs/sub/x"), and trashes the old "Docs".
// Where "Archive" is held, B holds "x" where it lies (its item lies in a held
// place) while its folders go: the file stays, and so does its row, or the
// next pass sent it up as new, and the service held it twice under two ids.
struct FolderMovedByTheOtherDevice {
  bool archive_held;  // B moved "Archive" into its copy of "Photos"
  bool new_folder;    // "x" goes into a new "Archive/Docs", else into "Archive"
  bool nested;        // "x" lies in "Docs/sub", trashed with "Docs"
};

class FolderMovedIntoAHeldPlaceByTheOtherDevice
    : public HeldPlaceStories,
      public ::testing::WithParamInterface<FolderMovedByTheOtherDevice> {};
INSTANTIATE_TEST_SUITE_P(Shapes, FolderMovedIntoAHeldPlaceByTheOtherDevice,
                         ::testing::Values(FolderMovedByTheOtherDevice{true, true, false},
                                           FolderMovedByTheOtherDevice{true, false, false},
                                           FolderMovedByTheOtherDevice{true, false, true},
                                           FolderMovedByTheOtherDevice{false, true, false}),
                         [](const auto& info) {
                           return std::string(info.param.archive_held ? "IntoAHeldPlace" : "Tracked") +
                                  (info.param.new_folder ? "InANewFolder" : "ItselfAlone") +
                                  (info.param.nested ? "FromASubfolder" : "");
                         });

TEST_P(FolderMovedIntoAHeldPlaceByTheOtherDevice, StaysOneItem) {
  const auto [archive_held, new_folder, nested] = GetParam();
  cloud_.create_folder("Photos");
  cloud_.create_folder("Archive");
  cloud_.create_file("Archive/a.txt", kKnown);
  cloud_.create_folder("Docs");
  if (nested) cloud_.create_folder("Docs/sub");
  const std::string x = nested ? "Docs/sub/x" : "Docs/x";
  const std::string x_id = cloud_.create_file(x, kEditedOnB);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  ASSERT_TRUE(b_.pass().result);
  if (archive_held) b_.rename("Archive", "Photos/Archive");
  ASSERT_TRUE(b_.pass().result);
  const std::string folder = new_folder ? "Archive/Docs" : "Archive";
  if (new_folder) cloud_.create_folder(folder);
  cloud_.move(x, folder);
  cloud_.trash("Docs");
  quiet();
  expect_idempotent();
  const auto live = cloud_.live();
  EXPECT_EQ(std::ranges::count_if(live, [](const auto& item) { return item.first.ends_with("/x"); }), 1);
  EXPECT_EQ(cloud_.id_at(folder + "/x"), x_id);

  include_again();
  EXPECT_EQ(cloud_.id_at(folder + "/x"), x_id);
  EXPECT_EQ(std::ranges::count_if(cloud_.live(), [](const auto& item) { return item.first.ends_with("/x"); }), 1);
}

// B excludes "Photos"; the service moves "Archive" into it and renames it
// "Archive", while B moves its own "Archive" into its copy of "Photos": both
// made the same move. Included again, the copy takes the name "Archive" and
// the folder B moved follows it, instead of each waiting for the other.
TEST_F(ExcludedStories, FolderMovedHereIntoTheCopyAsTheServiceMovedItFollowsItAtInclusion) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Archive");
  cloud_.create_file("Archive/x", kKnown);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  ASSERT_TRUE(b_.pass().result);
  cloud_.move("Archive", "Photos");
  cloud_.rename("Photos", "Archive");
  b_.rename("Archive", "Photos/Archive");
  quiet();
  include_again();
  EXPECT_EQ(diff_trees(b_.tree(), Tree{{"Archive", kFolder}, {"Archive/Archive", kFolder}, {"Archive/Archive/x", kKnown}},
                       "B", "attendu"),
            "");
}

// A deletes its "Docs", the service trashes it too and renames "Notes" to
// "Docs", while A's excluded "Archive" holds a folder named "Docs": the row of
// the deleted folder is no item moved into the held copy, so it is forgotten
// and "Notes" takes the name here, instead of waiting on it for good.
TEST_F(ExcludedStories, FolderDeletedOnBothSidesNamedLikeOneInTheExcludedCopyFreesItsName) {
  cloud_.create_folder("Archive");
  cloud_.create_folder("Archive/Docs");
  cloud_.create_file("Archive/Docs/a.txt", kKnown);
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/b.txt", kEditedOnB);
  cloud_.create_folder("Notes");
  cloud_.create_file("Notes/f.txt", kNewOnA);
  quiet();
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  a_.remove("Docs");
  cloud_.trash("Docs");
  cloud_.rename("Notes", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read("Docs/f.txt"), kNewOnA);
  EXPECT_FALSE(a_.exists("Notes"));
  EXPECT_EQ(a_.read("Archive/Docs/a.txt"), kKnown);
}

// A includes "Archive" again, which the service renamed "Docs", and at once
// excludes "Archive/Sub", which it replaced by a file meanwhile: the
// inclusion carries that copy to "Docs/Sub", where it stays held instead of
// going up on every pass against the service's folder of that name.
TEST_F(ExcludedStories, FolderExcludedInsideOneIncludedAgainIsCarriedAndStaysHeld) {
  a_.mkdir("Archive");
  a_.mkdir("Archive/Sub");
  a_.write("Archive/Sub/s.txt", kKnown);
  quiet();
  const std::string sub = *cloud_.id_at("Archive/Sub");
  exclude({*cloud_.id_at("Archive")});
  ASSERT_TRUE(a_.pass().result);
  cloud_.rename("Archive", "Docs");
  a_.remove("Archive/Sub");
  a_.write("Archive/Sub", kNewOnA);
  exclude({sub});
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(a_.read("Docs/Sub"), kNewOnA);

  include_again();
  const std::set<std::string> all = everywhere();
  for (const auto& c : {kKnown, kNewOnA}) EXPECT_TRUE(all.contains(c)) << c;
}

// A includes "Docs" again and at once excludes a folder inside it on the
// service: "Docs/sub", or "Projets", which the service moved into "Docs"
// while A held it where it lies. The service then trashes "Docs" with all it
// holds, and A writes in its copy of the folder excluded now. The
// inclusion's whole listing settles what "Docs" held as the service's
// deletion, but not that copy: what A wrote there waits for its inclusion.
class FolderExcludedInsideOneIncludedAgainThenTrashed : public ExcludedStories,
                                                       public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Shapes, FolderExcludedInsideOneIncludedAgainThenTrashed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MovedInByTheService" : "ItsOwnSubfolder"; });

TEST_P(FolderExcludedInsideOneIncludedAgainThenTrashed, WhatWasWrittenInItWaitsForItsInclusion) {
  const bool moved_in = GetParam();
  const std::string copy = moved_in ? "Projets" : "Docs/sub";
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  a_.mkdir(copy);
  a_.write(copy + "/s.txt", kKnown);
  quiet();
  const std::string inner = *cloud_.id_at(copy);
  exclude({*cloud_.id_at("Docs")});
  if (moved_in) cloud_.move("Projets", "Docs");
  ASSERT_TRUE(a_.pass().result);
  exclude({inner});
  cloud_.trash("Docs");
  a_.write(copy + "/local.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(a_.read(copy + "/local.txt"), kNewOnA);

  include_again();
  EXPECT_TRUE(cloud_.contents().contains(kNewOnA));
}

// The service moves the tracked "Photos" into B's excluded "Archive", B
// writes a file in its copy and moves its "x" there, then the service moves
// "Photos" back out: the copy holds what B made while it was held, so it
// stays held where it lies, and nothing of it reaches the service until
// "Archive" is included again.
TEST_F(ExcludedStories, PlaceMovedBackOutOfTheExcludedFolderStaysHeldWithWhatWasMadeInIt) {
  cloud_.create_folder("Archive");
  cloud_.create_folder("Photos");
  cloud_.create_file("x", kKnown);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Archive")});
  cloud_.move("Photos", "Archive");
  ASSERT_TRUE(b_.pass().result);
  b_.write("Photos/nouveau.txt", kNewOnA);
  b_.rename("x", "Photos/x");
  cloud_.move("Archive/Photos", "");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(diff_trees(cloud_.tree(), Tree{{"Archive", kFolder}, {"Photos", kFolder}, {"x", kKnown}}, "service",
                       "attendu"),
            "");

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Archive", kFolder}, {"Photos", kFolder}, {"Photos/nouveau.txt", kNewOnA},
                            {"Photos/x", kKnown}},
                       "service", "attendu"),
            "");
}

// B holds "Projets" where it lies, the service having moved it into B's
// excluded "Archive"; the service then moves "Projets/b.txt" back out to the
// top, where B has just written a file of that name: other bytes (a
// conflict) or the same (an adoption), in a pass that also runs a local move
// (the service renamed "notes.md"). The item's row lies in the held copy,
// which took no part in the plan: what B does for the item acts where the
// plan met it, at the top. Followed into the copy, the conflict set the held
// file aside there and sent it up into "Archive", and the adoption gave the
// held file the item's row.
class ItemMovedOutOfAHeldPlace : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(AtItsName, ItemMovedOutOfAHeldPlace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ItsOwnBytes" : "OtherBytes"; });

TEST_P(ItemMovedOutOfAHeldPlace, IsMetWhereThePlanMetIt) {
  const bool same_bytes = GetParam();
  cloud_.create_folder("Archive");
  cloud_.create_folder("Projets");
  const std::string b = cloud_.create_file("Projets/b.txt", kKnown);
  cloud_.create_file("notes.md", kEditedOnB);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Archive")});
  cloud_.move("Projets", "Archive");
  ASSERT_TRUE(b_.pass().result);
  cloud_.move("Archive/Projets/b.txt", "");
  const std::string mine = same_bytes ? kKnown : kNewOnA;
  b_.write("b.txt", mine);
  cloud_.rename("notes.md", "lisez-moi.md");
  // What the service holds in "Archive": nothing B made goes there.
  const auto in_archive = [&] {
    Tree tree = cloud_.tree();
    std::erase_if(tree, [](const auto& item) { return !item.first.starts_with("Archive/"); });
    return diff_trees(tree, {{"Archive/Projets", kFolder}}, "service", "attendu");
  };
  const PassOutcome out = b_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  EXPECT_EQ(in_archive(), "");
  const std::vector<store::Entry> rows = b_.tracked();
  EXPECT_TRUE(std::ranges::any_of(rows, [&](const auto& r) { return r.remote_id == b && r.rel_path == "b.txt"; }));

  quiet();
  expect_idempotent();
  EXPECT_EQ(in_archive(), "");
  EXPECT_EQ(cloud_.id_at("b.txt"), b);
  EXPECT_EQ(cloud_.tree()["b.txt"], kKnown);
  EXPECT_TRUE(cloud_.contents().contains(mine));

  include_again();
}

// The service moves the tracked "Photos" into B's excluded "Archive" (or
// into a folder it makes there, of which B has no row), B writes a file in
// its copy, then the service trashes "Photos" (or "Archive", taking "Photos"
// along), whether B saw the move first or not.
// Trashed while held, the copy stays held where it lies: the new file reaches
// the service only once "Archive" is included again, settled then as any
// deletion the service makes: what B made stays and goes up, the file the
// service knew follows the trash.
struct TrashedAfterMovingIn {
  bool excluded_folder;  // the service trashes "Archive" rather than "Photos"
  bool seen_moved;       // B passes between the move and the trash
  bool new_folder;       // "Photos" goes into "Archive/Carton", made on the service
  bool whole_listing;    // B reads the whole listing after the trash ("Autre" included again)
  bool moved_out = false;  // the service first moves "Photos" out into "Dehors", and trashes that
};
class PlaceMovedIntoTheExcludedFolderThenTrashed : public ExcludedStories,
                                                  public ::testing::WithParamInterface<TrashedAfterMovingIn> {};
INSTANTIATE_TEST_SUITE_P(Shapes, PlaceMovedIntoTheExcludedFolderThenTrashed,
                         ::testing::Values(TrashedAfterMovingIn{false, false, false, false},
                                           TrashedAfterMovingIn{false, true, false, false},
                                           TrashedAfterMovingIn{true, false, false, false},
                                           TrashedAfterMovingIn{true, true, false, false},
                                           TrashedAfterMovingIn{true, true, true, false},
                                           TrashedAfterMovingIn{false, true, false, true},
                                           TrashedAfterMovingIn{true, true, false, true},
                                           TrashedAfterMovingIn{false, true, false, false, true}),
                         [](const auto& info) {
                           return fmt::format("{}{}{}{}{}", info.param.excluded_folder ? "TheExcludedFolder" : "ThePlace",
                                              info.param.seen_moved ? "SeenMoved" : "Unseen",
                                              info.param.new_folder ? "IntoANewFolder" : "",
                                              info.param.whole_listing ? "ThenWholeListing" : "",
                                              info.param.moved_out ? "OutWithTheFolderHoldingIt" : "");
                         });

TEST_P(PlaceMovedIntoTheExcludedFolderThenTrashed, WhatWasMadeInItWaitsForTheInclusion) {
  cloud_.create_folder("Archive");
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/p.txt", kKnown);
  if (GetParam().whole_listing) cloud_.create_folder("Autre");
  quiet();
  const std::string archive = *cloud_.id_at("Archive");
  exclude_on(b_, {archive});
  if (GetParam().whole_listing) exclude_on(b_, {archive, *cloud_.id_at("Autre")});
  const std::string into = GetParam().new_folder ? "Archive/Carton" : "Archive";
  if (GetParam().new_folder) cloud_.create_folder(into);
  cloud_.move("Photos", into);
  if (GetParam().seen_moved) {
    ASSERT_TRUE(b_.pass().result);
  }
  b_.write("Photos/nouveau.txt", kNewOnA);
  if (GetParam().moved_out) {
    cloud_.create_folder("Dehors");
    cloud_.move(into + "/Photos", "Dehors");
    cloud_.trash("Dehors");
  } else {
    cloud_.trash(GetParam().excluded_folder ? "Archive" : into + "/Photos");
  }
  if (GetParam().whole_listing) exclude_on(b_, {archive});
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_TRUE(b_.exists("Photos/nouveau.txt"));

  include_again();
  Tree expected{{"Photos", kFolder}, {"Photos/nouveau.txt", kNewOnA}};
  if (!GetParam().excluded_folder) expected.insert({"Archive", kFolder});
  if (GetParam().whole_listing) expected.insert({"Autre", kFolder});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
  EXPECT_TRUE(b_.quarantine().contains(kKnown));
}

// B excludes "Photos"; the service moves the tracked "Docs" into it and
// trashes "Docs/Projets/x" there (B passing between the two or not), or
// trashes it first, then moves "Projets" out of every excluded folder. The
// trashed file's row, under the held copy of "Docs", must stay inside "Photos"
// for later passes: left under "Projets", it read as live wherever "Projets"
// went, and B fetched what is gone on every pass.
enum class TrashedUnder { Unseen, SeenFirst, BeforeTheMoveIn };
std::string trashed_under_name(const ::testing::TestParamInfo<TrashedUnder>& info) {
  static constexpr const char* kNames[] = {"Unseen", "SeenFirst", "TrashedBeforeTheMoveIn"};
  return kNames[static_cast<int>(info.param)];
}
class FileTrashedUnderAPlaceMovedIntoTheExcludedFolder : public ExcludedStories,
                                                         public ::testing::WithParamInterface<TrashedUnder> {};
INSTANTIATE_TEST_SUITE_P(MoveIn, FileTrashedUnderAPlaceMovedIntoTheExcludedFolder,
                         ::testing::Values(TrashedUnder::Unseen, TrashedUnder::SeenFirst,
                                           TrashedUnder::BeforeTheMoveIn),
                         trashed_under_name);

TEST_P(FileTrashedUnderAPlaceMovedIntoTheExcludedFolder, ItsFolderMovedOutLeavesItHeld) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Docs");
  cloud_.create_folder("Docs/Projets");
  cloud_.create_file("Docs/Projets/x", kKnown);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  if (GetParam() == TrashedUnder::BeforeTheMoveIn) {
    cloud_.trash("Docs/Projets/x");
    cloud_.move("Docs", "Photos");
  } else {
    cloud_.move("Docs", "Photos");
    if (GetParam() == TrashedUnder::SeenFirst) {
      ASSERT_TRUE(b_.pass().result);
    }
    cloud_.trash("Photos/Docs/Projets/x");
    ASSERT_TRUE(b_.pass().result);
  }
  cloud_.move("Photos/Docs/Projets", "");
  quiet();
  expect_idempotent();
  const Tree service{{"Photos", kFolder}, {"Photos/Docs", kFolder}, {"Projets", kFolder}};
  EXPECT_EQ(diff_trees(cloud_.tree(), service, "service", "attendu"), "");
  EXPECT_EQ(b_.read("Docs/Projets/x"), kKnown);

  include_again();
  EXPECT_TRUE(b_.quarantine().contains(kKnown));
  EXPECT_FALSE(file_contents(cloud_.tree()).contains(kKnown));
}

// B excludes "Docs"; the service moves "Projets" into it; B renames its held
// "Projets/photo.jpg" to "a.txt"; the service moves the file out to "Docs",
// which holds an "a.txt" already. The held row takes the service's parent
// while its path stays where the copy lies: at inclusion, B's rename must
// carry the file back into "Projets" as well, not rename it inside "Docs",
// which the service refused on every pass.
TEST_F(ExcludedStories, FileRenamedHereWhileTheServiceMovedItOutGoesWhereItLiesAtInclusion) {
  const std::string kPhoto = "la photo";
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/a.txt", kKnown);
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/photo.jpg", kPhoto);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Docs")});
  cloud_.move("Projets", "Docs");
  ASSERT_TRUE(b_.pass().result);
  b_.rename("Projets/photo.jpg", "Projets/a.txt");
  cloud_.move("Docs/Projets/photo.jpg", "Docs");
  ASSERT_TRUE(b_.pass().result);
  const Tree folders{{"Docs", kFolder}, {"Docs/a.txt", kKnown}, {"Docs/Projets", kFolder}};
  Tree expected = folders;
  expected.insert({"Docs/photo.jpg", kPhoto});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");

  include_again();
  expected = folders;
  expected.insert({"Docs/Projets/a.txt", kPhoto});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
}

// The service trashes A's excluded "Docs" (before or after a pass of A set its
// rows aside), then A reads the whole listing (another folder included again)
// after moving the tracked "b.txt" into its copy and writing there. The copy
// stays held, rows and all, until "Docs" is included again: neither sent to
// the quarantine with what was made in it, nor leaving "b.txt" to read as a
// deletion made here.
class TrashedExcludedFolderInAWholeListing : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(RowsSetAside, TrashedExcludedFolderInAWholeListing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "First" : "NotYet"; });

TEST_P(TrashedExcludedFolderInAWholeListing, CopyStaysHeldUntilIncludedAgain) {
  const std::string kMovedIn = "déplacé dans le dossier exclu";
  a_.mkdir("Docs");
  a_.write("Docs/a.txt", kKnown);
  a_.mkdir("Autre");
  a_.write("b.txt", kMovedIn);
  quiet();
  const std::string docs = *cloud_.id_at("Docs"), other = *cloud_.id_at("Autre");
  if (GetParam()) {
    exclude({other, docs});
    ASSERT_TRUE(a_.pass().result);
    cloud_.trash("Docs");
    ASSERT_TRUE(a_.pass().result);
  } else {
    exclude({other});
    ASSERT_TRUE(a_.pass().result);
    cloud_.trash("Docs");
  }
  exclude({docs});  // "Autre" included again: the next pass reads the whole listing
  a_.rename("b.txt", "Docs/b.txt");
  a_.write("Docs/nouveau.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(cloud_.tree(), {{"Autre", kFolder}, {"b.txt", kMovedIn}}, "service", "attendu"), "");
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_TRUE(a_.exists("Docs/b.txt") && a_.exists("Docs/nouveau.txt"));

  include_again();
  EXPECT_TRUE(cloud_.received(kNewOnA));
  EXPECT_TRUE(everywhere().contains(kMovedIn));
}

// What B changed or made while the service trashed something around it, read
// from the change feed or from a whole listing: both settle the trash as the
// service's deletion. What B changed or made stays and goes up, to A too,
// and only what B left untouched follows the trash into its quarantine; what
// B holds back stays where it lies, with the folders around it. Read from a
// whole listing, the folder the service no longer listed went whole into the
// quarantine, what changed in it included, and the pass reported nothing.
enum class MadeOnB {
  NewFileInTrashedFolder,       // B writes "Docs/nouveau.txt"; the service trashes "Docs"
  EditInTrashedFolder,          // B edits "Docs/a.txt"; the service trashes "Docs"
  EditOfTrashedFile,            // B edits "Docs/a.txt"; the service trashes it
  RenameInTrashedFolder,        // B renames "Docs/a.txt" to "Docs/b.txt"; the service trashes "Docs"
  EditBesideCaseTwin,           // B edits "Docs/a.txt"; the service trashes it and makes "Docs/A.txt"
  EditMovedOutThenFolderTrashed,  // B edits "Docs/a.txt"; the service moves it to the top, then trashes "Docs"
  MovedOutThenFolderTrashed,    // B changes nothing; the service moves "Docs/a.txt" to the top, then trashes "Docs"
  MovedIntoHeldCopy,            // B moves "Docs" into its excluded "Photos/Archive"; the service trashes "Photos"
  MadeInHeldCopy,               // B writes "Photos/Archive/nouveau.txt"; the service trashes "Photos"
};

std::string made_on_b_name(MadeOnB made) {
  static constexpr const char* kNames[] = {"NewFileInTrashedFolder",       "EditInTrashedFolder",
                                           "EditOfTrashedFile",            "RenameInTrashedFolder",
                                           "EditBesideCaseTwin",           "EditMovedOutThenFolderTrashed",
                                           "MovedOutThenFolderTrashed",    "MovedIntoHeldCopy",
                                           "MadeInHeldCopy"};
  return kNames[static_cast<int>(made)];
}

class TrashedOnTheServiceWhileChangedHere : public ExcludedStories,
                                            public ::testing::WithParamInterface<std::tuple<MadeOnB, bool>> {};
INSTANTIATE_TEST_SUITE_P(
    Made, TrashedOnTheServiceWhileChangedHere,
    ::testing::Combine(::testing::Values(MadeOnB::NewFileInTrashedFolder, MadeOnB::EditInTrashedFolder,
                                         MadeOnB::EditOfTrashedFile, MadeOnB::RenameInTrashedFolder,
                                         MadeOnB::EditBesideCaseTwin, MadeOnB::EditMovedOutThenFolderTrashed,
                                         MadeOnB::MovedOutThenFolderTrashed, MadeOnB::MovedIntoHeldCopy,
                                         MadeOnB::MadeInHeldCopy),
                       ::testing::Bool()),
    [](const auto& info) {
      return made_on_b_name(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_WholeListing" : "_ChangeFeed");
    });

TEST_P(TrashedOnTheServiceWhileChangedHere, WhatChangedHereStaysAndGoesUp) {
  const auto [made, whole_listing] = GetParam();
  const std::string kNewOnB = "écrit sur B";
  const bool held = made == MadeOnB::MovedIntoHeldCopy || made == MadeOnB::MadeInHeldCopy;
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/a.txt", kKnown);
  if (held) {
    cloud_.create_folder("Photos");
    cloud_.create_folder("Photos/Archive");
    cloud_.create_file("Photos/Archive/x.txt", kEditedOnA);
  }
  quiet();
  if (held) {
    exclude_on(b_, {*cloud_.id_at("Photos/Archive")});
    ASSERT_TRUE(b_.pass().result);
  }
  std::string kept = kEditedOnB;  // what B's change holds, to be found live everywhere
  switch (made) {
    case MadeOnB::NewFileInTrashedFolder:
      b_.write("Docs/nouveau.txt", kNewOnB);
      kept = kNewOnB;
      cloud_.trash("Docs");
      break;
    case MadeOnB::EditInTrashedFolder:
      b_.write("Docs/a.txt", kEditedOnB);
      cloud_.trash("Docs");
      break;
    case MadeOnB::EditOfTrashedFile:
      b_.write("Docs/a.txt", kEditedOnB);
      cloud_.trash("Docs/a.txt");
      break;
    case MadeOnB::RenameInTrashedFolder:
      b_.rename("Docs/a.txt", "Docs/b.txt");
      kept = kKnown;
      cloud_.trash("Docs");
      break;
    case MadeOnB::EditBesideCaseTwin:
      b_.write("Docs/a.txt", kEditedOnB);
      cloud_.trash("Docs/a.txt");
      cloud_.create_file("Docs/A.txt", kEditedOnA);
      break;
    case MadeOnB::EditMovedOutThenFolderTrashed:
    case MadeOnB::MovedOutThenFolderTrashed:
      if (made == MadeOnB::MovedOutThenFolderTrashed) {
        kept = kKnown;  // moved out before its folder goes, not taken along into the quarantine
      } else {
        b_.write("Docs/a.txt", kEditedOnB);
      }
      cloud_.move("Docs/a.txt", "");
      cloud_.trash("Docs");
      break;
    case MadeOnB::MovedIntoHeldCopy:
      b_.rename("Docs", "Photos/Archive/Docs");
      kept = kKnown;
      cloud_.trash("Photos");
      break;
    case MadeOnB::MadeInHeldCopy:
      b_.write("Photos/Archive/nouveau.txt", kNewOnB);
      kept = kNewOnB;
      cloud_.trash("Photos");
      break;
  }
  if (whole_listing) cloud_.service().force_next_feed(drive_service::FeedOverride::FullSnapshot);
  auto read = b_.pass();
  ASSERT_TRUE(read.result) << read.result.error().text();
  if (made == MadeOnB::EditBesideCaseTwin) {
    // B's "a.txt" goes up beside the service's "A.txt": A reports the twins
    // on every pass and never rests, so B alone runs until its upload is done.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.pass().result);
    EXPECT_EQ(cloud_.tree()["Docs/a.txt"], kEditedOnB);
    EXPECT_EQ(b_.read("Docs/a.txt"), kEditedOnB);
    EXPECT_FALSE(b_.quarantine().contains(kEditedOnB));
    return;
  }
  quiet();
  expect_idempotent();
  EXPECT_TRUE(file_contents(b_.tree()).contains(kept));
  EXPECT_FALSE(b_.quarantine().contains(kept));
  if (held) {
    // Held back until the inclusion: the tracked folder moved into the copy
    // stays live where the service holds it, what was made there unsent.
    if (made == MadeOnB::MovedIntoHeldCopy) {
      EXPECT_EQ(cloud_.tree()["Docs/a.txt"], kKnown);
      EXPECT_EQ(b_.read("Photos/Archive/Docs/a.txt"), kKnown);
    } else {
      EXPECT_FALSE(cloud_.received(kNewOnB));
    }
    include_again();
  }
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kept));
  EXPECT_TRUE(file_contents(a_.tree()).contains(kept));
}

// A excludes "Docs"; the service trashes "Docs/S/T" (A sees it while "Docs"
// is excluded), then moves "Docs/S" out to the top. A reads the move in an
// ordinary pass, or first in a whole listing ("Autre" included again), which
// leaves the trashed folder's row as it lies in the held copy. The copy of
// "S" follows the service's move, and the row of "T" it carries out is
// settled as the service's deletion: the untouched folder follows the trash
// instead of going up again, and the device comes to rest.
class TrashedItemCarriedOutOfTheHeldCopy : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Read, TrashedItemCarriedOutOfTheHeldCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InAWholeListing" : "InAnOrdinaryPass"; });

TEST_P(TrashedItemCarriedOutOfTheHeldCopy, FollowsTheServicesTrash) {
  a_.mkdir("Docs");
  a_.mkdir("Docs/S");
  a_.mkdir("Docs/S/T");
  a_.write("Docs/S/x.txt", kKnown);
  a_.mkdir("Autre");
  quiet();
  const std::string docs = *cloud_.id_at("Docs"), other = *cloud_.id_at("Autre");
  exclude(GetParam() ? std::vector{docs, other} : std::vector{docs});
  ASSERT_TRUE(a_.pass().result);
  cloud_.trash("Docs/S/T");
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Docs/S", "");
  if (GetParam()) exclude({docs});  // the next pass reads the whole listing
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(cloud_.tree(), {{"Autre", kFolder}, {"Docs", kFolder}, {"S", kFolder}, {"S/x.txt", kKnown}},
                       "service", "attendu"),
            "");
  EXPECT_TRUE(a_.exists("S/x.txt"));
  EXPECT_FALSE(a_.exists("S/T"));
}

// The service moves A's excluded "Docs" into "Photos" and the "Docs/Docs" it
// holds out to the top, where it takes the name of the excluded copy around
// it here. That copy is a held place: "Docs/Docs" waits inside it, without a
// failed move on every pass, and follows once "Docs" is included again.
TEST_F(ExcludedStories, ItemMovedOutOntoItsOwnExcludedCopyWaitsInsideIt) {
  a_.mkdir("Docs");
  a_.mkdir("Docs/Docs");
  a_.write("Docs/Docs/d.txt", kKnown);
  cloud_.create_folder("Photos");
  quiet();
  exclude({*cloud_.id_at("Docs")});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("Docs", "Photos");
  cloud_.move("Photos/Docs/Docs", "");
  {
    LogCapture capture;
    quiet();
    expect_idempotent();
    for (const LogLine& line : capture.lines()) {
      EXPECT_LT(line.level, LogLevel::Warn) << line.text;
    }
  }
  EXPECT_EQ(a_.read("Docs/Docs/d.txt"), kKnown);

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/d.txt", kKnown}, {"Photos", kFolder}, {"Photos/Docs", kFolder}},
                       "service", "attendu"),
            "");
}

// A excludes "Docs/Projets" and edits a file in it; the service trashes
// that folder, then "Docs" around it, and puts in its place a file named
// "Docs", or a tracked folder it renames "Docs". A's "Docs" goes aside as a
// conflict copy, the held copy inside it still held: the edit reaches the
// service only once "Docs/Projets" is included again.
class HeldCopyInsideAFolderSetAsideAsAConflictCopy : public ExcludedStories,
                                                     public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Shapes, HeldCopyInsideAFolderSetAsideAsAConflictCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByATrackedFolderMovedThere" : "ByANewFile"; });

TEST_P(HeldCopyInsideAFolderSetAsideAsAConflictCopy, StaysHeld) {
  const bool by_tracked_folder = GetParam();
  if (by_tracked_folder) a_.mkdir("Autre");
  share_then_exclude_inner_folder("Docs/Projets/photo.jpg");
  cloud_.trash("Docs/Projets");
  a_.write("Docs/Projets/photo.jpg", kEditedOnA);
  cloud_.trash("Docs");
  if (by_tracked_folder) {
    cloud_.rename("Autre", "Docs");
  } else {
    cloud_.create_file("Docs", kEditedOnB);
  }
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_TRUE(file_contents(a_.tree()).contains(kEditedOnA));

  include_again();
  EXPECT_TRUE(cloud_.contents().contains(kEditedOnA));
}

// A excludes "Docs/Projets" and changes nothing in it; the service moves
// that folder out to the top (or leaves it in "Docs"), trashes "Docs" and
// renames the tracked "Autre" "Docs". A's "Docs" holds nothing made or
// changed here, but it holds a held copy: it goes aside as a conflict copy
// with the copy still held in it, never into the quarantine, where the held
// copy left A while the folder was still excluded.
class UntouchedHeldCopyInAFolderTheServiceReplaced : public ExcludedStories,
                                                     public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Shapes, UntouchedHeldCopyInAFolderTheServiceReplaced, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MovedOutFirst" : "TrashedWithIt"; });

TEST_P(UntouchedHeldCopyInAFolderTheServiceReplaced, NeverGoesToTheQuarantine) {
  const bool moved_out = GetParam();
  a_.mkdir("Autre");
  share_then_exclude_inner_folder("Docs/Projets/photo.jpg");
  const std::string projets = *cloud_.id_at("Docs/Projets");
  if (moved_out) cloud_.move("Docs/Projets", "");
  cloud_.trash("Docs");
  cloud_.rename("Autre", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(a_.quarantine().contains(kKnown));
  EXPECT_TRUE(file_contents(a_.tree()).contains(kKnown));
  if (moved_out) {
    EXPECT_EQ(cloud_.id_at("Projets"), projets);
  }

  include_again();
  EXPECT_EQ(file_contents(cloud_.tree()).contains(kKnown), moved_out);
}

// B holds "Projets/Docs" where it lies, the service having moved it into
// "Photos", which B excludes; the service then renames "Photos" "Archive",
// moves "Projets" into it and (unless the control) gives it the name
// "Projets", and A moves its tracked "Docs" into "Projets/Docs" there. At
// B's inclusion "Docs/a.txt" stays one item with its id, on the service and
// on both devices, and nothing goes up as new.
class TrackedMoveUnderAFolderStillLyingElsewhere : public ExcludedStories,
                                                   public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Shapes, TrackedMoveUnderAFolderStillLyingElsewhere, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RenamedOntoProjets" : "Control"; });

TEST_P(TrackedMoveUnderAFolderStillLyingElsewhere, StaysOneItem) {
  const bool onto_projets = GetParam();
  cloud_.create_folder("Projets");
  cloud_.create_folder("Projets/Docs");
  cloud_.create_file("Projets/Docs/été.txt", kKnown);
  cloud_.create_folder("Photos");
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/a.txt", kEditedOnB);
  quiet();
  const std::string a_txt = *cloud_.id_at("Docs/a.txt");
  cloud_.move("Projets/Docs", "Photos");
  exclude_on(b_, {*cloud_.id_at("Photos")});
  cloud_.rename("Photos", "Archive");
  cloud_.move("Projets", "Archive");
  const std::string top = onto_projets ? "Projets" : "Archive";
  if (onto_projets) cloud_.rename("Archive", top);
  quiet();
  a_.rename("Docs", top + "/Docs/Docs");
  quiet();
  include_again();
  EXPECT_EQ(cloud_.id_at(top + "/Docs/Docs/a.txt"), a_txt);
  const auto live = cloud_.live();
  EXPECT_EQ(std::ranges::count(live, std::string("a.txt"), [](const auto& kv) { return kv.second.name; }), 1);
  EXPECT_TRUE(std::ranges::none_of(live, [](const auto& kv) { return kv.first.find("conflit") != std::string::npos; }));
}

// The service moves "Docs/sub", where A wrote a file while "Docs" is
// excluded, to the top; A then makes a folder "sub" of its own there. The
// service's "sub" waits for the inclusion, and so does A's folder at its
// place, instead of going up against its name on every pass.
TEST_F(ExcludedStories, LocalFolderAtTheServicesPlaceOfAHeldCopyWaits) {
  share_then_exclude_docs({{"Docs/sub", kFolder}, {"Docs/sub/s.txt", kEditedOnB}});
  ASSERT_TRUE(a_.pass().result);
  a_.write("Docs/sub/local.txt", kNewOnA);
  cloud_.move("Docs/sub", "");
  ASSERT_TRUE(a_.pass().result);
  a_.mkdir("sub");
  a_.write("sub/mien.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  for (const auto& c : {kNewOnA, kEditedOnA}) EXPECT_FALSE(cloud_.received(c)) << c;

  include_again();
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const auto& c : {kKnown, kEditedOnB, kNewOnA, kEditedOnA}) EXPECT_TRUE(live.contains(c)) << c;
}

// A holds a file of "Projets" whose folder has no row (as a pass cut short
// between the two leaves it) and excludes "Projets"; the service trashes
// "Photos", where A wrote a file, and gives "Projets" that name. The excluded
// folder is recorded where the service places it, A's "Photos" held as its
// copy; the folder holding the file must not take a tracked row for it there,
// or its turn deletes that folder and the record, and A's "Photos" goes up as
// new against the service's folder on every pass.
TEST_F(ExcludedStories, FolderOfNoRowHoldingAFileOfTheExcludedOneLeavesItsRecord) {
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/été.txt", kKnown);
  quiet();
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/b.txt", kEditedOnB);
  ASSERT_TRUE(a_.pass().result);
  const std::string projets = *cloud_.id_at("Projets");
  ASSERT_TRUE(store::delete_entry(a_.store(), projets));
  a_.write("Photos/b.txt", kNewOnA);
  cloud_.trash("Photos");
  exclude({projets});
  cloud_.rename("Projets", "Photos");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(a_.read("Photos/b.txt"), kNewOnA);
  auto row = store::entry_by_id(a_.store(), projets);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "ignored");

  include_again();
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const auto& c : {kEditedOnB, kNewOnA}) EXPECT_TRUE(live.contains(c)) << c;
}

// A pass sets A's rows aside and is cut short before its commit; the person
// then deletes the held copy and includes the folder again, and the next pass
// is cut short too, once it has forgotten the rows whose copy is gone. Only
// the whole listing can bring the folder back after that.
TEST_F(ExcludedStories, CopyDeletedHereThenIncludedBeforeAnyPassCommitsComesBackDown) {
  share_then_exclude_docs({});
  // Counted from the first checkpoint after it is set: the cut falls at the
  // plan, when the held rows are settled and nothing is committed. A file
  // from the service gives the pass something to do after its plan.
  const auto cut_at_the_plan = [&](const std::string& name) {
    cloud_.create_file(name, kEditedOnB);
    PassOptions cut;
    cut.on_progress = [&](const sync::SyncProgress& p) {
      if (p.phase == "plan") cut.cancel_at = 1;
    };
    EXPECT_FALSE(a_.pass(cut).result) << name;
  };
  cut_at_the_plan("un.txt");
  a_.remove("Docs");
  exclude_on(a_, {});
  cut_at_the_plan("deux.txt");
  include_again();
  EXPECT_EQ(a_.read("Docs/a.txt"), kKnown);
}

// A tracks "photos"; the service's "Photos" is left out here as its twin in
// letter case, while its file comes down into a folder "Photos" of no row.
// Then A excludes either "Photos" itself or "Docs", and the service moves
// "Photos" into the other folder or into "Docs", where it is no twin: A's own
// "Photos" is the copy of a folder the service now holds in an excluded one,
// so what A writes in it stays here until the inclusion.
class LeftOutTwinsCopy : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Excluded, LeftOutTwinsCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TheTwinItself" : "TheFolderItMovesInto"; });

TEST_P(LeftOutTwinsCopy, WhatIsWrittenInItStaysHeldUntilIncludedAgain) {
  const std::string into = GetParam() ? "photos" : "Docs";
  a_.mkdir("photos");
  a_.mkdir("Docs");
  quiet();
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/f.txt", kEditedOnB);
  ASSERT_TRUE(a_.pass().result);
  ASSERT_EQ(a_.read("Photos/f.txt"), kEditedOnB);
  exclude({*cloud_.id_at(GetParam() ? "Photos" : "Docs")});
  cloud_.move("Photos", into);
  a_.write("Photos/local.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(a_.read("Photos/local.txt"), kNewOnA);

  include_again();
  EXPECT_EQ(a_.read(into + "/Photos/local.txt"), kNewOnA);
  EXPECT_EQ(a_.read(into + "/Photos/f.txt"), kEditedOnB);
}

// B tracks "Photos"; the service's "photos" is left out here as its twin in
// letter case, while "photos/Docs" comes down under that name. B excludes
// "Archive", the service moves "photos/Docs" into it, and B moves its tracked
// "Projets" into its copy there. Under the left-out name, what lies here
// untracked is held, but the held copy still finds what was moved into it:
// "Projets" read as deleted here, and its deletion went up. Included again,
// the move made here reaches the service.
TEST_F(ExcludedStories, HeldCopyUnderALeftOutTwinFindsWhatWasMovedIntoIt) {
  cloud_.create_folder("Photos");
  cloud_.create_folder("Archive");
  cloud_.create_file("Archive/a.txt", kKnown);
  cloud_.create_folder("Projets");
  quiet();
  cloud_.create_folder("photos");
  cloud_.create_folder("photos/Docs");
  ASSERT_TRUE(b_.pass().result);
  ASSERT_TRUE(b_.exists("photos/Docs"));
  exclude_on(b_, {*cloud_.id_at("Archive")});
  ASSERT_TRUE(b_.pass().result);
  cloud_.move("photos/Docs", "Archive");
  b_.rename("Projets", "photos/Docs/Projets");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.pass().result);
  EXPECT_TRUE(cloud_.tree().contains("Projets"));
  EXPECT_TRUE(b_.exists("photos/Docs/Projets"));

  exclude_on(b_, {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.pass().result);
  EXPECT_EQ(cloud_.tree().count("Projets"), 0u);
  EXPECT_TRUE(cloud_.tree().contains("Archive/Docs/Projets"));
  EXPECT_TRUE(b_.exists("Archive/Docs/Projets"));
}

// B excludes "Photos" and moves its tracked "Docs" into it; the service moves
// "Photos/notes.md" out into "Docs". The held copy of notes.md waits where it
// lies: following it into "Docs" would make that folder again where its row
// lies, beside the one held in "Photos", and the file would rejoin the base
// there one pass late. Nothing of the move made here reaches the service
// until "Photos" is included again, and then nothing is lost or doubled.
TEST_F(ExcludedStories, CopyMovedOutIntoAFolderMovedHereIntoAHeldPlaceWaits) {
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/d.txt", kKnown);
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/notes.md", kEditedOnB);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  ASSERT_TRUE(b_.pass().result);
  b_.rename("Docs", "Photos/Docs");
  cloud_.move("Photos/notes.md", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_EQ(diff_trees(b_.tree(),
                       Tree{{"Photos", kFolder}, {"Photos/notes.md", kEditedOnB}, {"Photos/Docs", kFolder},
                            {"Photos/Docs/d.txt", kKnown}},
                       "B", "attendu"),
            "");
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Photos", kFolder}, {"Docs", kFolder}, {"Docs/d.txt", kKnown},
                            {"Docs/notes.md", kEditedOnB}},
                       "service", "attendu"),
            "");

  include_again();
  const Tree live = cloud_.tree();
  EXPECT_EQ(file_contents(live), (std::set<std::string>{kKnown, kEditedOnB}));
  EXPECT_EQ(std::ranges::count_if(live, [](const auto& e) { return e.second != kFolder; }), 2);  // nothing doubled
}

// B moves "Docs" into its excluded "Photos" (or replaces it by a file while a
// folder of its name appears in "Photos": nothing tells that from a move),
// then the service moves the tracked "Projets" into "Docs". Here "Docs" lies
// in a held place, so "Projets" cannot follow: it waits where it lies, held
// with what is made in it, instead of failing on every pass to move under the
// file "Docs"; nothing made here reaches the service until the inclusion.
class TrackedFolderMovedIntoAPlaceMovedHereIntoAHeldCopy : public ExcludedStories,
                                                          public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Docs, TrackedFolderMovedIntoAPlaceMovedHereIntoAHeldCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReplacedByAFile" : "MovedIn"; });

TEST_P(TrackedFolderMovedIntoAPlaceMovedHereIntoAHeldCopy, WaitsWhereItLies) {
  const bool replaced = GetParam();
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/d.txt", kKnown);
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/p.txt", kEditedOnB);
  cloud_.create_folder("Photos");
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  ASSERT_TRUE(b_.pass().result);
  if (replaced) {
    b_.remove("Docs");
    b_.write("Docs", kEditedOnA);
    b_.mkdir("Photos/Docs");
  } else {
    b_.rename("Docs", "Photos/Docs");
  }
  b_.write("Projets/nouveau.txt", kNewOnA);
  cloud_.move("Projets", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_EQ(cloud_.tree().at("Docs/Projets/p.txt"), kEditedOnB);

  include_again();
  // Replaced by a file here, "Docs/d.txt" was deleted here: that deletion,
  // held with the place, goes up now, and the file with it.
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const auto& content : {kEditedOnB, kNewOnA, replaced ? kEditedOnA : kKnown}) {
    EXPECT_TRUE(live.contains(content)) << content;
  }
  EXPECT_TRUE(cloud_.contents().contains(kKnown));
}

// That file held where the excluded folder lies, A includes the folder again:
// nothing is doubled.
TEST_F(ExcludedStories, ExcludedFolderWhereAHeldFileLandsWithItsMovedFolder) {
  land_a_held_file_where_the_excluded_folder_lies();
  include_again();
  EXPECT_EQ(file_contents(cloud_.tree()), (std::set<std::string>{kKnown, kEditedOnB}));
}

// Then the service moves that file out: once it has left, the excluded
// folder is recorded at its place, and a folder A makes there is its copy,
// held. The passes that could not record it did not forget it, or what A
// made there would go up against its name on every pass.
TEST_F(ExcludedStories, ExcludedFolderIsRecordedOnceAHeldFileLandedAtItsPlaceLeaves) {
  land_a_held_file_where_the_excluded_folder_lies();
  cloud_.move("Docs/Projets/x/x", "");
  quiet();
  a_.mkdir("Docs/Projets/x");
  a_.write("Docs/Projets/x/ici.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));

  include_again();
  EXPECT_EQ(diff_trees(cloud_.tree(),
                       Tree{{"Docs", kFolder}, {"Docs/d.txt", kKnown}, {"Docs/Projets", kFolder},
                            {"Docs/Projets/x", kFolder}, {"Docs/Projets/x/ici.txt", kNewOnA}, {"x", kEditedOnB}},
                       "service", "attendu"),
            "");
}

// B makes a folder "Photos" as the service does, and excludes the service's
// one, into which the service moves B's tracked "Docs": "Docs" lands there by
// its own item's move, which the plan holds back, not carried by a folder.
// The excluded folder is recorded at B's "Photos", its copy, which stays here.
TEST_F(ExcludedStories, ExcludedFolderWhereATrackedFolderIsMovedInIsRecordedAtItsCopy) {
  cloud_.create_folder("Docs");
  cloud_.create_file("Docs/d.txt", kKnown);
  quiet();
  b_.mkdir("Photos");
  b_.write("Photos/mien.txt", kNewOnA);
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/notes.md", kEditedOnB);
  cloud_.move("Docs", "Photos");
  exclude_on(b_, {*cloud_.id_at("Photos")});
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
}

// A excludes "Docs" and writes a file and a folder in its copy; the service
// then leaves "Docs" alone, renames it, moves it into "Archive", trashes it,
// or moves A's tracked "Notes/n.txt" into it or into "Docs/Reçu", a folder it
// makes there after the exclusion, and A edits that held file; then A
// resynchronises (the settings' resync, the safety banner's restore). The
// passes after the reset send nothing made in the copy, nor the held
// "Notes/n.txt" or its edit: forgotten with the rest, the copy's rows no
// longer said where it lay, and the first pass sent it up as a new folder (a
// trashed item brought back), or the edit as a new item beside its own (its
// row, under a folder with no row here, went too). The same when A resets
// before any pass has applied the exclusion (paused, or every pass failing
// early): only the service's changes to "Docs" itself are in that table, a
// move into it that no pass saw being no held item yet. Included again, both
// devices come to rest equal to the service, with what A made there.
enum class ServiceChange { None, Rename, Move, Trash, MoveInto, MoveIntoNew };

struct ResetShape {
  ServiceChange change;
  bool applied;  // whether a pass applied the exclusion before the reset
};

std::string reset_shape_name(const ResetShape& s) {
  static constexpr const char* kName[] = {"None", "Rename", "Move", "Trash", "MoveInto", "MoveIntoNew"};
  return fmt::format("{}{}", kName[static_cast<int>(s.change)], s.applied ? "" : "BeforeAnyPassAppliedIt");
}
void PrintTo(const ResetShape& s, std::ostream* out) { *out << reset_shape_name(s); }

class ResetWhileExcluded : public ExcludedStories, public ::testing::WithParamInterface<ResetShape> {};
INSTANTIATE_TEST_SUITE_P(
    Change, ResetWhileExcluded,
    ::testing::Values(ResetShape{ServiceChange::None, true}, ResetShape{ServiceChange::Rename, true},
                      ResetShape{ServiceChange::Move, true}, ResetShape{ServiceChange::Trash, true},
                      ResetShape{ServiceChange::MoveInto, true}, ResetShape{ServiceChange::MoveIntoNew, true},
                      ResetShape{ServiceChange::None, false}, ResetShape{ServiceChange::Rename, false},
                      ResetShape{ServiceChange::Move, false}, ResetShape{ServiceChange::Trash, false}),
    [](const auto& info) { return reset_shape_name(info.param); });

TEST_P(ResetWhileExcluded, NothingMadeInTheCopyLeaves) {
  const std::string kHeldEdit = "modifié sur A, retenu dans Docs";
  const ServiceChange change = GetParam().change;
  const bool moved_in = change == ServiceChange::MoveInto || change == ServiceChange::MoveIntoNew;
  cloud_.create_folder("Archive");
  cloud_.create_folder("Notes");
  cloud_.create_file("Notes/n.txt", kEditedOnB);
  share_then_exclude_docs({});
  if (GetParam().applied) {
    ASSERT_TRUE(a_.pass().result);
  }
  a_.write("Docs/local.txt", kNewOnA);
  a_.mkdir("Docs/Neu");
  a_.write("Docs/Neu/n.txt", kEditedOnA);
  switch (change) {
    case ServiceChange::None: break;
    case ServiceChange::Rename: cloud_.rename("Docs", "Dossiers"); break;
    case ServiceChange::Move: cloud_.move("Docs", "Archive"); break;
    case ServiceChange::Trash: cloud_.trash("Docs"); break;
    case ServiceChange::MoveInto: cloud_.move("Notes/n.txt", "Docs"); break;
    case ServiceChange::MoveIntoNew:
      cloud_.create_folder("Docs/Reçu");
      cloud_.move("Notes/n.txt", "Docs/Reçu");
      break;
  }
  if (GetParam().applied) {
    quiet();
  } else {
    ASSERT_EQ(run_until_quiet({&b_}), "");
  }
  if (moved_in) a_.write("Notes/n.txt", kHeldEdit);
  ASSERT_TRUE(store::reset_context_store(a_.store(), store::HeldCopies::Keep));
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_FALSE(cloud_.received(kEditedOnA));
  EXPECT_FALSE(cloud_.received(kHeldEdit));
  const Tree service = cloud_.tree();
  EXPECT_FALSE(service.contains("Docs/local.txt"));
  EXPECT_FALSE(service.contains("Docs/Neu"));
  EXPECT_EQ(service.contains("Notes/n.txt"), !moved_in);
  EXPECT_EQ(a_.read("Docs/local.txt"), kNewOnA);
  EXPECT_EQ(a_.read("Docs/Neu/n.txt"), kEditedOnA);
  EXPECT_EQ(a_.read("Docs/a.txt"), kKnown);

  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kNewOnA));
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kEditedOnA));
  EXPECT_EQ(file_contents(cloud_.tree()).contains(kHeldEdit), moved_in);
}

// A excludes "F/E" and writes a file in its copy; the service trashes "F",
// which holds it, and lists either everything it trashed or, as a service
// may (nothing under a trashed folder has a path), "F"'s own record alone.
// Either way "E"'s copy stays held with what was made in it: with "F" listed
// alone, its rows went with "F"'s, and the next pass sent "F/E" and the new
// file up, the stale exclusion then naming a trashed item. Included again,
// the devices come to rest equal to the service.
class TrashedAroundAnExcludedFolder : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Listing, TrashedAroundAnExcludedFolder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FolderAlone" : "Everything"; });

TEST_P(TrashedAroundAnExcludedFolder, ItsCopyStaysHeld) {
  cloud_.create_folder("F");
  cloud_.create_folder("F/E");
  cloud_.create_file("F/E/a.txt", kKnown);
  cloud_.create_file("F/x.txt", kEditedOnB);
  quiet();
  exclude({*cloud_.id_at("F/E")});
  ASSERT_TRUE(a_.pass().result);
  a_.write("F/E/local.txt", kNewOnA);
  cloud_.service().list_trashed_folders_alone(GetParam());
  cloud_.trash("F");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_FALSE(cloud_.tree().contains("F/E"));
  EXPECT_EQ(a_.read("F/E/local.txt"), kNewOnA);
  EXPECT_EQ(a_.read("F/E/a.txt"), kKnown);

  include_again();
  EXPECT_TRUE(cloud_.received(kNewOnA));
}

// B renames its tracked "P/b.txt" to "P/sub/f" while the service holds an "f"
// in "P", the folder it leaves (source); or moves its tracked "Q/f" to "P/g"
// while "Q/g" stays, the service holding an "f" in "P", where it goes
// (destination): the new name is taken where the item is and its own where
// it goes, so it travels under a temporary name. What holds that name is a
// folder B tracks (the control), or one B holds back: a folder B excludes,
// or the case twin of a folder B tracks, left out. The service refuses the
// name whatever this device sees of it: checked against the view the
// exclusion narrowed, the rename (or the move) was sent into the folder
// where the excluded one holds the name, and refused on every pass. The
// item keeps its id, and both devices come to rest.
enum class NameHolder { Tracked, Excluded, Twin };

struct HeldNameShape {
  NameHolder holder;
  bool in_destination;
};

std::string held_name_shape(const HeldNameShape& s) {
  static constexpr const char* kHolder[] = {"Tracked", "Excluded", "Twin"};
  return fmt::format("{}In{}", kHolder[static_cast<int>(s.holder)], s.in_destination ? "Destination" : "Source");
}
void PrintTo(const HeldNameShape& s, std::ostream* out) { *out << held_name_shape(s); }

class NameHeldBack : public ExcludedStories, public ::testing::WithParamInterface<HeldNameShape> {
 protected:
  // Passes on both devices until a round plans nothing and reports nothing
  // but the twin's collision, on each device, when there is one.
  void rest() {
    sync::PassReport expected;
    expected.errors = GetParam().holder == NameHolder::Twin ? 1 : 0;
    for (int round = 0; round < 8; ++round) {
      bool quiet = true;
      for (Device* d : {&b_, &a_}) {
        const auto out = d->pass();
        ASSERT_TRUE(out.result) << d->name() << ": " << out.result.error().text();
        quiet = quiet && *out.result == expected && out.planned == 0u;
      }
      if (quiet) return;
    }
    FAIL() << "pas de repos";
  }
};

INSTANTIATE_TEST_SUITE_P(
    Holder, NameHeldBack,
    ::testing::Values(HeldNameShape{NameHolder::Tracked, false}, HeldNameShape{NameHolder::Excluded, false},
                      HeldNameShape{NameHolder::Twin, false}, HeldNameShape{NameHolder::Tracked, true},
                      HeldNameShape{NameHolder::Excluded, true}, HeldNameShape{NameHolder::Twin, true}),
    [](const auto& info) { return held_name_shape(info.param); });

TEST_P(NameHeldBack, TheItemMovesUnderItsNewNameAndKeepsItsId) {
  cloud_.create_folder("P");
  cloud_.create_folder("P/sub");
  cloud_.create_folder("Q");
  const std::string moved = GetParam().in_destination ? cloud_.create_file("Q/f", kEditedOnB)
                                                      : cloud_.create_file("P/b.txt", kKnown);
  cloud_.create_file("Q/g", kEditedOnA);
  if (GetParam().holder == NameHolder::Twin) {
    cloud_.create_folder("P/F");
    quiet();
  }
  cloud_.create_folder("P/f");
  if (GetParam().holder != NameHolder::Twin) quiet();
  if (GetParam().holder == NameHolder::Excluded) {
    exclude_on(b_, {*cloud_.id_at("P/f")});
    ASSERT_TRUE(b_.pass().result);
  }
  ASSERT_NO_FATAL_FAILURE(rest());
  const std::string to = GetParam().in_destination ? "P/g" : "P/sub/f";
  b_.rename(GetParam().in_destination ? "Q/f" : "P/b.txt", to);
  ASSERT_NO_FATAL_FAILURE(rest());
  EXPECT_EQ(cloud_.id_at(to), moved);
  EXPECT_TRUE(cloud_.id_at("Q/g").has_value());
  EXPECT_TRUE(cloud_.id_at("P/f").has_value());
  for (const auto& [path, content] : cloud_.tree()) EXPECT_EQ(path.find("déplacement"), std::string::npos) << path;
  EXPECT_EQ(a_.read(to), b_.read(to));
}

// A renames, moves or deletes here a folder "e" (or, for the held copy
// itself, that copy) while the service holds in "e" something A holds back:
// the copy of an excluded folder held below the top level, an excluded
// folder the service moved into "e" (its copy lying outside it here), a
// left-out twin, a name A cannot hold; or nothing (the control). No trash
// takes what is held back: renamed or moved here, "e" carries it to its new
// place by id and only the emptied folder goes; deleted here, "e" stands
// with it and what A tracked in it goes item by item. A held copy moved here
// stays held where it lies: nothing in it goes up, and the service keeps the
// excluded folder where it holds it. The pass after rests, and the inclusion
// brings both devices level with the service, nothing lost.
enum class AroundHeld { CopyBelowTheTop, TheHeldCopyItself, MovedInByTheService, LeftOutTwin, RefusedName, Nothing };
enum class HereChange { Rename, Move, Delete };

std::string around_held_name(AroundHeld held, HereChange change) {
  static constexpr const char* kHeld[] = {"CopyBelowTheTop", "TheHeldCopyItself", "MovedInByTheService",
                                          "LeftOutTwin",     "RefusedName",       "Nothing"};
  static constexpr const char* kChange[] = {"Renamed", "Moved", "Deleted"};
  return std::string(kChange[static_cast<int>(change)]) + kHeld[static_cast<int>(held)];
}

class ChangedAroundAHeldPlace : public ExcludedStories,
                                public ::testing::WithParamInterface<std::tuple<AroundHeld, HereChange>> {
 protected:
  // Passes on both devices until a round plans nothing, then one more round
  // that plans nothing either (a left-out twin counts as an error on every pass).
  void settle() {
    for (int round = 0; round < 12; ++round) {
      bool planned = false;
      for (Device* d : {&a_, &b_}) {
        const auto out = d->pass();
        ASSERT_TRUE(out.result) << d->name() << ": " << out.result.error().text();
        planned = planned || out.planned.value_or(1) != 0u;
      }
      if (!planned) return;
    }
    FAIL() << "pas de repos";
  }
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, ChangedAroundAHeldPlace,
    ::testing::Combine(::testing::Values(AroundHeld::CopyBelowTheTop, AroundHeld::TheHeldCopyItself,
                                         AroundHeld::MovedInByTheService, AroundHeld::LeftOutTwin,
                                         AroundHeld::RefusedName, AroundHeld::Nothing),
                       ::testing::Values(HereChange::Rename, HereChange::Move, HereChange::Delete)),
    [](const auto& info) { return around_held_name(std::get<0>(info.param), std::get<1>(info.param)); });

TEST_P(ChangedAroundAHeldPlace, NothingHeldBackIsTrashedOrSent) {
  const auto [held, change] = GetParam();
  const std::string kFromB = "écrit sur B dans le dossier exclu";
  const std::string kTwin = "le jumeau laissé de côté";
  const std::string kRefused = "un nom intenable ici";
  a_.mkdir("e");
  a_.write("e/f.txt", kKnown);
  a_.mkdir("Autre");
  const bool copy_itself = held == AroundHeld::TheHeldCopyItself;
  const std::string garde = held == AroundHeld::CopyBelowTheTop ? "e/garde" : "garde";
  const bool excluded = held == AroundHeld::CopyBelowTheTop || copy_itself || held == AroundHeld::MovedInByTheService;
  if (excluded) {
    a_.mkdir(garde);
    a_.write(garde + "/g.txt", kEditedOnB);
  }
  quiet();
  std::string twin_left;  // the twin A and B leave out: the greater id
  if (held == AroundHeld::LeftOutTwin) {
    const std::string upper = cloud_.create_file("e/Note.txt", kTwin), lower = cloud_.create_file("e/note.txt", kTwin);
    twin_left = upper < lower ? "e/note.txt" : "e/Note.txt";
  }
  if (held == AroundHeld::RefusedName) cloud_.create_file("e/ligne\nrefusée.txt", kRefused);
  std::optional<std::string> garde_id;
  if (excluded) {
    garde_id = cloud_.id_at(garde);
    exclude({*garde_id});
    ASSERT_TRUE(a_.pass().result);
    a_.write(garde + "/local.txt", kNewOnA);
  }
  std::string garde_on_service = garde;  // where the service holds it before the change here
  if (held == AroundHeld::MovedInByTheService) {
    cloud_.move("garde", "e");
    garde_on_service = "e/garde";
  }
  settle();
  if (excluded) b_.write(garde_on_service + "/de-b.txt", kFromB);
  settle();
  const std::string e_id = *cloud_.id_at("e");
  const std::string f_id = *cloud_.id_at("e/f.txt");

  const std::string changed = copy_itself ? "garde" : "e";
  const std::string renamed = copy_itself ? "garde ici" : "Archive2";
  const std::string to = change == HereChange::Rename ? renamed : change == HereChange::Move ? "Autre/" + changed : "";
  if (change == HereChange::Delete) {
    a_.remove(changed);
  } else {
    a_.rename(changed, to);
  }
  const PassOutcome sent = a_.pass();
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  // The one trash of the emptied folder, in the same pass as the moves.
  const bool carried = held == AroundHeld::CopyBelowTheTop || held == AroundHeld::MovedInByTheService;
  if (held == AroundHeld::Nothing || (carried && change != HereChange::Delete)) {
    EXPECT_EQ(sent.result->deleted, 1u) << describe(*sent.result);
  }
  settle();

  EXPECT_FALSE(cloud_.received(kNewOnA));
  const Tree service = cloud_.tree();
  const std::set<std::string> live = file_contents(service);
  // Where "e" holds its files on the service now.
  const std::string e_now = copy_itself || change == HereChange::Delete ? "e" : to;
  // What the service holds in "e" under a name A holds back without a row
  // (a left-out twin, a refused name) keeps "e" standing there.
  const bool stands = copy_itself || (held != AroundHeld::Nothing && (change == HereChange::Delete || !carried));
  ASSERT_EQ(service.contains("e"), stands);
  if (stands) {
    EXPECT_EQ(cloud_.id_at("e"), e_id);
  }
  if (change == HereChange::Delete && !copy_itself) {
    EXPECT_FALSE(service.contains("e/f.txt"));
  } else {
    EXPECT_EQ(cloud_.id_at(e_now + "/f.txt"), f_id);
  }
  if (excluded) {
    // The excluded folder: live under its own id, where the service held it, carried with "e".
    const std::string place = copy_itself || garde_on_service == "garde" ? "garde" : e_now + "/garde";
    EXPECT_EQ(cloud_.id_at(place), garde_id) << place;
    EXPECT_TRUE(live.contains(kFromB));
    EXPECT_TRUE(live.contains(kEditedOnB));
    // A's copy stays where A put it, held, with what A made in it.
    const std::string copy = copy_itself ? to : held == AroundHeld::CopyBelowTheTop ? e_now + "/garde" : "garde";
    if (change != HereChange::Delete) {
      EXPECT_EQ(a_.read(copy + "/local.txt"), kNewOnA) << copy;
    }
  }
  if (held == AroundHeld::LeftOutTwin) {
    EXPECT_TRUE(cloud_.id_at(twin_left)) << twin_left;
  }
  if (held == AroundHeld::RefusedName) {
    EXPECT_TRUE(live.contains(kRefused));
  }
  Tree b_can_hold = service;
  std::erase_if(b_can_hold, [](const auto& item) { return item.first.contains('\n'); });
  EXPECT_EQ(diff_trees(b_.tree(), b_can_hold, "B", "service"), "");

  if (!excluded) return;
  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kFromB));
  if (change != HereChange::Delete) {
    EXPECT_TRUE(file_contents(cloud_.tree()).contains(kNewOnA));
  }
}

// A renames its tracked folder "e", which holds on the service a folder A
// excludes, "e/garde", and something A never received, put there since A's
// last look: a file the service moved out of "e/garde", or one it made (the
// control: nothing); the new name is free on the service, or names a folder
// the service made there. With nothing unreceived, "e/garde" and "e/f.txt"
// go to the new place by id and the emptied "e" goes. Else "e" stands there
// with that item and comes back here, its download failing in that pass or
// not, and "e/garde" stays in it: "e" is not renamed on the service, and a
// change made around a held place never moves it (carried into the new
// place, it went where nobody moved it on the service, into another
// device's folder when the name was taken). Trashed once emptied of what A
// carries, "e" took the item into the service's trash, where a failed
// download left its bytes alone, on no device.
enum class PutInE { Nothing, MovedOutOfTheExcludedFolder, MadeByTheService };
struct UnreceivedInE {
  PutInE put;
  bool download_fails;
  bool name_taken;
};

std::string unreceived_name(const UnreceivedInE& u) {
  static constexpr const char* kPut[] = {"Nothing", "MovedOutOfTheExcludedFolder", "MadeByTheService"};
  return std::string(kPut[static_cast<int>(u.put)]) + (u.download_fails ? "DownloadFails" : "") +
         (u.name_taken ? "NameTaken" : "");
}

class RenamedHereAroundAHeldPlace : public ExcludedStories, public ::testing::WithParamInterface<UnreceivedInE> {};
INSTANTIATE_TEST_SUITE_P(Shapes, RenamedHereAroundAHeldPlace,
                         ::testing::Values(UnreceivedInE{PutInE::Nothing, false, false},
                                           UnreceivedInE{PutInE::MovedOutOfTheExcludedFolder, false, false},
                                           UnreceivedInE{PutInE::MovedOutOfTheExcludedFolder, true, false},
                                           UnreceivedInE{PutInE::MadeByTheService, false, false},
                                           UnreceivedInE{PutInE::MadeByTheService, true, false},
                                           UnreceivedInE{PutInE::Nothing, false, true},
                                           UnreceivedInE{PutInE::MadeByTheService, false, true}),
                         [](const auto& info) { return unreceived_name(info.param); });

TEST_P(RenamedHereAroundAHeldPlace, WhatItNeverReceivedStaysLive) {
  const auto [put, download_fails, name_taken] = GetParam();
  const std::string kFromService = "fait par le service";
  a_.mkdir("e");
  a_.write("e/f.txt", kKnown);
  a_.mkdir("e/garde");
  a_.write("e/garde/g.txt", kEditedOnB);
  quiet();
  const std::string garde_id = *cloud_.id_at("e/garde");
  const std::string f_id = *cloud_.id_at("e/f.txt");
  exclude({garde_id});
  ASSERT_TRUE(a_.pass().result);
  std::optional<std::pair<std::string, std::string>> item;  // path, id
  if (put == PutInE::MovedOutOfTheExcludedFolder) {
    cloud_.move("e/garde/g.txt", "e");
    item = {"e/g.txt", *cloud_.id_at("e/g.txt")};
  } else if (put == PutInE::MadeByTheService) {
    item = {"e/n.txt", cloud_.create_file("e/n.txt", kFromService)};
  }
  if (name_taken) cloud_.create_folder("Archive2");
  const std::string content = put == PutInE::MadeByTheService ? kFromService : kEditedOnB;
  a_.rename("e", "Archive2");
  if (download_fails) {
    cloud_.service().inject(
        drive_service::Fault::status_reply("GET", "/api/v1/drive/files/" + item->second + "/stream/", 500, {}, 100));
  }
  const PassOutcome sent = a_.pass();
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  const std::string garde_lies = item ? "e/garde" : "Archive2/garde";
  EXPECT_EQ(cloud_.id_at(garde_lies), garde_id);
  EXPECT_EQ(cloud_.id_at("Archive2/f.txt"), f_id);
  if (item) {
    ASSERT_TRUE(cloud_.tree().contains(item->first)) << "dans la corbeille";
    EXPECT_EQ(cloud_.id_at(item->first), item->second);
  } else {
    EXPECT_FALSE(cloud_.tree().contains("e"));
  }
  cloud_.service().clear_faults();
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(cloud_.id_at(garde_lies), garde_id);
  if (item) {
    EXPECT_EQ(cloud_.id_at(item->first), item->second);
    EXPECT_EQ(a_.read(item->first), content);
  }
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");

  // Ticked again, the folder comes back here where the service holds it.
  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(content));
  EXPECT_EQ(cloud_.id_at(garde_lies), garde_id);
}

// A deletes its tracked folder "e", into which the service moved a folder A
// excludes, and makes a folder "Neuf" beside it holding one of the two files
// of "e" (copied, keeping its time), or look-alikes of both (the same names
// and sizes, other bytes). "Neuf" is not "e" moved here: that one holds each
// of its files with its content. "e" stands on the service with the excluded
// folder in it, its files trashed item by item, and "Neuf" goes up as new
// without it; carried into "Neuf", the excluded folder went where nobody
// moved it, on the service and on B.
enum class LikeTheDeleted { OneOfItsFiles, LookAlikesOfBoth };

class TrackedFolderDeletedBesideOneLikeIt : public ExcludedStories,
                                            public ::testing::WithParamInterface<LikeTheDeleted> {};
INSTANTIATE_TEST_SUITE_P(Shapes, TrackedFolderDeletedBesideOneLikeIt,
                         ::testing::Values(LikeTheDeleted::OneOfItsFiles, LikeTheDeleted::LookAlikesOfBoth),
                         [](const auto& info) {
                           return info.param == LikeTheDeleted::OneOfItsFiles ? "OneOfItsFiles" : "LookAlikesOfBoth";
                         });

TEST_P(TrackedFolderDeletedBesideOneLikeIt, TheExcludedFolderStaysInIt) {
  const std::string kHeld = "dans le dossier exclu";
  a_.mkdir("e");
  a_.write("e/f.txt", kKnown);
  a_.write("e/h.txt", kEditedOnB);
  a_.mkdir("garde");
  a_.write("garde/g.txt", kHeld);
  quiet();
  const std::string e_id = *cloud_.id_at("e");
  const std::string garde_id = *cloud_.id_at("garde");
  exclude({garde_id});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("garde", "e");
  quiet();

  a_.mkdir("Neuf");
  if (GetParam() == LikeTheDeleted::OneOfItsFiles) {
    a_.write("Neuf/f.txt", kKnown);
    fs::last_write_time(a_.path("Neuf/f.txt"), fs::last_write_time(a_.path("e/f.txt")));
  } else {
    for (const auto& [name, content] : {std::pair{"f.txt", kKnown}, std::pair{"h.txt", kEditedOnB}}) {
      a_.write(std::string("Neuf/") + name, std::string(content.size(), '*'));
    }
  }
  a_.remove("e");
  quiet();
  expect_idempotent();
  const Tree service = cloud_.tree();
  EXPECT_FALSE(service.contains("Neuf/garde"));
  ASSERT_TRUE(service.contains("e/garde"));
  EXPECT_EQ(cloud_.id_at("e"), e_id);
  EXPECT_EQ(cloud_.id_at("e/garde"), garde_id);
  EXPECT_FALSE(service.contains("e/h.txt"));
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
  EXPECT_EQ(a_.read("garde/g.txt"), kHeld);

  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kHeld));
}

// A moves its folder "e" into "Autre" here while the service moves "Autre"
// into "e": "e" now lies here inside the folder the service holds inside it.
// The service holds in "e" a folder A excludes: moved in by the service (its
// copy lying outside "e" here), or held below the top level (its copy
// carried along here to "Autre/e/garde"). Carrying "garde" to "e"'s new
// place here would put it, on the service, inside "e" itself, under
// "Autre": the trash of the emptied "e" took it along, with what B wrote in
// it. "e" stands instead with what it holds back; what A tracks in it keeps
// its id, and the inclusion loses nothing.
class FolderMovedIntoOneTheServiceMovedIntoIt : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Held, FolderMovedIntoOneTheServiceMovedIntoIt, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CopyBelowTheTop" : "MovedInByTheService"; });

TEST_P(FolderMovedIntoOneTheServiceMovedIntoIt, KeepsWhatItHoldsBackLive) {
  const bool below = GetParam();
  const std::string kFromB = "écrit sur B dans le dossier exclu";
  a_.mkdir("e");
  a_.write("e/f.txt", kKnown);
  a_.mkdir("Autre");
  const std::string garde = below ? "e/garde" : "garde";
  a_.mkdir(garde);
  a_.write(garde + "/g.txt", kEditedOnB);
  quiet();
  const std::string garde_id = *cloud_.id_at(garde);
  const std::string f_id = *cloud_.id_at("e/f.txt");
  exclude({garde_id});
  ASSERT_TRUE(a_.pass().result);
  a_.write(garde + "/local.txt", kNewOnA);
  if (!below) cloud_.move("garde", "e");
  quiet();
  b_.write("e/garde/de-b.txt", kFromB);
  quiet();

  cloud_.move("Autre", "e");
  a_.rename("e", "Autre/e");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  quiet();
  expect_idempotent();
  ASSERT_TRUE(cloud_.tree().contains("e/garde"));
  EXPECT_EQ(cloud_.id_at("e/garde"), garde_id);
  const std::set<std::string> live = file_contents(cloud_.tree());
  EXPECT_TRUE(live.contains(kFromB));
  EXPECT_TRUE(live.contains(kEditedOnB));
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(cloud_.id_at("e/Autre/e/f.txt"), f_id);

  include_again();
  const std::set<std::string> after = file_contents(cloud_.tree());
  for (const std::string& c : {kFromB, kEditedOnB, kNewOnA, kKnown}) EXPECT_TRUE(after.contains(c)) << c;
}

// A moves "Projets" into "Docs" here as the service does, while the service
// also moves "Projets/e" out to "Docs/e" and A's excluded "garde" into it.
// The plan's move of "Projets"'s row carries the row of "e", still lying in
// it here, to "Docs/Projets/e": the folder found there holding "e"'s files
// is "e" itself, carried by its parent, not renamed. Carrying "garde" there
// moved it, on the service, into "e" again, and the trash of "e" took it
// along with what B wrote in it. "e" stands instead with what it holds
// back, and the inclusion loses nothing.
TEST_F(ExcludedStories, FolderCarriedByItsParentsMoveHereIsNotRenamedWhereItsRowLands) {
  const std::string kFromB = "écrit sur B dans le dossier exclu";
  a_.mkdir("Docs");
  a_.mkdir("Projets");
  a_.mkdir("Projets/e");
  a_.write("Projets/e/f.txt", kKnown);
  a_.mkdir("garde");
  a_.write("garde/g.txt", kEditedOnB);
  quiet();
  const std::string garde_id = *cloud_.id_at("garde");
  exclude({garde_id});
  ASSERT_TRUE(a_.pass().result);
  a_.write("garde/local.txt", kNewOnA);
  b_.write("garde/de-b.txt", kFromB);
  quiet();

  cloud_.move("Projets", "Docs");
  cloud_.move("Docs/Projets/e", "Docs");
  cloud_.move("garde", "Docs/e");
  a_.rename("Projets", "Docs/Projets");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  quiet();
  expect_idempotent();
  ASSERT_TRUE(cloud_.tree().contains("Docs/e/garde"));
  EXPECT_EQ(cloud_.id_at("Docs/e/garde"), garde_id);
  const std::set<std::string> live = file_contents(cloud_.tree());
  for (const std::string& c : {kFromB, kEditedOnB, kKnown}) EXPECT_TRUE(live.contains(c)) << c;
  EXPECT_FALSE(cloud_.received(kNewOnA));

  include_again();
  const std::set<std::string> after = file_contents(cloud_.tree());
  for (const std::string& c : {kFromB, kEditedOnB, kNewOnA, kKnown}) EXPECT_TRUE(after.contains(c)) << c;
}

// The held-copy stories run on the file system as the system answers, on one
// that keeps no birth time but an inode generation, and on one that keeps
// neither: a held copy renamed or moved here sends nothing on any of them.
const auto kEveryFolderStamps =
    ::testing::Values(FolderStamps::AsTheSystem, FolderStamps::GenerationOnly, FolderStamps::Neither);

std::string stamps_suffix(FolderStamps stamps) {
  return stamps == FolderStamps::AsTheSystem ? "" : stamps == FolderStamps::GenerationOnly ? "WithoutBirthTime" : "WithNeitherStamp";
}

// A renames or moves here the copy of its excluded "garde" after changing
// every file its rows recorded in it, or a copy that recorded none (every
// file in it made while excluded), or before any pass applied the exclusion
// (its one file edited): nothing in it is as recorded, yet it is
// the same folder, and it stays held where it lies; the service keeps
// "garde" under its id, and the inclusion brings what A made in it up. The
// control: A deletes its copy and makes a new folder elsewhere holding a
// file of the copy's name (its inode may be the copy's, freed): it is new,
// and goes up at once; only where the file system keeps neither stamp and
// gave it the copy's inode number is it held as the copy, until the
// inclusion (holding back wins over sending).
enum class CopyHolds { EveryRecordedFileEdited, NothingRecorded, MovedBeforeAnyPass };
enum class CopyChange { Renamed, Moved, DeletedThenMadeAnew };

std::string held_copy_moved_name(CopyHolds holds, CopyChange change) {
  static constexpr const char* kHolds[] = {"EveryRecordedFileEdited", "NothingRecorded", "MovedBeforeAnyPass"};
  static constexpr const char* kChange[] = {"Renamed", "Moved", "DeletedThenMadeAnew"};
  return std::string(kChange[static_cast<int>(change)]) + kHolds[static_cast<int>(holds)];
}

class HeldCopyMovedHere : public ExcludedStories,
                          public ::testing::WithParamInterface<std::tuple<CopyHolds, CopyChange, FolderStamps>> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeldCopyMovedHere,
    ::testing::Combine(::testing::Values(CopyHolds::EveryRecordedFileEdited, CopyHolds::NothingRecorded,
                                         CopyHolds::MovedBeforeAnyPass),
                       ::testing::Values(CopyChange::Renamed, CopyChange::Moved, CopyChange::DeletedThenMadeAnew),
                       kEveryFolderStamps),
    [](const auto& info) {
      return held_copy_moved_name(std::get<0>(info.param), std::get<1>(info.param)) +
             stamps_suffix(std::get<2>(info.param));
    });

TEST_P(HeldCopyMovedHere, StaysHeldWhateverItHolds) {
  const auto [holds, change, stamps] = GetParam();
  a_.keep_folder_stamps(stamps);
  const bool recorded = holds != CopyHolds::NothingRecorded;
  a_.mkdir("garde");
  a_.mkdir("Autre");
  if (recorded) a_.write("garde/g.txt", kKnown);
  quiet();
  const std::string garde = *cloud_.id_at("garde");
  exclude({garde});
  const bool applied = holds != CopyHolds::MovedBeforeAnyPass;
  if (applied) {
    ASSERT_TRUE(a_.pass().result);
  }
  const std::string made = recorded ? "g.txt" : "local.txt";
  const std::string bytes = recorded ? kEditedOnA : kNewOnA;
  a_.write("garde/" + made, bytes);
  if (applied) {
    ASSERT_TRUE(a_.pass().result);
  }
  const std::string to = change == CopyChange::Renamed ? "garde ici" : change == CopyChange::Moved ? "Autre/garde" : "Neuf";
  bool took_the_copys_number = false;
  if (change == CopyChange::DeletedThenMadeAnew) {
    struct stat copy {}, made_anew {};
    ASSERT_EQ(::stat(a_.path("garde").c_str(), &copy), 0);
    a_.remove("garde");
    a_.mkdir(to);
    a_.write(to + "/" + made, bytes);
    ASSERT_EQ(::stat(a_.path(to).c_str(), &made_anew), 0);
    took_the_copys_number = copy.st_ino == made_anew.st_ino && copy.st_dev == made_anew.st_dev;
  } else {
    a_.rename("garde", to);
  }
  quiet();
  expect_idempotent();
  EXPECT_EQ(a_.read(to + "/" + made), bytes);
  if (change == CopyChange::DeletedThenMadeAnew && !(took_the_copys_number && stamps == FolderStamps::Neither)) {
    EXPECT_TRUE(cloud_.received(bytes));
    EXPECT_TRUE(cloud_.id_at(to + "/" + made).has_value());
    return;
  }
  EXPECT_FALSE(cloud_.received(bytes));
  EXPECT_EQ(cloud_.id_at("garde"), garde);
  EXPECT_FALSE(cloud_.tree().contains(to));
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");

  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(bytes));
}

// A deletes the copy of its excluded "garde" (recording "g.txt"), and the
// next folder made on A's file system takes the copy's freed inode number:
// "X000", which the service brings and the engine makes, or "Projet", which
// A makes, holding a file named as the copy's, or only new names. Where the
// file system keeps a stamp, the number alone says nothing: X000 syncs,
// Projet goes up at once. Where it keeps neither, that number is all that is
// known of the copy: a tracked folder is still never taken for it (moved
// aside, its rows stayed synced at a path that no longer held it, and its
// edits went nowhere), and a folder of no row is held until the inclusion,
// then goes up as its own folder (renamed to the copy's name, its files went
// onto the service's "garde": a file of a recorded name became that file's
// new version). The service's "garde" comes back down as it holds it.
enum class MadeBy { TheEngine, ThePerson };

class FolderTakingAHeldCopysNumber
    : public ExcludedStories,
      public ::testing::WithParamInterface<std::tuple<MadeBy, bool, FolderStamps>> {
 protected:
  // The inode number A's file system answers for the folder at `path`.
  std::uint64_t folder_number(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(a_.file_calls().fstatat(AT_FDCWD, a_.path(path).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
    return st.st_ino;
  }
  static std::string content_at(const Tree& tree, const std::string& path) {
    const auto it = tree.find(path);
    return it == tree.end() ? "<absent>" : it->second;
  }
};

INSTANTIATE_TEST_SUITE_P(Shapes, FolderTakingAHeldCopysNumber,
                         ::testing::Combine(::testing::Values(MadeBy::TheEngine, MadeBy::ThePerson), ::testing::Bool(),
                                            kEveryFolderStamps),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == MadeBy::TheEngine ? "MadeByTheEngine"
                                                                                           : "MadeByThePerson") +
                                  (std::get<1>(info.param) ? "HoldingARecordedName" : "HoldingOnlyNewNames") +
                                  stamps_suffix(std::get<2>(info.param));
                         });

TEST_P(FolderTakingAHeldCopysNumber, IsNeverTakenForTheCopyNorMergedOntoIt) {
  const auto [made_by, recorded_name, stamps] = GetParam();
  a_.keep_folder_stamps(stamps);
  a_.reuse_folder_numbers(true);
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  quiet();
  const std::string garde = *cloud_.id_at("garde");
  exclude({garde});
  ASSERT_TRUE(a_.pass().result);
  const std::uint64_t copys_number = folder_number("garde");
  a_.remove("garde");
  const std::string folder = made_by == MadeBy::TheEngine ? "X000" : "Projet";
  const std::string file = folder + (recorded_name ? "/g.txt" : "/x.txt");
  const std::string bytes = made_by == MadeBy::TheEngine ? kEditedOnB : kNewOnA;
  if (made_by == MadeBy::TheEngine) {
    cloud_.create_folder(folder);
    cloud_.create_file(file, bytes);
  } else {
    a_.mkdir(folder);
    a_.write(file, bytes);
  }
  quiet();
  ASSERT_EQ(folder_number(folder), copys_number);
  expect_idempotent();
  EXPECT_EQ(a_.read(file), bytes);
  EXPECT_EQ(content_at(cloud_.tree(), "garde/g.txt"), kKnown);
  if (made_by == MadeBy::TheEngine) {
    // X000 syncs both ways while garde is unticked.
    cloud_.edit(file, kEditedOnA);
    quiet();
    EXPECT_EQ(a_.read(file), kEditedOnA);
    a_.write(file, kNewOnA);
    quiet();
    EXPECT_EQ(content_at(cloud_.tree(), file), kNewOnA);
  } else if (stamps == FolderStamps::Neither) {
    EXPECT_FALSE(cloud_.received(bytes));  // held with the copy, as it may be the copy
  } else {
    EXPECT_EQ(content_at(cloud_.tree(), file), bytes);
  }

  include_again();
  const Tree after = cloud_.tree();
  EXPECT_EQ(content_at(after, "garde/g.txt"), kKnown);
  EXPECT_EQ(content_at(after, file), made_by == MadeBy::TheEngine ? kNewOnA : bytes);
  if (!recorded_name) {
    EXPECT_EQ(content_at(after, "garde/x.txt"), "<absent>");
  }
  EXPECT_EQ(cloud_.id_at("garde"), garde);
}

// A excludes "garde" and "autre"; what identifies autre's copy no longer
// reads (a damaged value), then A edits garde's only recorded file and
// renames its copy. Only autre's identity is lost: garde's copy is still the
// folder last seen at its place, and stays held with the edit. Read as one
// value, a fault in any entry lost them all, and the edit went up.
TEST_F(ExcludedStories, AHeldCopysIdentityThatNoLongerReadsLosesOnlyItself) {
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  a_.mkdir("autre");
  quiet();
  const std::string garde = *cloud_.id_at("garde"), autre = *cloud_.id_at("autre");
  exclude({garde, autre});
  ASSERT_TRUE(a_.pass().result);
  ASSERT_TRUE(a_.store().with_connection([&](store::Connection& conn) {
    return store::execute_batch(conn, "UPDATE entries SET held_copy_identity = '{\"dev\":' WHERE remote_id = '" +
                                          autre + "'");
  }));
  a_.write("garde/g.txt", kEditedOnA);
  a_.rename("garde", "garde ici");
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.tree().contains("garde ici"));
  expect_held_until_included(kEditedOnA, garde, "garde");
}

// A moves the copy of its excluded "garde" into "Autre" and writes in it,
// then makes a new folder at the name "garde" and writes in that one (the
// service had moved "garde" into "Loin": nothing holds that name back
// there). The folder standing at the copy's place is not the one last seen
// there: the copy is looked for, found where it went and stays held, with
// what was written in it; the new folder is new, and goes up.
TEST_F(ExcludedStories, HeldCopyMovedAwayThenAFolderMadeAtItsName) {
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  a_.mkdir("Autre");
  a_.mkdir("Loin");
  quiet();
  const std::string garde = *cloud_.id_at("garde");
  exclude({garde});
  ASSERT_TRUE(a_.pass().result);
  cloud_.move("garde", "Loin");
  ASSERT_TRUE(a_.pass().result);
  a_.rename("garde", "Autre/garde");
  a_.write("Autre/garde/local.txt", kNewOnA);
  a_.mkdir("garde");
  a_.write("garde/neuf.txt", kEditedOnA);
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.tree().at("garde/neuf.txt"), kEditedOnA);
  EXPECT_EQ(a_.read("Autre/garde/local.txt"), kNewOnA);
  expect_held_until_included(kNewOnA, garde, "Loin/garde");
  EXPECT_EQ(cloud_.id_at("Loin/garde"), garde);
}

// A moves its tracked folder "Docs" away (into "Autre", or into the copy of
// its excluded "garde"), writes in the copy, then renames the copy to
// "Docs", before or after a pass applied the exclusion. The folder standing
// at Docs's row is the copy, the one last seen at garde's place, not Docs:
// it steps aside under a temporary name and stays held, and Docs is found
// where it went (its file moved on the service by id, or held with the copy).
// So too with the copy's recorded file edited first: where no stamp is kept,
// nothing in it is as recorded, and the place holding nothing of Docs's own
// is what says it is the copy (read as Docs, what was made in it went up).
enum class DocsGoes { IntoAnotherFolder, IntoTheCopy };

class HeldCopyRenamedOntoATrackedFoldersPlace
    : public ExcludedStories,
      public ::testing::WithParamInterface<std::tuple<DocsGoes, bool, bool, FolderStamps>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, HeldCopyRenamedOntoATrackedFoldersPlace,
                         ::testing::Combine(::testing::Values(DocsGoes::IntoAnotherFolder, DocsGoes::IntoTheCopy),
                                            ::testing::Bool(), ::testing::Bool(), kEveryFolderStamps),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == DocsGoes::IntoTheCopy ? "IntoTheCopy"
                                                                                              : "IntoAnotherFolder") +
                                  (std::get<1>(info.param) ? "Applied" : "BeforeAnyPass") +
                                  (std::get<2>(info.param) ? "ItsRecordedFileEdited" : "") +
                                  stamps_suffix(std::get<3>(info.param));
                         });

TEST_P(HeldCopyRenamedOntoATrackedFoldersPlace, StaysHeldAndDocsIsFoundWhereItWent) {
  const auto [goes, applied, recorded_edited, stamps] = GetParam();
  a_.keep_folder_stamps(stamps);
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  a_.mkdir("Docs");
  a_.write("Docs/d.txt", kEditedOnB);
  a_.mkdir("Autre");
  quiet();
  const std::string garde = *cloud_.id_at("garde"), docs = *cloud_.id_at("Docs"), d = *cloud_.id_at("Docs/d.txt");
  exclude({garde});
  if (applied) {
    ASSERT_TRUE(a_.pass().result);
  }
  const std::string docs_to = goes == DocsGoes::IntoTheCopy ? "garde/Docs" : "Autre/Docs";
  a_.rename("Docs", docs_to);
  a_.write("garde/local.txt", kNewOnA);
  if (recorded_edited) a_.write("garde/g.txt", kEditedOnA);
  a_.rename("garde", "Docs");
  quiet();
  expect_idempotent();
  if (goes == DocsGoes::IntoTheCopy) {
    EXPECT_EQ(cloud_.id_at("Docs"), docs);
    EXPECT_EQ(cloud_.id_at("Docs/d.txt"), d);
  } else {
    EXPECT_EQ(cloud_.id_at("Autre/Docs/d.txt"), d);
  }
  expect_held_until_included(kNewOnA, garde, "garde");
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kEditedOnB));
}

// The service renames A's tracked folder "Photos" to "Docs" while A renames
// the copy of its excluded "garde" to "Docs" and writes "p.txt" in it, the
// name of a file of Photos, which A also edits in place, or not. The copy
// found at "Docs" stands where Photos is to go: it steps aside and stays
// held, Photos comes to "Docs" with its own file, A's edit of it goes up,
// and nothing of the copy does.
class HeldCopyRenamedWhereTheServiceRenamesATrackedFolder : public ExcludedStories,
                                                            public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Shapes, HeldCopyRenamedWhereTheServiceRenamesATrackedFolder, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ItsFileEditedHere" : "NothingEdited"); });

TEST_P(HeldCopyRenamedWhereTheServiceRenamesATrackedFolder, TheCopyStepsAsideAndNothingOfItGoesUp) {
  const bool edited = GetParam();
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  a_.mkdir("Photos");
  a_.write("Photos/p.txt", kEditedOnB);
  quiet();
  const std::string garde = *cloud_.id_at("garde"), photos = *cloud_.id_at("Photos");
  exclude({garde});
  ASSERT_TRUE(a_.pass().result);
  a_.rename("garde", "Docs");
  a_.write("Docs/p.txt", kNewOnA);
  if (edited) a_.write("Photos/p.txt", kEditedOnA);
  cloud_.rename("Photos", "Docs");
  quiet();
  expect_idempotent();
  EXPECT_EQ(cloud_.id_at("Docs"), photos);
  EXPECT_EQ(cloud_.tree().at("Docs/p.txt"), edited ? kEditedOnA : kEditedOnB);
  expect_held_until_included(kNewOnA, garde, "garde");
}

// A's state is reset (nothing held then: every row goes), and A unticks
// "garde" before any pass: with no row, which folder is its copy is not
// known at the untick. The pass that records the folder at its copy
// remembers it then, even when it is cancelled at its next checkpoint,
// before its scan ends: A renames the copy afterwards and writes in it, and
// the copy stays held.
TEST_F(ExcludedStories, CopyOfAFolderUntickedWithNoRowIsFoundOnceRecorded) {
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  quiet();
  const std::string garde = *cloud_.id_at("garde");
  ASSERT_TRUE(store::reset_context_store(a_.store(), store::HeldCopies::Keep));
  exclude({garde});
  for (std::uint64_t n = 1; n < 20; ++n) {  // the first checkpoint after the folder is recorded
    PassOptions cancelled;
    cancelled.cancel_at = n;
    (void)a_.pass(cancelled);
    const auto row = store::entry_by_id(a_.store(), garde);
    ASSERT_TRUE(row);
    if (*row) break;
  }
  a_.rename("garde", "garde ici");
  a_.write("garde ici/local.txt", kNewOnA);
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.tree().contains("garde ici"));
  expect_held_until_included(kNewOnA, garde, "garde");
}

// A's copy of its excluded "garde", which A moved "n.txt" into, lands where
// another folder's place is here: renamed onto the place of the tracked
// "Docs", which A moved into it first (a pass between, or in one go), or
// renamed away to "garde ici" with a new folder made at its old place (before
// a pass applied the exclusion, or after). The copy is the folder last seen at
// its place, whatever row stands where it lies now and whatever stands where
// it lay: it stays held with what was moved into it (stepping aside under a
// temporary name when it lies on a tracked row's place). Taken for the tracked
// "Docs", or the new "garde" taken for it, its files went up and "n.txt"
// moved on the service. The service keeps "garde", "Docs" and "n.txt" under
// their ids where they were, and the inclusion brings all of it up.
enum class CopyLands { OntoAFolderMovedIntoIt, OntoAFolderMovedIntoItInOneGo, AwayThenANewFolderAtItsPlace,
                       AwayBeforeAPassThenANewFolderAtItsPlace };

std::string copy_lands_name(CopyLands lands) {
  static constexpr const char* kNames[] = {"OntoAFolderMovedIntoIt", "OntoAFolderMovedIntoItInOneGo",
                                           "AwayThenANewFolderAtItsPlace", "AwayBeforeAPassThenANewFolderAtItsPlace"};
  return kNames[static_cast<int>(lands)];
}

class HeldCopyLandsOnAnotherPlace : public ExcludedStories,
                                    public ::testing::WithParamInterface<std::tuple<CopyLands, FolderStamps>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, HeldCopyLandsOnAnotherPlace,
                         ::testing::Combine(::testing::Values(CopyLands::OntoAFolderMovedIntoIt,
                                                              CopyLands::OntoAFolderMovedIntoItInOneGo,
                                                              CopyLands::AwayThenANewFolderAtItsPlace,
                                                              CopyLands::AwayBeforeAPassThenANewFolderAtItsPlace),
                                            kEveryFolderStamps),
                         [](const auto& info) {
                           return copy_lands_name(std::get<0>(info.param)) + stamps_suffix(std::get<1>(info.param));
                         });

TEST_P(HeldCopyLandsOnAnotherPlace, StaysHeldWithWhatWasMovedIntoIt) {
  const auto [lands, stamps] = GetParam();
  a_.keep_folder_stamps(stamps);
  const bool onto = lands == CopyLands::OntoAFolderMovedIntoIt || lands == CopyLands::OntoAFolderMovedIntoItInOneGo;
  const std::string kDocs = "dans Docs", kNotes = "notes";
  a_.mkdir("garde");
  a_.write("garde/g.txt", kKnown);
  a_.mkdir("Docs");
  a_.write("Docs/d.txt", kDocs);
  a_.write("n.txt", kNotes);
  quiet();
  const std::string garde = *cloud_.id_at("garde"), docs = *cloud_.id_at("Docs"), notes = *cloud_.id_at("n.txt");
  exclude({garde});
  if (lands != CopyLands::AwayBeforeAPassThenANewFolderAtItsPlace) {
    ASSERT_TRUE(a_.pass().result);
  }
  a_.rename("n.txt", "garde/n.txt");
  std::string copy = "garde ici";
  if (onto) {
    a_.rename("Docs", "garde/Docs");
    if (lands == CopyLands::OntoAFolderMovedIntoIt) {
      ASSERT_TRUE(a_.pass().result);
    }
    copy = "Docs";
  }
  a_.rename("garde", copy);
  a_.write(copy + "/local.txt", kNewOnA);
  if (!onto) {
    a_.mkdir("garde");
    a_.write("garde/neuf.txt", kEditedOnA);
  }
  quiet();
  expect_idempotent();
  EXPECT_FALSE(cloud_.received(kNewOnA));
  EXPECT_EQ(cloud_.id_at("garde"), garde);
  EXPECT_EQ(cloud_.id_at("Docs"), docs);
  EXPECT_EQ(cloud_.id_at("n.txt"), notes);
  EXPECT_EQ(cloud_.tree().at("Docs/d.txt"), kDocs);
  EXPECT_TRUE(file_contents(a_.tree()).contains(kNotes));  // where the copy lies (aside, when it took a row's place)
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");

  include_again();
  const auto contents = file_contents(cloud_.tree());
  for (const std::string& bytes : {kKnown, kDocs, kNotes, kNewOnA}) EXPECT_TRUE(contents.contains(bytes)) << bytes;
  if (!onto) {
    EXPECT_TRUE(contents.contains(kEditedOnA));
  }
}

// A renames here, in one go, the copy of its excluded "Pix" and "Archive",
// which holds its other excluded folder "garde" on the service: the search for
// where "Archive" went looks through the copies moved here, each one whatever
// its path's length beside the folder's, and "garde" is carried by id while
// "Pix" stays where the service holds it.
TEST_F(ExcludedStories, ACopyMovedHereBesideALongerFolderRenamedAroundAHeldOne) {
  a_.mkdir("Pix");
  a_.write("Pix/p.txt", kKnown);
  a_.mkdir("Archive");
  a_.write("Archive/x.txt", kEditedOnA);
  a_.mkdir("Archive/garde");
  a_.write("Archive/garde/g.txt", kEditedOnB);
  quiet();
  const std::string pix = *cloud_.id_at("Pix"), garde = *cloud_.id_at("Archive/garde");
  exclude({pix, garde});
  ASSERT_TRUE(a_.pass().result);
  a_.rename("Pix", "Pix2");
  a_.rename("Archive", "Archive2");
  const PassOutcome sent = a_.pass();
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  quiet();
  EXPECT_EQ(cloud_.id_at("Pix"), pix);
  EXPECT_EQ(cloud_.id_at("Archive2/garde"), garde);
  EXPECT_EQ(a_.read("Pix2/p.txt"), kKnown);
  EXPECT_EQ(a_.read("Archive2/garde/g.txt"), kEditedOnB);
}

// The service moves an item out of A's excluded "garde" (a file, or a
// sub-folder) into "Photos" while A renames or moves the copy of "garde"
// here. The pass that finds the copy where it went also lets that item leave
// it for its place outside, unchanged as it is: the pass after plans nothing.
// Judged from the rows' old place, the item read as changed here and stayed
// held one pass more, the device coming to rest a pass late.
enum class LeavesTheCopy { AFile, ASubFolder };

class ItemMovedOutOfAHeldCopyMovedHere
    : public ExcludedStories,
      public ::testing::WithParamInterface<std::tuple<LeavesTheCopy, CopyChange>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, ItemMovedOutOfAHeldCopyMovedHere,
                         ::testing::Combine(::testing::Values(LeavesTheCopy::AFile, LeavesTheCopy::ASubFolder),
                                            ::testing::Values(CopyChange::Renamed, CopyChange::Moved)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == LeavesTheCopy::AFile ? "AFile"
                                                                                             : "ASubFolder") +
                                  (std::get<1>(info.param) == CopyChange::Renamed ? "CopyRenamed" : "CopyMoved");
                         });

TEST_P(ItemMovedOutOfAHeldCopyMovedHere, LeavesItInThePassThatFindsTheCopy) {
  const auto [leaves, change] = GetParam();
  a_.mkdir("garde");
  a_.mkdir("garde/sub");
  a_.write("garde/sub/f.txt", kKnown);
  a_.write("garde/g.txt", kEditedOnB);
  a_.mkdir("Autre");
  a_.mkdir("Photos");
  quiet();
  const std::string garde = *cloud_.id_at("garde");
  exclude({garde});
  ASSERT_TRUE(a_.pass().result);
  const std::string item = leaves == LeavesTheCopy::AFile ? "garde/sub/f.txt" : "garde/sub";
  cloud_.move(item, "Photos");
  const std::string to = change == CopyChange::Renamed ? "garde ici" : "Autre/garde";
  a_.rename("garde", to);
  a_.write(to + "/local.txt", kNewOnA);
  const PassOutcome found = a_.pass();
  ASSERT_TRUE(found.result) << found.result.error().text();
  const std::string out = leaves == LeavesTheCopy::AFile ? "Photos/f.txt" : "Photos/sub/f.txt";
  const Tree here = a_.tree();
  ASSERT_TRUE(here.contains(out)) << out << " encore retenu";
  EXPECT_EQ(here.at(out), kKnown);
  EXPECT_EQ(a_.pass().planned.value_or(1), 0u);
  EXPECT_EQ(a_.read(to + "/g.txt"), kEditedOnB);
  quiet();
  expect_held_until_included(kNewOnA, garde, "garde");
}

// A excludes "Archive" and moves its tracked folder "c" into the copy (held
// with it), then moves the copy into a folder where the service now places
// "Archive" itself: into "Projets" while the service moved "Projets" into
// "Archive", renamed that "Projets" and moved the old "Projets" away; or
// into "Photos" while the service moved "Archive" there. The copy is still
// the folder last seen at its place, and it stays held where it lies:
// nothing of it goes up, and "c" is neither trashed nor sent while held.
// Where the service's place of "Archive" hid the folder from that search,
// the copy read as new: sent up with "c", which was trashed. The control
// ("Photos"): the copy lies at that very place, held there already.
enum class CopyGoes { WhereTheServiceRenamedItOntoATrackedFolder, WhereTheServiceMovedIt };

class HeldCopyMovedWhereTheServicePutsIt : public ExcludedStories, public ::testing::WithParamInterface<CopyGoes> {};

INSTANTIATE_TEST_SUITE_P(Shapes, HeldCopyMovedWhereTheServicePutsIt,
                         ::testing::Values(CopyGoes::WhereTheServiceRenamedItOntoATrackedFolder,
                                           CopyGoes::WhereTheServiceMovedIt),
                         [](const auto& info) {
                           return info.param == CopyGoes::WhereTheServiceMovedIt
                                      ? "WhereTheServiceMovedIt"
                                      : "WhereTheServiceRenamedItOntoATrackedFolder";
                         });

TEST_P(HeldCopyMovedWhereTheServicePutsIt, StaysHeldWithWhatWasMovedIntoIt) {
  const bool renamed = GetParam() == CopyGoes::WhereTheServiceRenamedItOntoATrackedFolder;
  a_.mkdir("Projets");
  a_.write("Projets/notes.md", kKnown);
  a_.mkdir("Archive");
  a_.write("Archive/a.txt", kEditedOnB);
  a_.mkdir("Photos");
  a_.mkdir("c");
  a_.write("c/f.txt", kEditedOnA);
  quiet();
  const std::string archive = *cloud_.id_at("Archive"), c = *cloud_.id_at("c");
  exclude({archive});
  a_.rename("c", "Archive/c");
  const std::string copy = renamed ? "Projets/Archive" : "Photos/Archive";
  if (renamed) {
    cloud_.move("Projets", "Archive");
    cloud_.rename("Archive", "Projets");
    a_.rename("Archive", copy);
    cloud_.move("Projets/Projets", "Photos");
    cloud_.rename("Photos", "Docs");
  } else {
    cloud_.move("Archive", "Photos");
    a_.rename("Archive", copy);
  }
  a_.write(copy + "/local.txt", kNewOnA);
  quiet();
  expect_idempotent();
  const std::string place = renamed ? "Projets" : "Photos/Archive";
  const auto live = cloud_.live();
  EXPECT_EQ(live.contains(place) ? live.at(place).id : "", archive);
  EXPECT_EQ(live.contains("c") ? live.at("c").id : "", c);
  EXPECT_FALSE(cloud_.received(kNewOnA));
  const Tree around = renamed ? Tree{{"Docs", kFolder}, {"Docs/Projets", kFolder}, {"Docs/Projets/notes.md", kKnown}}
                              : Tree{{"Projets", kFolder}, {"Projets/notes.md", kKnown}, {"Photos", kFolder}};
  Tree expected = around;
  expected.insert({{place, kFolder}, {place + "/a.txt", kEditedOnB}, {"c", kFolder}, {"c/f.txt", kEditedOnA}});
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
  EXPECT_EQ(diff_trees(b_.tree(), cloud_.tree(), "B", "service"), "");
  include_again();
  EXPECT_TRUE(file_contents(cloud_.tree()).contains(kNewOnA));
}

}  // namespace

// B excludes "Photos"; the service moves B's tracked "Archive" into a folder
// it made there, which B never records (nothing inside an excluded folder
// is), then moves B's "Projets/notes.md" into a new folder inside "Archive"
// and trashes "Projets", or B edits that file. The change feed places the
// file under a chain of folders B cannot place that ends in one it has no
// record of: held where it lies, as one whose own folder is unknown. Read as
// a file B could sync, it was removed here with "Projets" and its deletion
// went up, trashing what B holds back, or B's edit went up.
class FileMovedUnderAHeldFolderOfAnUnknownOne : public ExcludedStories, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Then, FileMovedUnderAHeldFolderOfAnUnknownOne, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ItsFolderTrashed" : "EditedHere"; });

TEST_P(FileMovedUnderAHeldFolderOfAnUnknownOne, StaysHeldWhereItLies) {
  const bool trashed = GetParam();
  cloud_.create_folder("Photos");
  cloud_.create_file("Photos/e.txt", kKnown);
  cloud_.create_folder("Archive");
  cloud_.create_folder("Projets");
  cloud_.create_file("Projets/notes.md", kEditedOnB);
  quiet();
  exclude_on(b_, {*cloud_.id_at("Photos")});
  cloud_.create_folder("Photos/Projets");
  cloud_.move("Archive", "Photos/Projets");
  ASSERT_TRUE(b_.pass().result);
  cloud_.create_folder("Photos/Projets/Archive/Projets");
  const std::string id = *cloud_.id_at("Projets/notes.md");
  cloud_.move("Projets/notes.md", "Photos/Projets/Archive/Projets");
  if (trashed) {
    cloud_.trash("Projets");
  } else {
    b_.write("Projets/notes.md", kNewOnA);
  }
  quiet();
  expect_idempotent();
  const std::string kept = trashed ? kEditedOnB : kNewOnA;
  EXPECT_EQ(b_.tree()["Projets/notes.md"], kept);
  EXPECT_EQ(cloud_.id_at("Photos/Projets/Archive/Projets/notes.md"), id);
  EXPECT_EQ(cloud_.tree()["Photos/Projets/Archive/Projets/notes.md"], kEditedOnB);
  EXPECT_FALSE(cloud_.received(kNewOnA));

  include_again();
  EXPECT_EQ(cloud_.tree()["Photos/Projets/Archive/Projets/notes.md"], kept);
}
}  // namespace vorlix::e2e
