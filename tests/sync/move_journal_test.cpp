/*
 * Tests recovery of the local move journal. Each test builds a workspace with the Space fixture,
 * stores a list of LocalMove records under the journal key, may replay part of a run by hand, then
 * calls run_local_move_journal and checks the disk tree, the tracked rows and the config keys. A
 * run is modelled in two phases. First every move is staged into its own copy under the moves
 * directory and its row is repointed there, then a staged mark is set. Then copies are placed at
 * their destinations, shallowest first, and their rows are finished. run_script lists those
 * durable steps and perform replays one, so tests can stop after any step; other tests kill a
 * child process at fault points, hand the space to an unprivileged user, or corrupt the journal
 * and check each stop reason.
 */
#include "vorlix/sync/move_journal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "vorlix/fault_point.h"
#include "vorlix/hash.h"
#include "vorlix/sync/local_move.h"

// The parent's environment, copied into the child's in run_child_until_killed.
extern char** environ;

namespace vorlix::sync {
namespace {

using testing::Space;
namespace fs = std::filesystem;

// The child test finds its space directory through this variable; without it the child skips.
constexpr std::string_view kChildDirEnv = "VORLIX_JOURNAL_TEST_DIR";

// The moves prefix followed by n+1 as 32 lowercase hex digits, so n=0 ends in thirty-one zeros and
// a 1, the same stage the old-format journal text spells out below.
std::string stage_of(int n) { return fmt::format("{}{:032x}", kMovesDirPrefix, n + 1); }

// The expected hash is taken from the source's current content, so the source must be written
// before this is called.
LocalMove file_move(Space& s, int n, std::string id, std::string from, std::string to) {
  // The day digit is n+1, so only n below 9 gives a well-formed timestamp; parent and time are
  // what finishing must copy onto the row.
  return LocalMove{sha256_hex(s.read(from)), std::move(id), std::move(from), std::move(to), stage_of(n),
                   "parent-" + std::to_string(n), fmt::format("2026-02-0{}T00:00:00Z", n + 1)};
}

// Folder moves carry no expected hash and a fixed update time; the trailing true is the flag that
// the old-format journal case below lacks.
LocalMove folder_move(int n, std::string id, std::string from, std::string to, std::optional<std::string> parent) {
  return LocalMove{std::nullopt,          std::move(id), std::move(from), std::move(to), stage_of(n), std::move(parent),
                   "2026-03-01T00:00:00Z", true};
}

// ASSERT inside a void helper only leaves this helper, so callers keep running after a failed
// store.
void store_journal(Space& s, const std::vector<LocalMove>& moves) {
  ASSERT_TRUE(store::set_config(s.store(), kMoveJournalKey, write_move_journal(moves).value()).has_value());
}

// A swap, a chain, a folder rename and a folder moved under the renamed one,
// all in one batch, as the local move actions journal them.
std::vector<LocalMove> prepare_batch(Space& s) {
  // Nothing is moved here: the batch is journaled only, so a run from this state starts fresh.
  s.write("a.txt", "A");
  s.write("b.txt", "B");
  s.write("c.txt", "C");
  s.write("d.txt", "D");
  s.write("docs/x.txt", "X");
  s.write("photos/p.jpg", "P");
  // track takes an id, a path and, as the third argument, whether the row is a folder.
  s.track("fa", "a.txt");
  s.track("fb", "b.txt");
  s.track("fc", "c.txt");
  s.track("fd", "d.txt");
  // The folders' children are tracked separately so the subtree renames can be checked on dx and
  // pp.
  s.track("docs", "docs", true);
  s.track("dx", "docs/x.txt");
  s.track("ph", "photos", true);
  s.track("pp", "photos/p.jpg");
  // The service lists fa's content as recorded: its row takes the new version.
  auto fa = s.row("fa").value();
  fa.remote_hash = "hash-a";
  EXPECT_TRUE(store::upsert_entry(s.store(), fa).has_value());
  // fa and fb swap a.txt and b.txt; fc takes d.txt while fd leaves it for e.txt, a chain; docs
  // becomes archive; photos goes to archive/photos. Stage numbers 5 and 4 keep the two folder
  // stages distinct although they are listed in reverse.
  std::vector<LocalMove> moves = {
      file_move(s, 0, "fa", "a.txt", "b.txt"),
      file_move(s, 1, "fb", "b.txt", "a.txt"),
      file_move(s, 2, "fc", "c.txt", "d.txt"),
      file_move(s, 3, "fd", "d.txt", "e.txt"),
      // Listed before the rename of its new parent: finishing must still
      // place the parent first.
      folder_move(5, "ph", "photos", "archive/photos", "docs"),
      folder_move(4, "docs", "docs", "archive", std::nullopt),
  };
  // The journal entry for fa carries the same remote hash as its row.
  moves[0].remote_hash = "hash-a";
  store_journal(s, moves);
  return moves;
}

// Values are "dir" or "file " followed by the content. The moves directory stays, empty;
// docs/x.txt ends at archive/x.txt because it follows the docs rename.
const std::map<std::string, std::string> kSettledTree = {
    {".vorlix", "dir"},
    {".vorlix/moves", "dir"},
    {"a.txt", "file B"},
    {"b.txt", "file A"},
    {"d.txt", "file C"},
    {"e.txt", "file D"},
    {"archive", "dir"},
    {"archive/x.txt", "file X"},
    {"archive/photos", "dir"},
    {"archive/photos/p.jpg", "file P"},
};

// Checks the tree, every row path including the children that only moved with their folder, and
// the finished fields of one folder row and one file row.
void expect_batch_settled(Space& s) {
  EXPECT_EQ(s.tree(), kSettledTree);
  const std::map<std::string, std::string> rows = {
      {"fa", "b.txt"},   {"fb", "a.txt"},         {"fc", "d.txt"},
      {"fd", "e.txt"},   {"docs", "archive"},     {"dx", "archive/x.txt"},
      {"ph", "archive/photos"}, {"pp", "archive/photos/p.jpg"},
  };
  // Streaming the id names the row that failed.
  for (const auto& [id, path] : rows) EXPECT_EQ(s.row_path(id), path) << id;
  const auto ph = s.row("ph");
  ASSERT_TRUE(ph);
  EXPECT_EQ(ph->name, "photos");
  EXPECT_EQ(ph->parent_remote_id, "docs");
  EXPECT_EQ(ph->remote_updated_at, "2026-03-01T00:00:00Z");
  const auto fa = s.row("fa");
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->name, "b.txt");
  EXPECT_EQ(fa->parent_remote_id, "parent-0");
  EXPECT_EQ(fa->remote_updated_at, "2026-02-01T00:00:00Z");
  EXPECT_FALSE(s.config(kMoveJournalKey));
  EXPECT_FALSE(s.config(kMoveStagedKey));
  // Every row at a destination was a moved item's own: nothing to list again.
  EXPECT_FALSE(s.config(kFullListingPendingKey));
}

// ---- What an interrupted run leaves on disk, step by step ------------------

enum class Op { Stage, RepointToStage, Mark, Place, FinishRow };

// One durable change of a replayed run, used to stop a run after any prefix of run_script.
struct Step {
  Op op;
  std::size_t index;  // into the journal
};

// names is indexed by the Op value, so its order must follow the enum; Mark belongs to no single
// move and prints without a path.
std::string describe(const Step& step, const std::vector<LocalMove>& moves) {
  static const char* names[] = {"stage", "row to stage", "mark staged", "place", "row to destination"};
  return step.op == Op::Mark ? names[2] : fmt::format("{} {}", names[static_cast<int>(step.op)], moves[step.index].from);
}

// Every durable change of a run, in the order a run makes them.
std::vector<Step> run_script(const std::vector<LocalMove>& moves) {
  // For the batch of six this yields 6×2 staging steps, one mark and 6×2 placing steps: 25 in all.
  std::vector<Step> steps;
  // Staging goes in journal order: each copy is made, then its row is pointed at the copy.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    steps.push_back({Op::Stage, i});
    steps.push_back({Op::RepointToStage, i});
  }
  // Mark needs no move; index 0 only fills the field, and perform ignores it for Mark.
  steps.push_back({Op::Mark, 0});
  std::vector<std::size_t> order(moves.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Destinations are ordered by slash count, ties keeping journal order. For the batch, the depths
  // are 0,0,0,0,1,0, giving order 0,1,2,3,5,4, so archive is placed before archive/photos.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return std::ranges::count(moves[i].to, '/'); });
  for (std::size_t i : order) {
    steps.push_back({Op::Place, i});
    steps.push_back({Op::FinishRow, i});
  }
  return steps;
}

// Sets the moved row's new path, and when finishing also its name, parent and update time from the
// move, then renames the row with its whole subtree from `from` to `to`. The row must exist.
void move_rows(Space& s, const LocalMove& m, std::string_view from, std::string_view to, bool finish) {
  auto row = s.row(m.remote_id);
  ASSERT_TRUE(row);
  row->rel_path = std::string(to);
  if (finish) {
    row->name = fs::path(m.to).filename().string();
    row->parent_remote_id = m.parent_id;
    row->remote_updated_at = m.updated_at;
  }
  ASSERT_TRUE(store::rename_entry_subtree(s.store(), from, to, row).has_value());
}

// fs::rename throws on failure, so a replay that cannot happen aborts the test rather than being
// silently skipped.
void perform(Space& s, const std::vector<LocalMove>& moves, const Step& step) {
  const LocalMove& m = moves[step.index];
  switch (step.op) {
    case Op::Stage:
      // The moves directory may not exist yet on the first staging.
      fs::create_directories(s.path(kMovesDirPrefix));
      fs::rename(s.path(m.from), s.path(m.stage));
      break;
    case Op::RepointToStage:
      move_rows(s, m, m.from, m.stage, false);
      break;
    case Op::Mark:
      // The value "1" is what marks the batch as fully staged.
      ASSERT_TRUE(store::set_config(s.store(), kMoveStagedKey, "1").has_value());
      break;
    case Op::Place:
      // For a nested destination such as archive/photos this makes archive if needed; for
      // top-level files it is the space root.
      fs::create_directories(s.path(m.to).parent_path());
      fs::rename(s.path(m.stage), s.path(m.to));
      break;
    case Op::FinishRow:
      move_rows(s, m, m.stage, m.to, true);
      break;
  }
}

// ---- Crash points ------------------------------------------------------------

TEST(MoveJournalRecovery, SettlesTheBatchFromEveryPointOfInterruption) {
  // The script depends only on the moves, so a throwaway space is enough to compute it.
  std::vector<Step> script;
  {
    Space probe;
    script = run_script(prepare_batch(probe));
  }
  // done runs from 0, journal only, up to script.size(), every step done but the keys never
  // cleared; recovery must settle every one.
  for (std::size_t done = 0; done <= script.size(); ++done) {
    Space s;
    const auto moves = prepare_batch(s);
    for (std::size_t i = 0; i < done; ++i) perform(s, moves, script[i]);
    SCOPED_TRACE(done == 0 ? std::string("journal written") : "after " + describe(script[done - 1], moves));
    // Recovery runs on a reopened space, as after an interrupted run.
    s.reopen();
    auto result = run_local_move_journal(s.engine());
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, JournalOutcome::Completed);
    expect_batch_settled(s);
  }
}

// After staging a.txt only, the journal has started but c.txt is still at its source.
TEST(MoveJournalRecovery, SourceEditedAfterSomeWereStagedMovesWithItsNewContent) {
  Space s;
  const auto moves = prepare_batch(s);
  const auto script = run_script(moves);
  perform(s, moves, script[0]);  // a.txt staged, its row not yet moved
  // Unlike the fresh-journal case, which is deferred, here the edited source must be carried
  // along: d.txt ends with the edit and e.txt with D.
  s.write("c.txt", "C edited");
  s.reopen();
  ASSERT_EQ(run_local_move_journal(s.engine()), JournalOutcome::Completed);
  EXPECT_EQ(s.read("d.txt"), "C edited");
  EXPECT_EQ(s.read("e.txt"), "D");
  EXPECT_EQ(s.row_path("fc"), "d.txt");
}

// What the person made at a destination while the batch was staged is theirs:
// it stays in sight as a conflict copy, never hidden in the quarantine, and
// the place is reported as set aside.
TEST(MoveJournalRecovery, KeepsWhatAppearedAtADestinationWhileStaged) {
  Space s;
  const auto moves = prepare_batch(s);
  const auto script = run_script(moves);
  // Performs every staging, repointing and the mark, stopping before the first placement.
  for (const Step& step : script) {
    if (step.op == Op::Place) break;
    perform(s, moves, step);
  }
  // e.txt is free at this point: fd was staged from d.txt and nothing was ever at e.txt.
  s.write("e.txt", "made by the user");
  s.reopen();
  SetAside set_aside;
  // The SetAside collector records which destinations had a foreign occupant moved aside.
  ASSERT_EQ(run_local_move_journal(s.engine(), set_aside), JournalOutcome::Completed);
  EXPECT_EQ(s.read("e.txt"), "D");
  EXPECT_EQ(set_aside.places(), std::vector<std::string>{"e.txt"});
  EXPECT_TRUE(s.list(".vorlix/trash").empty());
  std::vector<std::string> copies = s.list("");
  // Keeps only names with the conflict-copy prefix for e.
  std::erase_if(copies, [](const std::string& name) { return !name.starts_with("e (conflit de "); });
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(s.read(copies[0]), "made by the user");
}

// A destination still held by a tracked item: the item goes to quarantine
// whole, and its rows with it, so the moved row can take the path. The
// service may still hold the items of those rows (moved elsewhere
// meanwhile), so they come back through the whole listing, be it a folder's
// child or a file alone at the place.
TEST(MoveJournal, TrackedOccupantOfADestinationLeavesWithItsRows) {
  struct Case {
    const char* name;
    // These are the occupant's tracked ids and paths.
    std::string file;                                        // the occupant's file, "n" or under it
    std::vector<std::pair<std::string, std::string>> rows;  // its tracked ids and paths; folders but the file
  };
  // One case puts a folder with a tracked child at n, the other a single tracked file.
  const Case cases[] = {
      {"a folder with a child", "n/child", {{"dn", "n"}, {"fc", "n/child"}}},
      {"a file alone", "n", {{"fn", "n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    s.write("x", "X");
    s.write("p", "P");
    s.track("fx", "x");
    s.track("fp", "p");
    s.write(c.file, "C");
    // Every row path other than the file itself is tracked as a folder.
    for (const auto& [id, path] : c.rows) s.track(id, path, path != c.file);
    // x goes to n, which a tracked item outside the journal holds; p goes to x, which the first
    // move frees.
    store_journal(s, {file_move(s, 0, "fx", "x", "n"), file_move(s, 1, "fp", "p", "x")});
    ASSERT_EQ(run_local_move_journal(s.engine()), JournalOutcome::Completed);
    EXPECT_EQ(s.read("n"), "X");
    EXPECT_EQ(s.read("x"), "P");
    EXPECT_EQ(s.row_path("fx"), "n");
    EXPECT_EQ(s.row_path("fp"), "x");
    // The occupant's rows are gone, child included, and a full listing is requested to bring them
    // back.
    for (const auto& [id, path] : c.rows) EXPECT_FALSE(s.row(id)) << id;
    EXPECT_EQ(s.config(kFullListingPendingKey), "1");
    const auto trash = s.list(".vorlix/trash");
    ASSERT_EQ(trash.size(), 1u);
    // The file's path below n: "n/child" gives "/child" and "n" gives "", so it can be appended to
    // the quarantined entry's name.
    const std::string below_n = c.file.substr(1);
    EXPECT_EQ(s.read(".vorlix/trash/" + trash[0] + below_n), "C");
  }
}

// ---- Real process kills --------------------------------------------------------

// Runs the journal of the space named by the environment; the parent test arms a
// fault point so that this process dies part-way.
TEST(MoveJournalKill, Child) {
  // Only the parent test sets this variable, so a normal test run skips the child.
  const char* dir = std::getenv(std::string(kChildDirEnv).c_str());
  if (dir == nullptr) GTEST_SKIP() << "only run by the process-kill tests";
  Space s{fs::path(dir)};
  (void)run_local_move_journal(s.engine());
}

// Re-executes this test binary through /proc/self/exe, which is Linux-only, filtered to the child
// test. The child's environment is the parent's plus the fault point and the space directory.
// Returns the killing signal, or -1 on a failed spawn or a normal exit.
int run_child_until_killed(const Space& s, const std::string& fault) {
  std::vector<std::string> env_text = {fmt::format("{}={}", kFaultPointEnv, fault),
                                       fmt::format("{}={}", kChildDirEnv, s.dir().string())};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& e : env_text) env.push_back(e.data());
  // posix_spawn needs a null-terminated array; the pointers borrow env_text's buffers, which
  // outlive the call.
  env.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MoveJournalKill.Child";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(MoveJournalKill, ANewProcessFinishesWhatAKilledOneStarted) {
  struct Case {
    std::string fault;
    std::size_t copies_left;  // staging copies found after the kill
    bool staged;
  };
  // Fault names end in a count. The expected copy counts follow from the batch of six: after three
  // stagings three copies exist and the mark is unset. After two placings 6−2=4 copies remain;
  // after five, 6−5=1, the fifth in placing order being the docs folder.
  const Case cases[] = {
      {"move_journal.staged:3", 3, false},
      {"move_journal.placed:2", 4, true},
      // The first folder reached its destination, its rows still at its copy.
      {"move_journal.placed:5", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Space s;
    prepare_batch(s);
    // Anything but SIGKILL means the fault point never fired, and the checks below would test
    // nothing.
    ASSERT_EQ(run_child_until_killed(s, c.fault), SIGKILL);
    s.reopen();
    EXPECT_EQ(s.list(".vorlix/moves").size(), c.copies_left);
    // The journal must survive the kill so the next run can finish it.
    EXPECT_TRUE(s.config(kMoveJournalKey));
    EXPECT_EQ(s.config(kMoveStagedKey).has_value(), c.staged);
    auto result = run_local_move_journal(s.engine());
    ASSERT_TRUE(result.has_value()) << result.error().text();
    expect_batch_settled(s);
  }
}

// ---- Recovery reasons ----------------------------------------------------------

// p.txt and q.txt swapped, as a fresh journal.
std::vector<LocalMove> prepare_swap(Space& s) {
  s.write("p.txt", "P");
  s.write("q.txt", "Q");
  s.track("p", "p.txt");
  s.track("q", "q.txt");
  // The two moves swap paths, so each destination is the other's source.
  std::vector<LocalMove> moves = {file_move(s, 0, "p", "p.txt", "q.txt"), file_move(s, 1, "q", "q.txt", "p.txt")};
  store_journal(s, moves);
  return moves;
}

// Replays the staging phase in journal order, then sets the staged mark only when asked.
void stage_all(Space& s, const std::vector<LocalMove>& moves, bool mark) {
  for (std::size_t i = 0; i < moves.size(); ++i) {
    perform(s, moves, {Op::Stage, i});
    perform(s, moves, {Op::RepointToStage, i});
  }
  if (mark) perform(s, moves, {Op::Mark, 0});
}

// Folder f moved to g and left there by an interrupted run, its row still at
// its staging copy; `journal` replaces the stored journal text when given.
void place_folder(Space& s, const std::optional<std::string>& journal) {
  s.write("f/inner.txt", "I");
  s.track("f", "f", true);
  const std::vector<LocalMove> moves = {folder_move(0, "f", "f", "g", std::nullopt)};
  store_journal(s, moves);
  if (journal) {
    // The text is replaced before staging; stage_of(0) matches the stage spelled in the raw JSON,
    // so the replay still lines up.
    ASSERT_TRUE(store::set_config(s.store(), kMoveJournalKey, *journal).has_value());
  }
  stage_all(s, moves, true);
  perform(s, moves, {Op::Place, 0});
}

// A state that recovery must refuse, with the reason that the error text must carry.
struct ReasonCase {
  std::string name;
  std::function<void(Space&)> prepare;
  std::string reason;
};

std::vector<ReasonCase> reason_cases() {
  return {
      {"unreadable journal",
       [](Space& s) { ASSERT_TRUE(store::set_config(s.store(), kMoveJournalKey, "[{").has_value()); },
       "Journal de déplacement illisible."},
      {"two moves to one place",
       [](Space& s) {
         auto moves = prepare_swap(s);
         // Both moves now target p's destination.
         moves[1].to = moves[0].to;
         store_journal(s, moves);
       },
       "Journal de déplacement incohérent ; aucun chemin n’a été modifié."},
      {"staging copy is a link",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         fs::create_directories(s.path(kMovesDirPrefix));
         // A symlink sits at p's stage path while p.txt itself is still at its source.
         fs::create_symlink("../../p.txt", s.path(moves[0].stage));
       },
       "Une copie de récupération est un lien symbolique."},
      {"staged, copy gone, no row",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         stage_all(s, moves, true);
         perform(s, moves, {Op::Place, 0});
         // p is placed and its row deleted, so the marked batch has a copy gone with nothing to
         // repoint.
         ASSERT_TRUE(store::delete_entry(s.store(), "p").has_value());
       },
       "Entrée de récupération absente."},
      {"journal that does not mark folders: folder placed, row not at its destination",
       [](Space& s) {
         // As journals were stored before folders were marked.
         place_folder(s, R"([{"expected_hash":null,"remote_id":"f","from":"f","to":"g",)"
                         R"("stage":".vorlix/moves/00000000000000000000000000000001",)"
                         R"("parent_id":null,"updated_at":"2026-03-01T00:00:00Z"}])");
       },
       "Copie temporaire absente ; destination d’un ancien journal non vérifiable."},
      {"folder placed, then gone from its destination",
       [](Space& s) {
         place_folder(s, std::nullopt);
         // The placed folder moved away, so neither its copy nor its destination holds it.
         fs::rename(s.path("g"), s.path("elsewhere"));
       },
       "Copie de déplacement introuvable ou inaccessible."},
      {"folder placed, then a file in its place",
       [](Space& s) {
         place_folder(s, std::nullopt);
         fs::rename(s.path("g"), s.path("elsewhere"));
         // Something now sits at the destination, but it is a file, not the folder.
         s.write("g", "not the folder");
       },
       "Le contenu de la copie de déplacement a changé."},
      {"staged, copy gone, nothing at the destination",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         stage_all(s, moves, true);
         perform(s, moves, {Op::Place, 0});
         // The file was placed and then moved off its destination.
         fs::rename(s.path(moves[0].to), s.path("elsewhere.txt"));
       },
       "Copie de déplacement introuvable ou inaccessible."},
      {"staging copy is a pipe",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         fs::create_directories(s.path(kMovesDirPrefix));
         // A named pipe at the stage path, where a regular file is expected.
         ASSERT_EQ(::mkfifo(s.path(moves[0].stage).c_str(), 0600), 0);
       },
       "Copie de déplacement non ordinaire."},
      {"started journal, folder at a file's source",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         // Only the second move is staged, so the journal counts as started.
         perform(s, moves, {Op::Stage, 1});  // started: q.txt staged
         fs::remove(s.path("p.txt"));
         fs::create_directory(s.path("p.txt"));
       },
       "Copie de déplacement non ordinaire."},
      {"staging copy edited",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         stage_all(s, moves, false);
         // The staged copy no longer matches its expected hash; the mark is left unset.
         s.write(moves[1].stage, "Q changed");
       },
       "Le contenu de la copie de déplacement a changé."},
      {"destination edited after the move",
       [](Space& s) {
         const auto moves = prepare_swap(s);
         stage_all(s, moves, true);
         perform(s, moves, {Op::Place, 0});
         s.write(moves[0].to, "P changed");
       },
       "Le contenu de la copie de déplacement a changé."},
  };
}

// Beyond the error text, the tree and both keys must be unchanged, and a second run must give the
// same result.
TEST(MoveJournalRecovery, EachInconsistencyStopsWithItsReasonAndTouchesNothing) {
  for (const ReasonCase& c : reason_cases()) {
    SCOPED_TRACE(c.name);
    Space s;
    c.prepare(s);
    s.reopen();
    // Snapshots are taken after reopening, so they describe the state recovery sees.
    const auto before = s.tree();
    const auto journal = s.config(kMoveJournalKey);
    const auto staged = s.config(kMoveStagedKey);
    const auto result = run_local_move_journal(s.engine());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), recovery_required_text(c.reason));
    EXPECT_EQ(s.tree(), before);
    EXPECT_EQ(s.config(kMoveJournalKey), journal);
    EXPECT_EQ(s.config(kMoveStagedKey), staged);
    // The same answer again: nothing was repaired on the way.
    EXPECT_EQ(run_local_move_journal(s.engine()), result);
  }
}

TEST(MoveJournalRecovery, RecoveryTextIsExact) {
  EXPECT_EQ(recovery_required_text("Journal de déplacement illisible."),
            "RECOVERY_REQUIRED: Journal de déplacement illisible. Conservez la base, le journal et .vorlix/moves ; "
            "restaurez les copies manquantes avec l’assistance avant de reprendre.");
}

// Each single-move journal breaks one rule: the stage is outside the moves prefix, empty, nested
// or ".."; the id or the source is empty; or a path is doubled, absolute, trailing-slashed,
// escaping, dot-led, inside .vorlix, case-folded to it, or has a backslash. Three pairs then share
// an id, a source or a stage.
TEST(MoveJournalRecovery, RefusesIncoherentJournalsBeforeTouchingAnything) {
  const std::string stage = stage_of(0);
  const std::vector<LocalMove> incoherent = {
      {std::nullopt, "r", "a", "b", "x/0123", std::nullopt, ""},
      {std::nullopt, "r", "a", "b", ".vorlix/moves/", std::nullopt, ""},
      {std::nullopt, "r", "a", "b", ".vorlix/moves/x/y", std::nullopt, ""},
      {std::nullopt, "r", "a", "b", ".vorlix/moves/..", std::nullopt, ""},
      {std::nullopt, "", "a", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "a//c", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "/a", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "a", "b/", stage, std::nullopt, ""},
      {std::nullopt, "r", "a/../..", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "a", "./b", stage, std::nullopt, ""},
      {std::nullopt, "r", ".vorlix/owner", "b", stage, std::nullopt, ""},
      {std::nullopt, "r", "a", ".VORLIX/x", stage, std::nullopt, ""},
      {std::nullopt, "r", "a", "b\\c", stage, std::nullopt, ""},
  };
  const auto other = [](std::string id, std::string from, std::string to, std::string stage) {
    return LocalMove{std::nullopt, std::move(id), std::move(from), std::move(to), std::move(stage), std::nullopt, ""};
  };
  std::vector<std::vector<LocalMove>> journals;
  for (const LocalMove& m : incoherent) journals.push_back({m});
  journals.push_back({other("r", "a", "b", stage), other("r", "c", "d", stage_of(1))});   // same remote id
  journals.push_back({other("r", "a", "b", stage), other("s", "a", "d", stage_of(1))});   // same source
  journals.push_back({other("r", "a", "b", stage), other("s", "c", "d", stage)});         // same stage
  // The trace shows the serialized journal, so the failing case can be seen.
  for (const auto& journal : journals) {
    SCOPED_TRACE(write_move_journal(journal).value());
    Space s;
    s.write("a", "A");
    store_journal(s, journal);
    const auto result = run_local_move_journal(s.engine());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              recovery_required_text("Journal de déplacement incohérent ; aucun chemin n’a été modifié."));
    // Refusal comes before even the moves directory is made, unlike the empty journal, which
    // creates it.
    EXPECT_FALSE(s.exists(".vorlix"));
  }
}

TEST(MoveJournalRecovery, CopyThatVanishesWhileFinishing) {
  // Contrived: a destination already reached lies inside a place that an
  // earlier move of the same run must clear into the quarantine first.
  Space s;
  s.write("fdir/inner.txt", "I");
  s.write("y.txt", "Y");
  s.track("f", "fdir", true);
  s.track("y", "y.txt");
  const std::vector<LocalMove> moves = {folder_move(0, "f", "fdir", "a", std::nullopt),
                                        file_move(s, 1, "y", "y.txt", "a/y")};
  store_journal(s, moves);
  stage_all(s, moves, true);
  // y is placed first, which creates a directory a for it; the folder f must then reach a, held by
  // that untracked directory.
  perform(s, moves, {Op::Place, 1});  // y reached a/y, its row still at its stage
  s.reopen();
  const auto result = run_local_move_journal(s.engine());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), recovery_required_text("Copie de déplacement disparue pendant la récupération."));
  // Nothing was lost: the folder holding y, which no row stands for, was set
  // aside whole as a conflict copy.
  std::vector<std::string> copies = s.list("");
  std::erase_if(copies, [](const std::string& name) { return !name.starts_with("a (conflit de "); });
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(s.read(copies[0] + "/y"), "Y");
  // The folder still reached its destination while the journal remains for a later run.
  EXPECT_EQ(s.read("a/inner.txt"), "I");
  EXPECT_TRUE(s.config(kMoveJournalKey));
}

// Runs `body` in a child process that has given up root, over a space that
// belongs to the unprivileged user; answers the text the child reports.
std::string run_unprivileged(Space& s, const std::function<std::string(Space&)>& body) {
  // 65534 is the uid and gid given to the space and taken by the child.
  const uid_t nobody = 65534;
  // lchown changes links themselves rather than their targets; the root is changed separately
  // because the iterator skips it.
  for (const auto& e : fs::recursive_directory_iterator(s.dir())) {
    EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  }
  EXPECT_EQ(::lchown(s.dir().c_str(), nobody, nobody), 0);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  // The child drops its gid before its uid, since once the uid is dropped setgid would fail. It
  // reports "privileges" if either fails and leaves with _exit, skipping the test framework's
  // teardown.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "privileges";
    if (::setgid(nobody) == 0 && ::setuid(nobody) == 0) {
      Space child{s.dir()};
      out = body(child);
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once the child has exited, because the parent closed its
  // own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(MoveJournalRecovery, UnreadableCopiesStopWithTheirReasons) {
  // Only root can chown the space to another user and drop to it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the space to an unprivileged user";
  const auto run = [](Space& child) {
    auto r = run_local_move_journal(child.engine());
    return r ? std::string("completed") : r.error().text();
  };
  {
    SCOPED_TRACE("copy that cannot be opened");
    Space s;
    const auto moves = prepare_swap(s);
    perform(s, moves, {Op::Stage, 0});
    // With no permission bits, the unprivileged child can see the copy but not open it.
    fs::permissions(s.path(moves[0].stage), fs::perms::none);
    const auto before = s.tree();
    s.reopen();
    EXPECT_EQ(run_unprivileged(s, run), recovery_required_text("Copie de déplacement illisible."));
    EXPECT_EQ(s.tree(), before);
  }
  {
    SCOPED_TRACE("copy whose metadata cannot be read");
    Space s;
    const auto moves = prepare_swap(s);
    perform(s, moves, {Op::Stage, 0});
    const auto before = s.tree();
    // Without the execute bit, the names in the moves directory can be listed but not stat'd; it
    // is restored afterwards so the tree snapshot can be read.
    fs::permissions(s.path(".vorlix/moves"), fs::perms::owner_read | fs::perms::owner_write);
    s.reopen();
    EXPECT_EQ(run_unprivileged(s, run), recovery_required_text("Impossible de lire une copie de récupération."));
    fs::permissions(s.path(".vorlix/moves"), fs::perms::owner_all);
    EXPECT_EQ(s.tree(), before);
  }
}

// ---- Fresh journals, deferral, simple runs ------------------------------------

TEST(MoveJournal, NoJournalCompletesWithoutTouchingTheFolder) {
  Space s;
  // With no journal, the run creates nothing, not even .vorlix.
  EXPECT_EQ(run_local_move_journal(s.engine()), JournalOutcome::Completed);
  EXPECT_FALSE(s.exists(".vorlix"));
}

TEST(MoveJournal, EmptyJournalIsSettled) {
  Space s;
  ASSERT_TRUE(store::set_config(s.store(), kMoveJournalKey, "[]").has_value());
  EXPECT_EQ(run_local_move_journal(s.engine()), JournalOutcome::Completed);
  // An empty journal still creates the moves directory and clears both keys.
  EXPECT_TRUE(fs::is_directory(s.path(".vorlix/moves")));
  EXPECT_FALSE(s.config(kMoveJournalKey));
  EXPECT_FALSE(s.config(kMoveStagedKey));
}

TEST(MoveJournal, FreshJournalWhoseSourceChangedIsDeferred) {
  // Each change hits q.txt before any staging, which makes the journal fresh rather than started.
  const std::vector<std::pair<std::string, std::function<void(Space&)>>> changes = {
      {"edited", [](Space& s) { s.write("q.txt", "Q edited"); }},
      {"removed", [](Space& s) { fs::remove(s.path("q.txt")); }},
      {"replaced by a folder", [](Space& s) { fs::remove(s.path("q.txt")); fs::create_directory(s.path("q.txt")); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Space s;
    prepare_swap(s);
    change(s);
    const auto before = s.tree();
    // Starting from "0" makes the switch to "1" observable.
    ASSERT_TRUE(store::set_config(s.store(), "local_retry_pending", "0").has_value());
    EXPECT_EQ(run_local_move_journal(s.engine()), JournalOutcome::Deferred);
    auto after = s.tree();
    // Only the .vorlix directories may be created; everything else stays as it was.
    after.erase(".vorlix");
    after.erase(".vorlix/moves");
    EXPECT_EQ(after, before);
    // The whole batch is deferred: p's row stays put even though p.txt was unchanged.
    EXPECT_EQ(s.row_path("p"), "p.txt");
    EXPECT_FALSE(s.config(kMoveJournalKey));
    EXPECT_FALSE(s.config(kMoveStagedKey));
    EXPECT_EQ(s.config("local_retry_pending"), "1");
    const auto rows = s.activity();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "move");
    EXPECT_EQ(rows[0].rel_path, "q.txt");
    EXPECT_EQ(rows[0].direction, "down");
    EXPECT_EQ(rows[0].detail, "déplacement reporté : fichier modifié localement avant son déplacement");
  }
}

TEST(MoveJournal, CancellationWhileHashingStopsBeforeAnythingMoves) {
  Space s;
  prepare_swap(s);
  // The flag is raised before the run, so the run stops while hashing sources.
  s.engine().cancel_flag->store(true);
  const auto before = s.tree();
  const auto result = run_local_move_journal(s.engine());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text().find("SYNC_CANCELLED"), std::string::npos) << result.error().text();
  auto after = s.tree();
  after.erase(".vorlix");
  after.erase(".vorlix/moves");
  EXPECT_EQ(after, before);
  // The journal stays for a later run.
  EXPECT_TRUE(s.config(kMoveJournalKey));
}

TEST(MoveJournal, RepointEntryMovesTheRowAndItsSubtree) {
  Space s;
  s.track("d", "dir", true);
  s.track("c", "dir/child.txt");
  // dirt.txt shares the prefix "dir" without being under it, so it must not follow the subtree
  // rename.
  s.track("n", "dirt.txt");
  ASSERT_TRUE(repoint_entry(s.engine(), "d", "dir", "moved").has_value());
  EXPECT_EQ(s.row_path("d"), "moved");
  EXPECT_EQ(s.row_path("c"), "moved/child.txt");
  EXPECT_EQ(s.row_path("n"), "dirt.txt");
  // An unknown id fails with its own error and touches no row.
  const auto missing = repoint_entry(s.engine(), "nobody", "x", "y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "entrée de déplacement absente");
}

}  // namespace
}  // namespace vorlix::sync
