#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/entries.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using test::TempDir;
using ::testing::StartsWith;

Entry folder(const std::string& id, const std::string& path, std::optional<std::string> parent = std::nullopt) {
  return Entry{.remote_id = id, .item_type = "folder", .parent_remote_id = std::move(parent),
               .name = path.substr(path.rfind('/') + 1), .rel_path = path, .remote_updated_at = "2024-01-01"};
}

Entry file(const std::string& id, const std::string& path, std::optional<std::string> parent = std::nullopt) {
  Entry e = folder(id, path, std::move(parent));
  e.item_type = "file";
  return e;
}

class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_ok(tmp_ / "sync.db"); ASSERT_TRUE(store_); }

  void add(const Entry& e) { ASSERT_TRUE(upsert_entry(*store_, e).has_value()) << e.rel_path; }

  // follow_entry_moves in a transaction of its own, which must commit.
  std::vector<StoreResult<void>> follow(const std::vector<EntryMove>& moves) {
    std::vector<StoreResult<void>> outcomes;
    EXPECT_TRUE(store_->with_connection([&](Connection& conn) {
      return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
        auto followed = follow_entry_moves(tx, moves);
        if (!followed) return std::unexpected(followed.error());
        outcomes = std::move(*followed);
        return {};
      });
    }));
    return outcomes;
  }

  // rel_path -> status of every row.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    const auto all = load_entries(*store_).value();
    for (const Entry& e : all) out[e.rel_path] = e.status;
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(EntriesTest, RoundTripOfEveryField) {
  const Entry full{"id1", "file", "p", "n.txt", "d/n.txt", 42, "2024-05-01T10:00:00Z", "rh",
                   -1700000000123456789, 41, "lh", "conflict", "erreur"};
  Entry bare = file("id2", "bare");
  add(full);
  add(bare);
  EXPECT_EQ(entry_by_id(*store_, "id1").value(), full);
  EXPECT_EQ(entry_by_path(*store_, "bare").value(), bare);
  EXPECT_EQ(entry_by_path(*store_, "missing").value(), std::nullopt);
  EXPECT_EQ(entry_by_id(*store_, "missing").value(), std::nullopt);
  auto all = load_entries(*store_).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], full);
  EXPECT_EQ(all[1], bare);
}

// Many ids' paths (and many paths' ids) at once, in the order asked (none
// for a key without a row), as the rows are now: after a move, these reads
// and the single-row ones (kept statements) all see the rows where it put them.
TEST_F(EntriesTest, PathsByIdAndIdsByPathInTheOrderAskedAsTheRowsAreNow) {
  add(folder("d", "d"));
  add(file("f", "d/f", "d"));
  add(file("g", "g"));
  using Paths = std::vector<std::optional<std::string>>;
  const std::vector<std::string_view> ids{"g", "missing", "f", "g"};
  EXPECT_EQ(entry_paths_by_id(*store_, ids).value(), (Paths{"g", std::nullopt, "d/f", "g"}));
  const std::vector<std::string_view> paths{"d/f", "e/f", "d"};
  EXPECT_EQ(entry_ids_by_path(*store_, paths).value(), (Paths{"f", std::nullopt, "d"}));
  EXPECT_EQ(entry_by_id(*store_, "f").value()->rel_path, "d/f");
  EXPECT_EQ(entry_by_path(*store_, "d/f").value()->remote_id, "f");
  ASSERT_TRUE(rename_entry_subtree(*store_, "d", "e", folder("d", "e")));
  EXPECT_EQ(entry_paths_by_id(*store_, ids).value(), (Paths{"g", std::nullopt, "e/f", "g"}));
  EXPECT_EQ(entry_ids_by_path(*store_, paths).value(), (Paths{std::nullopt, "f", std::nullopt}));
  EXPECT_EQ(entry_by_id(*store_, "f").value()->rel_path, "e/f");
  EXPECT_EQ(entry_by_path(*store_, "d/f").value(), std::nullopt);
  EXPECT_TRUE(entry_paths_by_id(*store_, {}).value().empty());
}

// One buffer serves every row: a row of NULLs after a full one keeps none of
// its values, whether the reader took the full one's texts or copied them.
TEST_F(EntriesTest, RowsReadOneAtATimeAreTheLoadedRows) {
  add(Entry{"id1", "file", "p", "n.txt", "d/n.txt", 42, "2024-05-01T10:00:00Z", "rh", 7, 41, "lh", "conflict", "e"});
  add(file("id2", "bare"));
  add(Entry{"id3", "file", "q", "m.txt", "d/m.txt", 3, "2024-05-02T10:00:00Z", "rh3", 8, 3, "lh3", "error", "e3"});
  add(folder("id4", "d"));
  std::vector<Entry> seen;
  ASSERT_TRUE(for_each_entry(*store_, [&](Entry& e) { seen.push_back(seen.size() % 2 == 0 ? std::move(e) : e); }));
  EXPECT_EQ(seen, load_entries(*store_).value());
}

// A row written less than the margin after its file's time is racily clean
// until a proved content check refreshes the moment it was written.
TEST_F(EntriesTest, RacilyCleanRowsUntilAContentCheckRefreshesThem) {
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t hour_ns = 3600LL * 1'000'000'000;
  Entry fresh = file("fresh", "fresh.txt");
  fresh.local_mtime_ns = now_ns;
  fresh.local_size = 3;
  fresh.local_hash = "h";
  Entry old = file("old", "old.txt");
  old.local_mtime_ns = now_ns - hour_ns;
  old.local_size = 3;
  old.local_hash = "h";
  Entry folder_row = folder("dir", "dir");
  folder_row.local_mtime_ns = now_ns;
  for (const Entry& e : {fresh, old, folder_row}) add(e);
  EXPECT_EQ(racily_clean_entry_ids(*store_, 2).value(), std::vector<std::string>{"fresh"});

  // Both rows written two hours ago: the old file's time is an hour past its
  // row's moment, so it is racily clean; a check that saw other values refreshes nothing.
  ASSERT_TRUE(store_->with_connection([](Connection& c) {
    return Statement::prepare(c, "UPDATE entries SET updated_at_local = datetime('now', '-2 hours')")->run();
  }));
  EXPECT_EQ(racily_clean_entry_ids(*store_, 2).value(), (std::vector<std::string>{"fresh", "old"}));
  ASSERT_TRUE(refresh_entry_record_times(*store_, {{"old", old.local_mtime_ns.value(), 3, "other"},
                                                   {"fresh", now_ns, 4, "h"}}));
  EXPECT_EQ(racily_clean_entry_ids(*store_, 2).value(), (std::vector<std::string>{"fresh", "old"}));
  ASSERT_TRUE(refresh_entry_record_times(*store_, {{"old", old.local_mtime_ns.value(), 3, "h"}}));
  EXPECT_EQ(racily_clean_entry_ids(*store_, 2).value(), std::vector<std::string>{"fresh"});
}

TEST_F(EntriesTest, UpsertReplacesEveryFieldOfTheSameId) {
  add(file("id", "a.txt"));
  Entry changed = file("id", "b.txt", "parent");
  changed.size_bytes = 7;
  changed.local_hash = "h";
  add(changed);
  EXPECT_EQ(load_entries(*store_).value(), std::vector<Entry>{changed});
  ASSERT_TRUE(delete_entry(*store_, "id"));
  EXPECT_TRUE(delete_entry(*store_, "id").has_value());
  EXPECT_TRUE(load_entries(*store_).value().empty());
}

// A held copy's identity stays on its row through every other write of the
// row (an upsert, a move of the folder holding it) and goes only with it; a
// save keeps exactly what it is given, on the rows that exist.
TEST_F(EntriesTest, AHeldCopyIdentityGoesOnlyWithItsRow) {
  add(folder("p", "Projets"));
  add(folder("g", "Projets/garde", "p"));
  add(folder("a", "autre"));
  ASSERT_TRUE(save_held_copy_identity_texts(*store_, {{"g", "G"}, {"a", "A"}, {"parti", "X"}}));
  Entry garde = folder("g", "Projets/garde", "p");
  garde.status = "ignored";
  add(garde);
  ASSERT_TRUE(rename_entry_subtree(*store_, "Projets", "Travaux", folder("p", "Travaux")));
  EXPECT_EQ(load_held_copy_identity_texts(*store_).value(), (HeldCopyIdentityTexts{{"g", "G"}, {"a", "A"}}));
  ASSERT_TRUE(delete_entry(*store_, "a"));
  add(folder("a", "autre"));
  EXPECT_EQ(load_held_copy_identity_texts(*store_).value(), (HeldCopyIdentityTexts{{"g", "G"}}));
  ASSERT_TRUE(save_held_copy_identity_texts(*store_, {{"a", "A2"}}));
  EXPECT_EQ(load_held_copy_identity_texts(*store_).value(), (HeldCopyIdentityTexts{{"a", "A2"}}));
}

TEST_F(EntriesTest, ConstraintViolationsWriteNothing) {
  add(file("a", "x"));
  Entry taken = file("b", "x");
  Entry bad_type = file("c", "y");
  bad_type.item_type = "link";
  Entry bad_status = file("d", "z");
  bad_status.status = "done";
  for (const Entry& e : {taken, bad_type, bad_status}) {
    auto result = upsert_entry(*store_, e);
    ASSERT_FALSE(result.has_value()) << e.remote_id;
    EXPECT_EQ(result.error().kind(), StoreError::Kind::Sqlite);
  }
  EXPECT_THAT(upsert_entry(*store_, taken).error().text(),
              StartsWith("sqlite: UNIQUE constraint failed: entries.rel_path"));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(EntriesTest, ValueOfAnotherStorageClassFailsTheWholeLoad) {
  add(file("good", "good"));
  add(file("bad", "bad"));
  for (const char* sql : {"UPDATE entries SET local_size = 'abc' WHERE remote_id = 'bad'",
                          "UPDATE entries SET local_size = NULL, remote_updated_at = x'3132' WHERE remote_id = 'bad'"}) {
    SCOPED_TRACE(sql);
    testing::exec(*store_, sql);
    auto all = load_entries(*store_);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_FALSE(entry_by_id(*store_, "bad").has_value());
    EXPECT_TRUE(entry_by_id(*store_, "good").has_value());
  }
}

TEST_F(EntriesTest, MarkIgnoredCoversThePathAndWhatIsUnderIt) {
  for (const char* p : {"a", "a/b", "a/b/c", "a/bc", "ab/x"}) add(file(p, p));
  ASSERT_TRUE(mark_entries_ignored(*store_, {}));
  const auto untouched = rows();
  EXPECT_TRUE(std::none_of(untouched.begin(), untouched.end(), [](auto& r) { return r.second == "ignored"; }));
  ASSERT_TRUE(mark_entries_ignored(*store_, {"a/b"}));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a", "synced"}, {"a/b", "ignored"}, {"a/b/c", "ignored"},
                                                        {"a/bc", "synced"}, {"ab/x", "synced"}}));
}

TEST_F(EntriesTest, RenameSubtreeMovesOnlyWhatIsUnderTheOldPath) {
  add(folder("A", "a"));
  add(folder("X", "a/x", "A"));
  add(file("Y", "a/x/y", "X"));
  add(file("Z", "ab/z"));
  ASSERT_TRUE(rename_entry_subtree(*store_, "a", "b", std::nullopt));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"a", "synced"}, {"b/x", "synced"}, {"b/x/y", "synced"}, {"ab/z", "synced"}}));
  // The rows under it keep their own name and parent.
  EXPECT_EQ(entry_by_path(*store_, "b/x").value()->name, "x");
  EXPECT_EQ(entry_by_path(*store_, "b/x").value()->parent_remote_id, "A");

  ASSERT_TRUE(rename_entry_subtree(*store_, "b", "c/d", folder("A", "c/d", "P")));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"c/d", "synced"}, {"c/d/x", "synced"}, {"c/d/x/y", "synced"}, {"ab/z", "synced"}}));
  EXPECT_EQ(entry_by_id(*store_, "A").value()->parent_remote_id, "P");
}

TEST_F(EntriesTest, RenameSubtreeCountsCharactersNotBytes) {
  add(file("1", "é/x"));
  add(file("2", "éa/y"));
  ASSERT_TRUE(rename_entry_subtree(*store_, "é", "e", std::nullopt));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"e/x", "synced"}, {"éa/y", "synced"}}));
}

TEST_F(EntriesTest, RenameSubtreeIntoATakenPathChangesNothing) {
  add(file("1", "a/x"));
  add(file("2", "a/y"));
  add(file("3", "b/y"));
  auto before = rows();
  auto renamed = rename_entry_subtree(*store_, "a", "b", std::nullopt);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(renamed.error().text(), StartsWith("sqlite: UNIQUE constraint failed"));
  EXPECT_EQ(rows(), before);
  // A moved entry that collides undoes the prefix update too.
  add(file("4", "c"));
  ASSERT_FALSE(rename_entry_subtree(*store_, "a", "d", file("9", "c")).has_value());
  EXPECT_TRUE(entry_by_path(*store_, "a/x").value().has_value());
}

// Moves followed in one transaction leave the rows rename_entry_subtree leaves
// with each item's row read back and placed anew; a move that collides is
// undone alone, the moves before and after it kept.
TEST_F(EntriesTest, FollowedMovesAreEachAllOrNothingInOneTransaction) {
  Entry x = file("X", "a/x", "A");
  x.local_hash = "lh";
  x.remote_hash = "rh";
  x.status = "conflict";
  for (const Entry& e : {folder("A", "a"), x, file("Y", "a/x/y", "X"), folder("B", "b"), file("BY", "b/y", "B"),
                         file("C", "c")}) {
    add(e);
  }
  const std::vector<EntryMove> moves{
      {"A", "a", "n", EntryPlace{"n", "P", "v2"}},
      {"X", "a/x", "n/x2", EntryPlace{"x2", std::nullopt, "v3", "rh"}},  // carried by A's move, then renamed
      {"B", "b", "c", EntryPlace{"c", std::nullopt, "v4"}},       // onto the tracked "c"
      {"Q", "q", "r", EntryPlace{"r", std::nullopt, "v5"}},       // no row: nothing to do
      {"Y", "n/x/y", "n/y", std::nullopt},                        // its own row left as it is
  };
  const std::vector<StoreResult<void>> outcomes = follow(moves);
  ASSERT_EQ(outcomes.size(), moves.size());
  EXPECT_TRUE(outcomes[0] && outcomes[1] && outcomes[3] && outcomes[4]);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_THAT(outcomes[2].error().text(), StartsWith("sqlite: UNIQUE constraint failed"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"n", "synced"}, {"n/x2", "conflict"}, {"n/x/y", "synced"}, {"b", "synced"},
                        {"b/y", "synced"}, {"c", "synced"}}));
  Entry placed = x;
  placed.rel_path = "n/x2";
  placed.name = "x2";
  placed.parent_remote_id = std::nullopt;
  placed.remote_updated_at = "v3";
  EXPECT_EQ(entry_by_id(*store_, "X").value(), placed);
  EXPECT_EQ(entry_by_id(*store_, "A").value()->parent_remote_id, "P");
  EXPECT_EQ(entry_by_id(*store_, "B").value(), folder("B", "b"));
}

// A move onto its own path is an item its folder's move already carried: its
// row only takes the service's place (a row that has it is left alone), and a
// path another row holds refuses it alone.
TEST_F(EntriesTest, AMoveOntoItsOwnPathOnlyPlacesItsRow) {
  Entry w = file("W", "n/w", "N");
  w.remote_hash = "rh";
  for (const Entry& e : {folder("N", "n"), w, file("V", "n/v", "N"), file("U", "u")}) add(e);
  const std::vector<EntryMove> moves{
      {"W", "n/w", "n/w", EntryPlace{"w", "N", "v2", "rh"}},    // a new version
      {"V", "n/v", "n/v", EntryPlace{"v", "N", "2024-01-01"}},  // nothing new
      {"U", "n/v", "n/v", EntryPlace{"v", "N", "v3"}},          // onto V's path
      {"W", "n/w", "n/w", std::nullopt},                        // nothing to place
  };
  const std::vector<StoreResult<void>> outcomes = follow(moves);
  ASSERT_EQ(outcomes.size(), moves.size());
  EXPECT_TRUE(outcomes[0] && outcomes[1] && outcomes[3]);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_THAT(outcomes[2].error().text(), StartsWith("sqlite: UNIQUE constraint failed"));
  Entry placed = w;
  placed.remote_updated_at = "v2";
  EXPECT_EQ(entry_by_id(*store_, "W").value(), placed);
  EXPECT_EQ(entry_by_id(*store_, "V").value(), file("V", "n/v", "N"));
  EXPECT_EQ(entry_by_id(*store_, "U").value(), file("U", "u"));
}

// A moved row takes the service's version only for content known to be the
// one it records: a folder's, or a file's whose listed hash is its own. Any
// other file keeps its version (the service's change of content still to come
// down), while taking the new place all the same.
TEST_F(EntriesTest, MovedRowTakesTheServiceVersionOnlyForKnownContent) {
  struct Case {
    const char* id;
    bool is_folder;
    std::optional<std::string> recorded_hash;
    std::optional<std::string_view> listed_hash;
    bool takes_version;
  };
  const Case cases[] = {
      {"folder", true, std::nullopt, std::nullopt, true},
      {"same hash", false, "h1", "h1", true},
      {"other hash", false, "h1", "h2", false},
      {"hash not listed", false, "h1", std::nullopt, false},
      {"hash not recorded", false, std::nullopt, "h1", false},
      {"neither", false, std::nullopt, std::nullopt, false},
  };
  std::vector<EntryMove> moves;
  std::vector<std::string> paths;
  paths.reserve(std::size(cases));
  for (const Case& c : cases) paths.push_back(fmt::format("{}-moved", c.id));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Entry e = c.is_folder ? folder(c.id, c.id) : file(c.id, c.id);
    e.remote_hash = c.recorded_hash;
    add(e);
    moves.push_back({c.id, c.id, paths[i], EntryPlace{paths[i], "P", "v2", c.listed_hash}});
  }
  for (const StoreResult<void>& outcome : follow(moves)) EXPECT_TRUE(outcome);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto row = entry_by_id(*store_, c.id).value();
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->rel_path, paths[i]) << c.id;
    EXPECT_EQ(row->parent_remote_id, "P") << c.id;
    EXPECT_EQ(row->remote_updated_at, c.takes_version ? "v2" : "2024-01-01") << c.id;
    EXPECT_EQ(row->remote_hash, c.recorded_hash) << c.id;
  }
  // One move alone (follow_entry_move) keeps to the same rule.
  ASSERT_TRUE(follow_entry_move(*store_, {"other hash", paths[2], "back", EntryPlace{"back", "P", "v3", "h2"}}));
  EXPECT_EQ(entry_by_id(*store_, "other hash").value()->remote_updated_at, "2024-01-01");
  ASSERT_TRUE(follow_entry_move(*store_, {"other hash", "back", "back", EntryPlace{"back", "P", "v3", "h1"}}));
  EXPECT_EQ(entry_by_id(*store_, "other hash").value()->remote_updated_at, "v3");
}

TEST_F(EntriesTest, DeleteSubtreeFollowsParentsWhateverThePaths) {
  add(folder("A", "a"));
  add(file("B", "a/b", "A"));
  add(folder("C", "elsewhere", "A"));
  add(file("D", "elsewhere/d", "C"));
  add(file("E", "ab/e"));
  add(file("F", "a/stray"));  // under the path but not a descendant
  // Set aside: the copy of an excluded folder the service moved into A, lying
  // elsewhere here, stays with what it holds; so does one lying under A,
  // held where it lies as the folder around it goes.
  Entry aside = folder("G", "photos", "A");
  aside.status = "ignored";
  add(aside);
  Entry inside_aside = file("H", "photos/h", "G");
  inside_aside.status = "ignored";
  add(inside_aside);
  Entry under = folder("I", "a/i", "A");
  under.status = "ignored";
  add(under);
  ASSERT_TRUE(delete_entry_subtree(*store_, "A"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"ab/e", "synced"},
                                                         {"a/stray", "synced"},
                                                         {"a/i", "ignored"},
                                                         {"photos", "ignored"},
                                                         {"photos/h", "ignored"}}));
}

// A kept row (its item lives on elsewhere) stays with what hangs from it,
// wherever its children's paths lie; a row reachable another way still goes.
TEST_F(EntriesTest, DeleteSubtreeNeverEntersAKeptRow) {
  add(folder("A", "a"));
  add(folder("S", "a/s", "A"));
  add(folder("T", "t", "S"));
  add(file("U", "t/u", "T"));
  add(file("V", "a/v", "A"));
  // Past the most parameters a statement may take here (250,000), and ids quoting JSON.
  std::vector<std::string> kept = {"S", "missing", "with \"quote\" and \\"};
  for (int i = 0; i < 300'000; ++i) kept.push_back(fmt::format("other-{}", i));
  ASSERT_TRUE(delete_entry_subtree(*store_, "A", kept));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a/s", "synced"}, {"t", "synced"}, {"t/u", "synced"}}));
}

TEST_F(EntriesTest, DeleteAtPathCoversThePathAndWhatIsUnderIt) {
  for (const char* p : {"a", "a/b", "a/b/c", "a/bc", "ab/x", "é/x", "éa/y"}) add(file(p, p));
  ASSERT_TRUE(delete_entries_at(*store_, "a/b"));
  ASSERT_TRUE(delete_entries_at(*store_, "é"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"a", "synced"}, {"a/bc", "synced"}, {"ab/x", "synced"}, {"éa/y", "synced"}}));
}

// Paths beside and under the prefixes below: siblings whose next byte sorts
// before '/' (' ', '-', '.'), at '0' just after it, or far after it; a path
// ending in '/'; other letter case; multi-byte characters; the empty path and
// a path starting with '/' for the empty prefix.
const std::vector<std::string> kTrickyPaths = {
    "",    "/x",    "a",    "a b",  "a b/x", "a-b",   "a-b/x", "a.b", "a0",  "a0/x",  "a/",    "a//x", "a/ ",
    "a/-", "a/b",   "a/b/c", "a/bc", "a/é",  "ab",    "ab/x",  "A/x", "é",   "é/x",   "é/x/y", "éa",   "éa/y",
    "z",   "a\x7f", "a\x7f/x"};

bool at_or_under(const std::string& path, const std::string& prefix) {
  return path == prefix || path.starts_with(prefix + "/");
}

// Every subtree operation on every prefix, against the same table: which rows
// it reaches must be the path itself and the paths starting with it and '/'.
TEST_F(EntriesTest, SubtreeOperationsReachExactlyThePathAndWhatIsUnderIt) {
  for (const std::string prefix : {"", "a", "a b", "a/", "a/b", "A", "é", "é/x", "a\x7f", "missing"}) {
    SCOPED_TRACE("prefix \"" + prefix + "\"");
    // One transaction: a commit per row would make the table slow to refill.
    auto reset = [&] {
      std::string script = "BEGIN; DELETE FROM entries;";
      for (const std::string& p : kTrickyPaths) {
        script += fmt::format(" INSERT INTO entries(remote_id, item_type, name, rel_path, remote_updated_at) "
                              "VALUES ('id:{0}', 'file', 'n', '{0}', '2024-01-01');",
                              p);
      }
      testing::exec(*store_, script + " COMMIT;");
    };
    std::map<std::string, std::string> expected;

    reset();
    ASSERT_TRUE(delete_entries_at(*store_, prefix));
    for (const std::string& p : kTrickyPaths) {
      if (!at_or_under(p, prefix)) expected[p] = "synced";
    }
    EXPECT_EQ(rows(), expected) << "delete_entries_at";

    reset();
    ASSERT_TRUE(mark_entries_ignored(*store_, {prefix}));
    expected.clear();
    for (const std::string& p : kTrickyPaths) expected[p] = at_or_under(p, prefix) ? "ignored" : "synced";
    EXPECT_EQ(rows(), expected) << "mark_entries_ignored";

    reset();
    ASSERT_TRUE(rename_entry_subtree(*store_, prefix, "new", std::nullopt));
    expected.clear();
    for (const std::string& p : kTrickyPaths) {
      const bool under = p != prefix && at_or_under(p, prefix);
      expected[under ? "new" + p.substr(prefix.size()) : p] = "synced";
    }
    EXPECT_EQ(rows(), expected) << "rename_entry_subtree";

    reset();
    auto under = entries_under(*store_, prefix);
    ASSERT_TRUE(under);
    std::set<std::string> read;
    for (const Entry& e : *under) read.insert(e.rel_path);
    std::set<std::string> wanted;
    for (const std::string& p : kTrickyPaths) {
      if (p != prefix && at_or_under(p, prefix)) wanted.insert(p);
    }
    EXPECT_EQ(read, wanted) << "entries_under";
  }
}

// Counts, through the connection's profile hook, the steps the statements run
// by `body` took through a whole table rather than an index.
template <typename F>
int full_scan_steps(Store& store, F&& body) {
  int steps = 0;
  auto hook = [](unsigned, void* count, void* stmt, void*) {
    *static_cast<int*>(count) +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    return 0;
  };
  auto set_hook = [&](bool on) {
    return store.with_connection([&](Connection& conn) -> StoreResult<void> {
      sqlite3_trace_v2(conn.raw(), on ? SQLITE_TRACE_PROFILE : 0, on ? +hook : nullptr, &steps);
      return {};
    });
  };
  EXPECT_TRUE(set_hook(true));
  body();
  EXPECT_TRUE(set_hook(false));
  return steps;
}

TEST_F(EntriesTest, SubtreeOperationsGoThroughThePathIndex) {
  for (int i = 0; i < 200; ++i) add(file(fmt::format("d{}", i), fmt::format("d/{:03}", i)));
  for (const std::string& p : kTrickyPaths) add(file("id:" + p, p));
  EXPECT_EQ(full_scan_steps(*store_, [&] { ASSERT_TRUE(mark_entries_ignored(*store_, {"a", "é"})); }), 0);
  EXPECT_EQ(full_scan_steps(*store_, [&] { ASSERT_TRUE(rename_entry_subtree(*store_, "a", "new", std::nullopt)); }),
            0);
  EXPECT_EQ(full_scan_steps(*store_, [&] { ASSERT_TRUE(delete_entries_at(*store_, "new")); }), 0);
  EXPECT_EQ(full_scan_steps(*store_, [&] { ASSERT_TRUE(entries_under(*store_, "d")); }), 0);
  // The hook does see a scan.
  EXPECT_GT(full_scan_steps(*store_, [&] { ASSERT_TRUE(load_entries(*store_)); }), 200);
}

TEST_F(EntriesTest, CountStoreRows) {
  add(file("1", "x"));
  add(file("2", "y"));
  testing::exec(*store_, "INSERT INTO pending_remote(remote_id, item_json) VALUES ('p', '{}')");
  auto counts = count_store_rows(*store_).value();
  EXPECT_EQ(counts.entries, 2);
  EXPECT_EQ(counts.pending_remote, 1);
  EXPECT_EQ(counts.upload_sessions, 0);
}

}  // namespace
}  // namespace vorlix::store
