#include "vorlix/sync/local_moves.h"


#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "vorlix/log.h"
#include "vorlix/sync/local_move.h"

namespace vorlix::sync {
namespace {

using testing::Space;
namespace fs = std::filesystem;

RemoteItem remote_item(std::string name, std::optional<std::string> parent, bool deleted = false) {
  RemoteItem item;
  item.name = std::move(name);
  item.parent_id = std::move(parent);
  item.updated_at = "2026-05-05T05:05:05Z";
  item.deleted = deleted;
  return item;
}

// `shape` spells `text` with '#' standing for any decimal digit and '%' for any
// lower-case hexadecimal digit.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = shape[i] == '#'   ? (c >= '0' && c <= '9')
                    : shape[i] == '%' ? std::string_view("0123456789abcdef").find(c) != std::string_view::npos
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

struct Outcome {
  std::expected<void, SyncError> result;
  std::set<std::string> deferred;
  PassReport report;
  ApplyProgress progress;
  SetAside set_aside;
};

Outcome apply(Space& s, const std::vector<MoveLocal>& bucket, const RemoteView& remote) {
  Outcome run{};
  run.progress.total = bucket.size();
  run.result = apply_local_moves(s.engine(), bucket, remote, run.deferred, run.report, run.progress, run.set_aside);
  return run;
}

// ---- Journal batches -------------------------------------------------------------

TEST(LocalMoves, SwapGoesThroughOneJournalBatch) {
  Space s;
  s.write("p.txt", "P");
  s.write("q.txt", "Q");
  s.track("p", "p.txt");
  s.track("q", "q.txt");
  // The service lists p's content as recorded: its row takes the new version; q's keeps its own.
  auto p = s.row("p").value();
  p.remote_hash = "hash-p";
  ASSERT_TRUE(store::upsert_entry(s.store(), p).has_value());
  RemoteView remote = {{"p", remote_item("q.txt", "root")}, {"q", remote_item("p.txt", "root")}};
  remote.at("p").hash = "hash-p";
  const Outcome run = apply(s, {{"p", "p.txt", "q.txt"}, {"q", "q.txt", "p.txt"}}, remote);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(s.read("q.txt"), "P");
  EXPECT_EQ(s.read("p.txt"), "Q");
  EXPECT_EQ(s.row_path("p"), "q.txt");
  EXPECT_EQ(s.row_path("q"), "p.txt");
  EXPECT_EQ(s.row("p")->parent_remote_id, "root");
  EXPECT_EQ(s.row("p")->remote_updated_at, "2026-05-05T05:05:05Z");
  EXPECT_EQ(s.row("q")->remote_updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(run.report.moved, 2u);
  EXPECT_EQ(run.report.errors, 0u);
  EXPECT_EQ(run.progress.done, 2u);
  EXPECT_FALSE(s.config(kMoveJournalKey));
  EXPECT_FALSE(s.config(kMoveStagedKey));
  EXPECT_TRUE(s.list(".vorlix/moves").empty());
}

TEST(LocalMoves, ChainWithANestedFolderSettlesInOneBatch) {
  Space s;
  s.write("a", "A");
  s.write("b", "B");
  s.write("dir/inner/f.txt", "F");
  s.track("a", "a");
  s.track("b", "b");
  s.track("dir", "dir", true);
  s.track("inner", "dir/inner", true);
  s.track("f", "dir/inner/f.txt");
  // The folder leaves, and its child folder is renamed inside the new place.
  const std::vector<MoveLocal> bucket = {
      {"a", "a", "b"}, {"b", "b", "c"}, {"dir", "dir", "top"}, {"inner", "dir/inner", "top/renamed"}};
  const Outcome run = apply(s, bucket, {});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(s.read("b"), "A");
  EXPECT_EQ(s.read("c"), "B");
  EXPECT_FALSE(s.exists("a"));
  EXPECT_EQ(s.read("top/renamed/f.txt"), "F");
  EXPECT_FALSE(s.exists("dir"));
  EXPECT_EQ(s.row_path("f"), "top/renamed/f.txt");
  EXPECT_EQ(s.row_path("inner"), "top/renamed");
  EXPECT_EQ(run.report.moved, 4u);
}

TEST(LocalMoves, BatchWithAMissingSourceStopsBeforeWritingAJournal) {
  Space s;
  s.write("p.txt", "P");
  s.track("p", "p.txt");
  s.track("q", "q.txt");  // gone locally since planning
  const auto before = s.tree();
  const Outcome run = apply(s, {{"p", "p.txt", "q.txt"}, {"q", "q.txt", "p.txt"}}, {});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(s.tree(), before);
  EXPECT_FALSE(s.config(kMoveJournalKey));
}

// ---- One move at a time --------------------------------------------------------

TEST(LocalMoves, IndependentMovesRunParentsFirstWithACheckpointEach) {
  Space s;
  s.write("x/deep.txt", "D");
  s.write("top.txt", "T");
  s.track("deep", "x/deep.txt");
  s.track("top", "top.txt");
  std::vector<SyncProgress> seen;
  s.engine().progress = [&](const SyncProgress& p) { seen.push_back(p); };
  const Outcome run = apply(s, {{"deep", "x/deep.txt", "y/deep.txt"}, {"top", "top.txt", "top2.txt"}}, {});
  ASSERT_TRUE(run.result.has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (SyncProgress{"top2.txt", "apply", 1, 2}));
  EXPECT_EQ(seen[1], (SyncProgress{"y/deep.txt", "apply", 2, 2}));
  EXPECT_EQ(s.read("y/deep.txt"), "D");
  EXPECT_EQ(s.read("top2.txt"), "T");
  EXPECT_EQ(run.report.moved, 2u);
  EXPECT_FALSE(s.config(kMoveJournalKey));
  const auto rows = s.activity();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "move");
  EXPECT_EQ(rows[0].rel_path, "y/deep.txt");
  EXPECT_EQ(rows[0].direction, "down");
  EXPECT_EQ(rows[0].detail, "x/deep.txt");
}

// The service renamed "old" to "new" and, in the same listing, moved "old/z.txt"
// into "autre": every item under the folder comes as a move of its own. The
// folder's rename carries them all; only z still moves, from where it lies then.
// What the rename put in place stays as it is, and each line of the log names
// the path its item left, never a path moved onto itself.
TEST(LocalMoves, WhatARenamedFolderCarriesIsMovedOnlyWhenTheServiceMovedItFurther) {
  Space s;
  s.write("old/x.txt", "X");
  s.write("old/sub/y.txt", "Y");
  s.write("old/z.txt", "Z");
  s.write("autre/.keep", "");
  s.track("d", "old", true);
  s.track("x", "old/x.txt");
  s.track("sub", "old/sub", true);
  s.track("y", "old/sub/y.txt");
  s.track("z", "old/z.txt");
  s.track("autre", "autre", true);
  const RemoteView remote{{"d", remote_item("new", std::nullopt)}, {"x", remote_item("x.txt", "d")},
                          {"sub", remote_item("sub", "d")},        {"y", remote_item("y.txt", "sub")},
                          {"z", remote_item("z.txt", "autre")},    {"autre", remote_item("autre", std::nullopt)}};
  const Outcome run = apply(s,
                            {{"z", "old/z.txt", "autre/z.txt"},
                             {"y", "old/sub/y.txt", "new/sub/y.txt"},
                             {"x", "old/x.txt", "new/x.txt"},
                             {"sub", "old/sub", "new/sub"},
                             {"d", "old", "new"}},
                            remote);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(run.report.moved, 5u);
  EXPECT_EQ(run.report.errors, 0u);
  EXPECT_EQ(s.tree(), (std::map<std::string, std::string>{{"autre", "dir"},
                                                          {"autre/.keep", "file "},
                                                          {"autre/z.txt", "file Z"},
                                                          {"new", "dir"},
                                                          {"new/sub", "dir"},
                                                          {"new/sub/y.txt", "file Y"},
                                                          {"new/x.txt", "file X"}}));
  for (const auto& [id, path] : std::map<std::string, std::string>{
           {"d", "new"}, {"x", "new/x.txt"}, {"sub", "new/sub"}, {"y", "new/sub/y.txt"}, {"z", "autre/z.txt"}}) {
    EXPECT_EQ(s.row_path(id), path) << id;
  }
  EXPECT_EQ(s.row("y")->parent_remote_id, "sub");
  EXPECT_EQ(s.row("z")->parent_remote_id, "autre");
  std::map<std::string, std::optional<std::string>> left;  // each line's path and the path it names as left
  for (const store::ActivityEntry& line : s.activity()) {
    EXPECT_EQ(line.action, "move");
    left[line.rel_path] = line.detail;
  }
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left["new"], "old");
  EXPECT_EQ(left["new/x.txt"], "old/x.txt");
  EXPECT_EQ(left["new/sub"], "old/sub");
  EXPECT_EQ(left["new/sub/y.txt"], "old/sub/y.txt");
  EXPECT_TRUE(left.contains("autre/z.txt"));
}

// "Photos" takes the name of "Archive", a folder the service deleted, and
// "Docs" moves into the new "Archive": the old one steps aside first, so
// "Docs" never lands inside it (bucket order puts "Docs" first), even when
// "Photos" comes from deeper than "Docs".
TEST(LocalMoves, AFolderInTheWayStepsAsideBeforeAnythingMovesIntoItsName) {
  for (const std::string photos : {"Photos", "Old/Photos"}) {
    SCOPED_TRACE(photos);
    Space s;
    s.write("Archive/vieux.txt", "V");
    s.write("Docs/x", "X");
    s.write(photos + "/p", "P");
    s.track("old", "Archive", true);
    s.track("docs", "Docs", true);
    s.track("photos", photos, true);
    const RemoteView remote{{"old", remote_item("Archive", std::nullopt, true)},
                            {"docs", remote_item("Docs", "photos")},
                            {"photos", remote_item("Archive", std::nullopt)}};
    const Outcome run = apply(s, {{"docs", "Docs", "Archive/Docs"}, {"photos", photos, "Archive"}}, remote);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.report.errors, 0u);
    EXPECT_EQ(s.read("Archive/Docs/x"), "X");
    EXPECT_EQ(s.read("Archive/p"), "P");
    EXPECT_EQ(s.row_path("docs"), "Archive/Docs");
    EXPECT_EQ(s.row_path("old"), "<none>");
  }
}

TEST(LocalMoves, CancellationStopsBeforeTheNextMove) {
  Space s;
  s.write("a", "A");
  s.track("a", "a");
  s.engine().cancel_flag->store(true);
  const Outcome run = apply(s, {{"a", "a", "b"}}, {});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_NE(run.result.error().text().find("SYNC_CANCELLED"), std::string::npos);
  EXPECT_TRUE(s.exists("a"));
}

TEST(LocalMoves, EmptyBucketDoesNothing) {
  Space s;
  const Outcome run = apply(s, {}, {});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.report, PassReport{});
  EXPECT_FALSE(s.config(kMoveJournalKey));
}

Outcome move_one(Space& s, const MoveLocal& action, const RemoteView& remote) {
  Outcome run{};
  move_local_item(s.engine(), action, remote, run.deferred, run.report);
  return run;
}

TEST(LocalMoves, GoneSourceCountsAsMovedAndItsRowsFollow) {
  Space s;
  s.track("d", "old", true);
  s.track("c", "old/child.txt");
  const Outcome run = move_one(s, {"d", "old", "sub/new"}, {{"d", remote_item("new", "sub-id")}});
  EXPECT_EQ(run.report.moved, 1u);
  EXPECT_FALSE(s.exists("sub"));  // no file operation at all
  const auto row = s.row("d");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rel_path, "sub/new");
  EXPECT_EQ(row->name, "new");
  EXPECT_EQ(row->parent_remote_id, "sub-id");
  EXPECT_EQ(s.row_path("c"), "sub/new/child.txt");
  ASSERT_EQ(s.activity().size(), 1u);
  EXPECT_EQ(s.activity()[0].detail, "old");
}

TEST(LocalMoves, UntrackedOccupantBecomesAConflictCopy) {
  Space s;
  s.write("docs/a.txt", "mine");
  s.write("docs/b.txt", "theirs");
  s.track("a", "docs/a.txt");
  const Outcome run = move_one(s, {"a", "docs/a.txt", "docs/b.txt"}, {});
  EXPECT_EQ(run.report.moved, 1u);
  EXPECT_EQ(s.read("docs/b.txt"), "mine");
  const auto rows = s.activity();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, "conflict");
  EXPECT_EQ(rows[1].rel_path, "docs/b.txt");
  EXPECT_FALSE(rows[1].direction);
  ASSERT_TRUE(rows[1].detail);
  EXPECT_TRUE(has_shape(*rows[1].detail, "docs/b (conflit de poste ####-##-## ##h## " + std::string(32, '%') + ").txt"))
      << *rows[1].detail;
  EXPECT_EQ(s.read(*rows[1].detail), "theirs");
}

// The bucket names each destination whose occupant it moved away (a conflict
// copy, or the quarantine for the untouched copy of a deleted item): later
// actions of the pass planned there would act on what the plan did not see.
// A free destination, or one whose occupant stays (tracked under a live id),
// is not named. The same when the move runs in a journal batch (beside a
// swap): there an occupant that stays puts the whole batch off, nothing moved.
TEST(LocalMoves, NamesEachDestinationWhoseOccupantWentAside) {
  struct Case {
    const char* name;
    const char* occupant;  // "" none, "untracked", "deleted" (untouched copy of a deleted item), "live"
    bool named;
  };
  for (const bool batch : {false, true})
  for (const Case& c : {Case{"free", "", false}, Case{"untracked file", "untracked", true},
                        Case{"copy of a deleted item", "deleted", true}, Case{"tracked live item", "live", false}}) {
    SCOPED_TRACE(fmt::format("{}{}", c.name, batch ? ", in a batch" : ""));
    Space s;
    s.write("a.txt", "A");
    s.track("a", "a.txt");
    RemoteView remote = {{"a", remote_item("b.txt", std::nullopt)}};
    std::vector<MoveLocal> bucket = {{"a", "a.txt", "b.txt"}};
    if (batch) {
      s.write("p.txt", "P");
      s.write("q.txt", "Q");
      s.track("p", "p.txt");
      s.track("q", "q.txt");
      remote.emplace("p", remote_item("q.txt", std::nullopt));
      remote.emplace("q", remote_item("p.txt", std::nullopt));
      bucket.insert(bucket.end(), {{"p", "p.txt", "q.txt"}, {"q", "q.txt", "p.txt"}});
    }
    const std::string_view occupant = c.occupant;
    if (!occupant.empty()) s.write("b.txt", "B");
    if (occupant == "deleted" || occupant == "live") s.track("b", "b.txt");
    if (occupant == "deleted") remote.emplace("b", remote_item("b.txt", std::nullopt, true));
    if (occupant == "live") {
      RemoteItem b = remote_item("b.txt", std::nullopt);
      b.rel_path = "b.txt";
      remote.emplace("b", b);
    }
    const Outcome run = apply(s, bucket, remote);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_EQ(run.set_aside.places(), c.named ? std::vector<std::string>{"b.txt"} : std::vector<std::string>{});
    if (batch && occupant == "live") {
      EXPECT_EQ(run.report.errors, 3u);
      EXPECT_EQ(run.deferred, (std::set<std::string>{"a", "p", "q"}));
      EXPECT_EQ(s.read("a.txt"), "A");
      EXPECT_EQ(s.read("p.txt"), "P");
      EXPECT_FALSE(s.config(kMoveJournalKey));
    } else if (batch) {
      EXPECT_EQ(run.report.moved, 3u);
      EXPECT_EQ(s.read("q.txt"), "P");
    }
  }
}

// Also when the other item's file has already left that path here (its own
// move is still to be sent): moved anyway, the file would lose its row.
TEST(LocalMoves, OccupantTrackedUnderALiveIdStopsTheMove) {
  for (const bool occupant_here : {true, false}) {
    SCOPED_TRACE(occupant_here ? "occupant on disk" : "occupant's file moved away");
    Space s;
    s.write("a.txt", "A");
    if (occupant_here) s.write("b.txt", "B");
    s.track("a", "a.txt");
    s.track("b", "b.txt");
    LogCapture logs;
    const auto before = s.tree();
    RemoteItem b = remote_item("b.txt", std::nullopt);
    b.rel_path = "b.txt";
    const Outcome run = move_one(s, {"a", "a.txt", "b.txt"}, {{"b", b}});
    EXPECT_EQ(run.report.moved, 0u);
    EXPECT_EQ(run.report.errors, 1u);
    EXPECT_EQ(run.deferred, std::set<std::string>{"a"});
    EXPECT_EQ(s.tree(), before);
    EXPECT_EQ(s.row_path("a"), "a.txt");
    EXPECT_TRUE(s.activity().empty());
    EXPECT_NE(logs.joined().find(
                  "move local a.txt → b.txt: destination occupée par un autre fichier suivi — déplacement suspendu"),
              std::string::npos)
        << logs.joined();
  }
}

// The row at the destination is of a live item that no longer lies there: a
// folder replaced here by a file or gone, or an item the pass holds elsewhere
// (placed nowhere in its view: moved here into a held copy). It stands for
// where that item was and never refuses the move: what lies there (the
// person's file) becomes a conflict copy, and the rows step aside, following
// their item to its place on the service when no row stands there, else
// dropped with the whole listing asked for. An excluded folder's set-aside
// rows at the place still refuse: they are its record.
struct LeftBehindCase {
  const char* name;
  bool folder;                      // the row at the destination is a folder's ("p", with "p/c.txt")
  bool file_there;                  // the person's file stands at the destination
  std::optional<std::string> place;  // where the service holds that item; none: held elsewhere
  bool place_taken;                 // another row stands at that place
  bool set_aside_under;             // an excluded folder's set-aside row lies under the destination
  bool moves;
  const char* rows_at;              // where the row of "p" ends ("<none>": dropped)
};

void PrintTo(const LeftBehindCase& c, std::ostream* out) { *out << c.name; }

class LeftBehindRow : public ::testing::TestWithParam<LeftBehindCase> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, LeftBehindRow,
    ::testing::Values(
        LeftBehindCase{"FolderReplacedByAFile", true, true, "dest/p", false, false, true, "dest/p"},
        LeftBehindCase{"FolderGone", true, false, "dest/p", false, false, true, "dest/p"},
        LeftBehindCase{"FolderWhosePlaceIsTaken", true, false, "taken", true, false, true, "<none>"},
        LeftBehindCase{"FolderHeldElsewhere", true, false, std::nullopt, false, false, true, "<none>"},
        LeftBehindCase{"FileHeldElsewhere", false, false, std::nullopt, false, false, true, "<none>"},
        LeftBehindCase{"FileHeldElsewhereWithAFileThere", false, true, std::nullopt, false, false, false, "dest"},
        LeftBehindCase{"SetAsideRowUnderIt", true, false, "dest/p", false, true, false, "dest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(LeftBehindRow, StandsForWhereItsItemWasNotForAPlaceOnDisk) {
  const LeftBehindCase& c = GetParam();
  Space s;
  s.write("src/x.txt", "X");
  s.track("m", "src", true);
  s.track("mx", "src/x.txt");
  s.track("p", "dest", c.folder);
  if (c.folder) s.track("pc", "dest/c.txt");
  if (c.place_taken) s.track("t", "taken");
  if (c.set_aside_under) {
    s.track("e", "dest/e", true);
    ASSERT_TRUE(store::mark_entries_ignored(*s.engine().store, {"dest/e"}));
  }
  if (c.file_there) s.write("dest", "fichier de la personne");
  RemoteItem p = remote_item(c.place ? "p" : "dest", c.place ? "m" : "root");
  p.rel_path = c.place;
  RemoteItem m = remote_item("dest", "root");
  m.rel_path = "dest";
  const Outcome run = move_one(s, {"m", "src", "dest"}, {{"m", m}, {"p", p}});
  EXPECT_EQ(run.report.moved, c.moves ? 1u : 0u);
  EXPECT_EQ(s.row_path("p"), c.rows_at);
  if (c.folder && c.moves) {
    EXPECT_EQ(s.row_path("pc"), c.place && !c.place_taken ? *c.place + "/c.txt" : "<none>");
  }
  EXPECT_EQ(s.config(kFullListingPendingKey).has_value(), std::string_view(c.rows_at) == "<none>");
  if (!c.moves) {
    EXPECT_EQ(s.row_path("m"), "src");
    EXPECT_EQ(s.read("src/x.txt"), "X");
    return;
  }
  EXPECT_EQ(s.row_path("m"), "dest");
  EXPECT_EQ(s.row_path("mx"), "dest/x.txt");
  EXPECT_EQ(s.read("dest/x.txt"), "X");
  // The person's file is never lost: it stands beside, under a conflict-copy name.
  const auto rows = s.activity();
  const auto conflict = std::ranges::find(rows, std::string("conflict"), &store::ActivityEntry::action);
  ASSERT_EQ(conflict != rows.end(), c.file_there);
  if (c.file_there) {
    EXPECT_EQ(s.read(*conflict->detail), "fichier de la personne");
  }
}

TEST(LocalMoves, OccupantOfADeletedItemIsKeptAsideNeverLost) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited since the last sync" : "unchanged since the last sync");
    Space s;
    s.write("a.txt", "A");
    s.write("b.txt", "old B");
    s.track("a", "a.txt");
    s.track("gone", "b.txt");
    if (edited) s.write("b.txt", "old B, edited");
    const Outcome run = move_one(s, {"a", "a.txt", "b.txt"}, {{"gone", remote_item("b.txt", std::nullopt, true)}});
    EXPECT_EQ(run.report.moved, 1u);
    EXPECT_EQ(s.read("b.txt"), "A");
    EXPECT_EQ(s.row_path("gone"), "<none>");
    const auto trash = s.list(".vorlix/trash");
    if (edited) {
      EXPECT_TRUE(trash.empty());
      EXPECT_EQ(s.activity()[1].action, "conflict");
      EXPECT_EQ(s.read(*s.activity()[1].detail), "old B, edited");
    } else {
      ASSERT_EQ(trash.size(), 1u);
      EXPECT_EQ(s.read(".vorlix/trash/" + trash[0]), "old B");
    }
  }
}

// A folder in the way goes aside whole, and the rows of what it held with it,
// but for what the service moved out of it: a tracked item the service holds
// elsewhere leaves it here first, edited or not, for its service folder where
// that folder lies here (the moving folder, which then carries it to its
// place), its row with it; it keeps its id and its edit goes up to its item.
// Holding nothing else made or changed here, the trashed folder goes to the
// quarantine: sent up as a conflict copy, it would bring back what the service
// trashed; the rows left at the place are dropped, the whole listing asked for
// only when the service may still hold one of them, which nothing else would
// send again. Holding an edit made here to what the service trashed with it,
// it is the person's: a conflict copy, which the next pass sends up, and the
// rows of what lies in it go along, so a tracked file there keeps its id and
// follows the service's trash from the copy.
TEST(LocalMoves, FolderOccupantOfADeletedItemTakesItsRowsAside) {
  enum class Child { Unchanged, EditedHere, GoneHere };
  struct Case {
    const char* name;
    bool child_live;  // the service holds the child elsewhere (else it deleted it with the folder)
    Child child;
  };
  for (const Case& c : {Case{"child moved elsewhere on the service", true, Child::Unchanged},
                        Case{"child deleted with it", false, Child::Unchanged},
                        Case{"child moved elsewhere, edited here", true, Child::EditedHere},
                        Case{"child deleted with it, edited here", false, Child::EditedHere},
                        Case{"child moved there, gone here", true, Child::GoneHere},
                        Case{"child deleted there, gone here", false, Child::GoneHere}}) {
    SCOPED_TRACE(c.name);
    const bool edited = c.child == Child::EditedHere;
    const bool moved_out = c.child_live && c.child != Child::GoneHere;
    Space s;
    s.write("a/x.txt", "A");
    s.write("b/c.txt", "C");
    s.track("a", "a", true);
    s.track("ax", "a/x.txt");
    s.track("gone", "b", true);
    s.track("gone-c", "b/c.txt");
    if (edited) s.write("b/c.txt", "C, edited here");
    if (c.child == Child::GoneHere) fs::remove(s.path("b/c.txt"));
    // The service moved the child into "a", which it renamed "b".
    RemoteItem child = remote_item("c.txt", c.child_live ? "a" : "gone", !c.child_live);
    if (c.child_live) child.rel_path = "b/c.txt";
    const Outcome run = move_one(s, {"a", "a", "b"},
                                 {{"a", remote_item("b", std::nullopt)}, {"gone", remote_item("b", std::nullopt, true)},
                                  {"gone-c", child}});
    EXPECT_EQ(run.report.errors, 0u);
    EXPECT_EQ(run.report.moved, 1u);
    EXPECT_EQ(s.row_path("ax"), "b/x.txt");
    EXPECT_EQ(s.row_path("gone"), "<none>");
    EXPECT_EQ(s.read("b/x.txt"), "A");
    const auto rows = s.activity();
    const auto trash = s.list(".vorlix/trash");
    if (edited && !moved_out) {
      EXPECT_TRUE(trash.empty());
      ASSERT_EQ(rows.size(), 2u);
      ASSERT_EQ(rows[1].action, "conflict");
      const std::string copy = *rows[1].detail;
      EXPECT_EQ(s.read(copy + "/c.txt"), "C, edited here");
      EXPECT_EQ(s.row_path("gone-c"), copy + "/c.txt");
      EXPECT_FALSE(s.config(kFullListingPendingKey).has_value());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "move");
    ASSERT_EQ(trash.size(), 1u);
    if (moved_out) {
      EXPECT_TRUE(s.list(".vorlix/trash/" + trash[0]).empty());
      EXPECT_EQ(s.read("b/c.txt"), edited ? "C, edited here" : "C");
      EXPECT_EQ(s.row_path("gone-c"), "b/c.txt");
      const auto row = s.row("gone-c");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->parent_remote_id, "a");
      EXPECT_FALSE(s.config(kFullListingPendingKey).has_value());
      continue;
    }
    if (c.child == Child::Unchanged) {
      EXPECT_EQ(s.read(".vorlix/trash/" + trash[0] + "/c.txt"), "C");
    }
    EXPECT_EQ(s.row_path("gone-c"), "<none>");
    EXPECT_EQ(s.config(kFullListingPendingKey).has_value(), c.child_live);
  }
}

// The service holds the moving item in a folder whose row lies elsewhere here
// than the destination's folder (carried by another folder's move, or its own
// move put off): the item lands inside that folder, under the name the service
// gives it, and that folder's own move carries it later; it never makes a
// folder of no row at its destination, which that move would set aside as a
// conflict copy with the item inside. With that folder not on disk where its
// row lies, the item waits.
TEST(LocalMoves, ItemLandsInItsFolderWhereverThatFolderLiesHere) {
  for (const bool folder_there : {true, false}) {
    SCOPED_TRACE(folder_there ? "its folder lies at its row" : "its folder is not on disk");
    Space s;
    s.write("a.txt", "A");
    if (folder_there) s.write("Ailleurs/Docs/d.txt", "D");
    s.track("a", "a.txt");
    s.track("docs", "Ailleurs/Docs", true);
    RemoteItem a = remote_item("a.txt", "docs");
    a.rel_path = "Projets/Docs/a.txt";
    const Outcome run = apply(s, {{"a", "a.txt", "Projets/Docs/a.txt"}}, {{"a", a}});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_FALSE(s.exists("Projets"));
    if (folder_there) {
      EXPECT_EQ(run.report.moved, 1u);
      EXPECT_EQ(s.read("Ailleurs/Docs/a.txt"), "A");
      EXPECT_EQ(s.row_path("a"), "Ailleurs/Docs/a.txt");
    } else {
      EXPECT_EQ(run.report.errors, 1u);
      EXPECT_EQ(run.deferred, std::set<std::string>{"a"});
      EXPECT_EQ(s.read("a.txt"), "A");
      EXPECT_EQ(s.row_path("a"), "a.txt");
    }
  }
}

// In a journal batch, the folder holding the destination is carried by the
// batch's own move of a folder holding it: the item lands where that move
// takes it.
TEST(LocalMoves, ItemOfABatchLandsInItsFolderWhereTheBatchCarriesIt) {
  Space s;
  s.write("Projets/Docs/d.txt", "D");
  s.write("Photos/p.txt", "P");
  s.write("a.txt", "A");
  s.track("projets", "Projets", true);
  s.track("docs", "Projets/Docs", true);
  s.track("photos", "Photos", true);
  s.track("a", "a.txt");
  RemoteItem a = remote_item("a.txt", "docs");
  a.rel_path = "Projets/Docs/a.txt";
  // "Projets" moves into itself, so the bucket is a batch; "Photos" takes its name.
  const Outcome run = apply(s,
                            {{"projets", "Projets", "Projets/Projets"},
                             {"photos", "Photos", "Projets"},
                             {"a", "a.txt", "Projets/Docs/a.txt"}},
                            {{"a", a},
                             {"projets", remote_item("Projets", "photos")},
                             {"photos", remote_item("Projets", std::nullopt)}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(s.read("Projets/Projets/Docs/a.txt"), "A");
  EXPECT_EQ(s.row_path("a"), "Projets/Projets/Docs/a.txt");
  EXPECT_EQ(s.row_path("docs"), "Projets/Projets/Docs");
  EXPECT_FALSE(s.exists("Projets/Docs"));
}

TEST(LocalMoves, CaseTwinOnACaseSensitiveFolderIsNeverOverwritten) {
  Space s;
  s.write("a.txt", "lower");
  s.write("A.txt", "upper");
  s.track("a", "a.txt");
  const Outcome run = move_one(s, {"a", "a.txt", "A.txt"}, {});
  EXPECT_EQ(run.report.moved, 1u);
  EXPECT_EQ(s.read("A.txt"), "lower");
  const auto rows = s.activity();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, "conflict");
  EXPECT_EQ(s.read(*rows[1].detail), "upper");
}

TEST(LocalMoves, CaseOnlyRenameOfTheSameFileNeedsNoConflictCopy) {
  // Two names of one file stand for a folder that ignores case.
  Space s;
  s.write("a.txt", "one file");
  fs::create_hard_link(s.path("a.txt"), s.path("A.txt"));
  s.track("a", "a.txt");
  const Outcome run = move_one(s, {"a", "a.txt", "A.txt"}, {{"a", remote_item("A.txt", std::nullopt)}});
  EXPECT_EQ(run.report.moved, 1u);
  EXPECT_EQ(s.read("A.txt"), "one file");
  EXPECT_EQ(s.activity().size(), 1u);  // the move only, no conflict
  EXPECT_EQ(s.row_path("a"), "A.txt");
}

// A source that cannot be there (missing, or a file holds its folder's name)
// counts as moved already: only the row follows. One that cannot be looked at
// (behind a symbolic link, which the mirror never follows) is not taken for a
// gone one.
TEST(LocalMoves, GoneSourceOnlyMovesTheRowAndAnUnreadableOneIsNotTakenForIt) {
  struct Case {
    std::string_view shape;
    bool gone;
  };
  for (const Case c : {Case{"missing", true}, Case{"behind a file", true}, Case{"behind a symlink", false}}) {
    Space s;
    if (c.shape == "behind a file") s.write("x", "a file where a folder is expected");
    if (c.shape == "behind a symlink") {
      s.write("real/a.txt", "A");
      fs::create_directory_symlink(s.path("real"), s.path("x"));
    }
    s.track("a", "x/a.txt");
    const Outcome run = move_one(s, {"a", "x/a.txt", "b.txt"}, {{"a", remote_item("b.txt", std::nullopt)}});
    EXPECT_EQ(run.report.moved, c.gone ? 1u : 0u) << c.shape;
    EXPECT_EQ(run.report.errors, c.gone ? 0u : 1u) << c.shape;
    EXPECT_EQ(s.row_path("a"), c.gone ? "b.txt" : "x/a.txt") << c.shape;
    EXPECT_EQ(s.activity().empty(), !c.gone) << c.shape;
    EXPECT_FALSE(s.exists("b.txt")) << c.shape;
  }
}

TEST(LocalMoves, QuarantineIfPresent) {
  Space s;
  EXPECT_TRUE(quarantine_if_present(s.engine(), "absent.txt").has_value());
  EXPECT_FALSE(s.exists(".vorlix"));
  s.write("here.txt", "H");
  ASSERT_TRUE(quarantine_if_present(s.engine(), "here.txt").has_value());
  EXPECT_FALSE(s.exists("here.txt"));
  const auto trash = s.list(".vorlix/trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(s.read(".vorlix/trash/" + trash[0]), "H");
  s.write("f", "a file where a folder is expected");
  const auto refused = quarantine_if_present(s.engine(), "f/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace vorlix::sync
