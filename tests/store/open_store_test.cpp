/*
 * Tests for opening the local store and for the store's shared connection. Most tests build a file
 * state in a temporary folder, either through helper calls or raw SQL. They then open it with
 * open_store or open_ok and check the result: the schema version, file modes, or the exact error
 * kind and text. Refused opens are also checked to leave every byte, companion file and link
 * target as found. Later tests run work through with_connection and check poisoning, serialised
 * access, rollback, strict column reads, kept statements, WAL checkpoints and vacuum_into copies.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/config.h"
#include "vorlix/store/store.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using testing::query_text;
using testing::raw_exec;
using testing::read_file;
using test::TempDir;
using testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exact text expected when the path is a symbolic link or a folder rather than a regular file.
constexpr const char* kNotRegular =
    "RECOVERY_REQUIRED: Base locale non ordinaire. Conservez la base et le miroir ; une récupération est requise "
    "avant reprise.";
// Exact text expected when an empty database sits beside a non-empty or linked -wal file.
constexpr const char* kEmptyBesideWal =
    "RECOVERY_REQUIRED: Base locale vide à côté d’un journal WAL non vide : ce n’est pas une création interrompue. "
    "Conservez la base et ses fichiers WAL/SHM ; une récupération est requise avant reprise.";
// Fixed tail that expect_unvalidated appends after the reason the store could not be validated.
constexpr const char* kUnvalidatedEnd =
    "). Conservez la base, ses fichiers WAL/SHM et le miroir ; aucune réinitialisation automatique n’est autorisée.";

// A minimal file that our preflight accepts: both probed tables with their columns.
constexpr const char* kProbedTables =
    "CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE entries(remote_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL UNIQUE);";

// Each error kind is expected to prefix its detail with a fixed label; too_new prints the number
// as given, so a negative version such as -7 shows unchanged.
TEST(StoreErrorTest, DisplayTexts) {
  EXPECT_EQ(StoreError::sqlite("disk I/O error").text(), "sqlite: disk I/O error");
  EXPECT_EQ(StoreError::recovery_required("x").text(), "RECOVERY_REQUIRED: x");
  EXPECT_EQ(StoreError::locked().text(), "db verrouillée");
  EXPECT_EQ(StoreError::too_new(2).text(), "version de base trop récente : 2");
  EXPECT_EQ(StoreError::too_new(-7).text(), "version de base trop récente : -7");
  EXPECT_EQ(StoreError::io("No such file or directory (os error 2)").text(),
            "fichier de base : No such file or directory (os error 2)");
}

// Opening a path whose folders a/b do not exist is expected to create them, the file with mode
// 0600, schema version 2 in WAL mode, and the listed tables.
TEST(OpenStoreTest, CreatesFolderFileAndSchemaWithPrivateMode) {
  TempDir tmp;
  const std::string path = tmp / "a/b/state.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(query_text(*store, "PRAGMA user_version"), "2");
  EXPECT_EQ(query_text(*store, "PRAGMA journal_mode"), "wal");
  for (const char* table : {"entries", "pending_remote", "upload_sessions", "config", "activity_log"}) {
    EXPECT_EQ(query_text(*store, std::string("SELECT count(*) FROM sqlite_schema WHERE name='") + table + "'"), "1")
        << table;
  }
  // Every pass asks for the few rows that keep a held copy's identity: an
  // index finds them without reading every row.
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM sqlite_schema WHERE name='idx_entries_held_copy'"), "1");
  // A write is needed before the check below, so that the -wal companion file exists and its mode
  // can be read.
  ASSERT_TRUE(set_config(*store, "k", "v"));
  // The companion files inherit the database's mode.
  EXPECT_EQ(testing::file_mode(path + "-wal"), 0600u);
}

// Once user_version is 2, reopening must not run the schema script again: activity_log, dropped by
// hand, stays missing.
TEST(OpenStoreTest, ReopeningAVersionedStoreRunsNoScript) {
  TempDir tmp;
  const std::string path = tmp / "state.db";
  ASSERT_TRUE(open_ok(path));
  raw_exec(path, "DROP TABLE activity_log;");
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM sqlite_schema WHERE name='activity_log'"), "0");
}

// An existing file widened to 0644 is expected to come back at 0600 after the next open.
TEST(OpenStoreTest, WiderModeIsNarrowedTo0600) {
  TempDir tmp;
  const std::string path = tmp / "state.db";
  ASSERT_TRUE(open_ok(path));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(testing::file_mode(path), 0600u);
}

// An empty main file is accepted as an interrupted creation and initialised to version 2, whether
// there is no -wal file or an empty one.
TEST(OpenStoreTest, ZeroLengthFileIsAnInterruptedCreation) {
  for (bool empty_wal : {false, true}) {  // no -wal file, or an empty one
    TempDir tmp;
    const std::string path = tmp / "sync-x.db";
    write_file(path, "");
    if (empty_wal) write_file(path + "-wal", "");
    auto store = open_ok(path);
    ASSERT_TRUE(store) << empty_wal;
    EXPECT_EQ(query_text(*store, "PRAGMA user_version"), "2");
  }
}

// A store with no user_version but with the probed tables is upgraded in place: the script drops
// ops_queue, adds missing tables and indexes, and keeps config rows.
TEST(OpenStoreTest, UnversionedStoreIsUpgradedAndDeduplicated) {
  TempDir tmp;
  const std::string path = tmp / "old.db";
  raw_exec(path,
           "CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "CREATE TABLE entries(remote_id TEXT PRIMARY KEY, item_type TEXT NOT NULL, parent_remote_id TEXT,"
           " name TEXT NOT NULL, rel_path TEXT NOT NULL UNIQUE, size_bytes INTEGER, remote_updated_at TEXT NOT NULL,"
           " remote_hash TEXT, local_mtime_ns INTEGER, local_size INTEGER, local_hash TEXT,"
           " status TEXT NOT NULL DEFAULT 'synced', last_error TEXT,"
           " updated_at_local TEXT NOT NULL DEFAULT (datetime('now')));"
           "CREATE TABLE upload_sessions(upload_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL,"
           " total_size INTEGER NOT NULL, part_size INTEGER NOT NULL, parts_done TEXT NOT NULL DEFAULT '[]',"
           " file_hash TEXT, expires_at TEXT NOT NULL);"
           "CREATE TABLE ops_queue(id INTEGER PRIMARY KEY, op TEXT);"
           "INSERT INTO config VALUES ('sync_owner','o1');"
           "INSERT INTO upload_sessions(upload_id, rel_path, total_size, part_size, expires_at) VALUES"
           " ('u1','a.bin',1,1,'t'), ('u2','b.bin',1,1,'t'), ('u3','a.bin',1,1,'t');");
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(query_text(*store, "PRAGMA user_version"), "2");
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM sqlite_schema WHERE name='ops_queue'"), "0");
  // u1 and u3 share rel_path a.bin, so deduplication keeps one of them; the test expects u1
  // removed, leaving "u2,u3" in id order.
  EXPECT_EQ(query_text(*store, "SELECT group_concat(upload_id, ',') FROM (SELECT upload_id FROM upload_sessions "
                               "ORDER BY upload_id)"),
            "u2,u3");
  // All five names must exist after the upgrade, so the count is 5.
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM sqlite_schema WHERE name IN ('idx_upload_sessions_path',"
                               "'pending_remote','activity_log','idx_entries_parent','idx_entries_status')"),
            "5");
  // The config row from the old file survives the upgrade unchanged.
  EXPECT_EQ(get_config(*store, "sync_owner").value(), "o1");
}

// A store of version 1 takes the step to version 2 when opened: each
// identity its config value kept of an excluded folder's copy moves onto that
// folder's row (an id with no row, or a value that is not an object, keeps
// nothing), and the value goes; one that is not JSON at all stops nothing.
TEST(OpenStoreTest, AVersion1StoreKeepsEachHeldCopyIdentityOnItsRow) {
  // Two folder rows: garde is ignored and autre is synced, so a stored identity has a row to move
  // onto.
  const std::string rows =
      "INSERT INTO entries(remote_id, item_type, name, rel_path, remote_updated_at, status) VALUES"
      " ('garde','folder','garde','garde','t','ignored'), ('autre','folder','autre','autre','t','synced');";
  // memo is the config value written before opening; garde and autre are the held_copy_identity
  // each row is expected to end with, where "" stands for NULL.
  struct Case {
    const char* memo;
    const char* garde;
    const char* autre;
  } cases[] = {
      {R"({"garde":{"dev":8,"ino":42,"birth_ns":1000},"autre":"pas un objet","parti":{"dev":1,"ino":2}})",
       R"({"dev":8,"ino":42,"birth_ns":1000})", ""},
      {"pas du JSON", "", ""},
  };
  // Each case starts from the full current schema, set back to version 1, so only the
  // version-1-to-2 step runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memo);
    TempDir tmp;
    const std::string path = tmp / "sync-x.db";
    raw_exec(path, std::string(SCHEMA_SQL) + rows + "INSERT INTO config VALUES ('held_copy_identities', '" + c.memo +
                       "'); PRAGMA user_version=1;");
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(query_text(*store, "PRAGMA user_version"), "2");
    for (const auto& [id, identity] : {std::pair{"garde", c.garde}, std::pair{"autre", c.autre}}) {
      // coalesce turns a NULL identity into '' so that it compares with the empty expectation.
      EXPECT_EQ(query_text(*store, std::string("SELECT coalesce(held_copy_identity, '') FROM entries WHERE remote_id='") +
                                       id + "'"),
                identity)
          << id;
    }
    // The old config key is expected gone in both cases, even when its value was not JSON.
    EXPECT_EQ(get_config(*store, "held_copy_identities").value(), std::nullopt);
    // The version 2 step is expected to leave the held-copy index in place in both cases.
    EXPECT_EQ(query_text(*store, "SELECT count(*) FROM sqlite_schema WHERE name='idx_entries_held_copy'"), "1");
  }
}

// Every refused file is left exactly as found: its bytes, its companions' and a link's target.
struct RefusedCase {
  const char* name;
  std::function<void(const TempDir&, const std::string& path)> prepare;
  std::function<void(const StoreError&)> check;
};

// Checks a RecoveryRequired error whose whole text equals a fixed message.
void expect_recovery(const StoreError& error, const std::string& text) {
  EXPECT_EQ(error.kind(), StoreError::Kind::RecoveryRequired);
  EXPECT_EQ(error.text(), text);
}

// Checks a RecoveryRequired error whose text wraps reason between the fixed "cannot be validated"
// head and kUnvalidatedEnd.
void expect_unvalidated(const StoreError& error, const std::string& reason) {
  EXPECT_EQ(error.kind(), StoreError::Kind::RecoveryRequired);
  EXPECT_EQ(error.text(), "RECOVERY_REQUIRED: La base locale ne peut pas être validée (" + reason + kUnvalidatedEnd);
}

// Every case must fail to open, and the snapshot taken before the open must equal the one taken
// after.
TEST(OpenStoreTest, RefusedFilesStayByteForByteUnchanged) {
  const RefusedCase cases[] = {
      {"symbolic link to a valid store",
       [](const TempDir& tmp, const std::string& path) {
         // The link points at a store that opens fine, so the refusal comes from the link itself
         // and not from its target's contents.
         ASSERT_TRUE(open_ok(tmp / "real.db"));
         ASSERT_EQ(::symlink((tmp / "real.db").c_str(), path.c_str()), 0);
       },
       [](const StoreError& e) { expect_recovery(e, kNotRegular); }},
      {"folder", [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       [](const StoreError& e) { expect_recovery(e, kNotRegular); }},
      {"zero-length file beside a non-empty -wal",
       [](const TempDir&, const std::string& path) {
         // The main file is empty, but a -wal holding one byte means it is not an interrupted
         // creation.
         write_file(path, "");
         write_file(path + "-wal", "x");
       },
       [](const StoreError& e) { expect_recovery(e, kEmptyBesideWal); }},
      {"zero-length file beside a -wal link",
       [](const TempDir& tmp, const std::string& path) {
         // Here the -wal is a link to an empty file; it is refused like a non-empty -wal rather
         // than treated as empty.
         write_file(path, "");
         write_file(tmp / "elsewhere", "");
         ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (path + "-wal").c_str()), 0);
       },
       [](const StoreError& e) { expect_recovery(e, kEmptyBesideWal); }},
      {"not a database",
       [](const TempDir&, const std::string& path) { write_file(path, std::string(4096, 'z')); },
       [](const StoreError& e) { expect_unvalidated(e, "file is not a database"); }},
      {"version 1 without config",
       [](const TempDir&, const std::string& path) {
         // Version 1 with entries but no config: the probe query fails, and SQLite's own message
         // becomes the reason.
         raw_exec(path, "CREATE TABLE entries(remote_id TEXT, rel_path TEXT); PRAGMA user_version=1;");
       },
       [](const StoreError& e) { expect_unvalidated(e, "no such table: config"); }},
      {"version 1 without entries.rel_path",
       [](const TempDir&, const std::string& path) {
         raw_exec(path,
                  "CREATE TABLE config(key TEXT, value TEXT); CREATE TABLE entries(remote_id TEXT, path TEXT);"
                  "PRAGMA user_version=1;");
       },
       [](const StoreError& e) { expect_unvalidated(e, "no such column: rel_path"); }},
      {"unversioned with tables but no entries",
       [](const TempDir&, const std::string& path) {
         // No user_version but a config table: an unversioned file still needs entries before it
         // is upgraded.
         raw_exec(path, "CREATE TABLE config(key TEXT, value TEXT);");
       },
       [](const StoreError& e) { expect_unvalidated(e, "no such table: entries"); }},
      {"version 3",
       [](const TempDir&, const std::string& path) {
         // Both probed tables are present, so the only reason left to refuse is that version 3 is
         // newer than the store's version 2.
         raw_exec(path, std::string(kProbedTables) + "INSERT INTO config VALUES('k','v'); PRAGMA user_version=3;");
       },
       [](const StoreError& e) {
         EXPECT_EQ(e.kind(), StoreError::Kind::TooNew);
         EXPECT_EQ(e.version(), 3);
         EXPECT_EQ(e.text(), "version de base trop récente : 3");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "sync-x.db";
    c.prepare(tmp, path);
    // Records, for the main file, both companions and real.db, a link's target, "folder", or the
    // file's bytes, so any change to any of them shows.
    auto snapshot = [&] {
      std::string all;
      for (const std::string& p : {path, path + "-wal", path + "-shm", (tmp / "real.db").string()}) {
        char target[4096];
        // readlink does not add a terminating NUL, so the target is built from the returned length
        // n.
        ssize_t n = ::readlink(p.c_str(), target, sizeof target);
        const std::string state = n >= 0                         ? "link:" + std::string(target, static_cast<std::size_t>(n))
                                  : std::filesystem::is_directory(p) ? "folder"
                                                                     : read_file(p);
        all += p + "=" + state + ";";
      }
      return all;
    };
    // The snapshot is taken after prepare, so it is the prepared state that must stay unchanged.
    const std::string before = snapshot();
    auto opened = open_store(path);
    ASSERT_FALSE(opened.has_value());
    c.check(opened.error());
    EXPECT_EQ(snapshot(), before);
  }
}

// Path failures before SQLite is reached come back as Io errors carrying the OS message and errno.
TEST(OpenStoreTest, UnreadableLocationIsAnIoError) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // file/state.db treats a regular file as a folder, giving "Not a directory" (errno 20).
  auto opened = open_store(tmp / "file/state.db");  // a file where a folder is expected
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(opened.error().text(), "fichier de base : Not a directory (os error 20)");

  // The literal is 10 bytes: "state.db", a NUL, then 'x'. The embedded NUL must give "Invalid
  // argument" (errno 22) rather than opening the shorter name.
  auto nul = open_store(tmp / std::string("state.db\0x", 10));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "fichier de base : Invalid argument (os error 22)");
  // The name cut short at the NUL, state.db, must not have been created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "state.db"));
}

// An exception thrown inside with_connection is turned into a Locked error and poisons the store.
// After that, every call fails with the same text, and a later closure is never run.
TEST(StoreLockTest, ExceptionUnderTheLockPoisonsTheStore) {
  TempDir tmp;
  auto store = open_ok(tmp / "state.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_config(*store, "k", "v"));
  auto thrown = store->with_connection([](Connection&) -> StoreResult<void> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), StoreError::Kind::Locked);
  EXPECT_TRUE(store->is_poisoned());
  auto read = get_config(*store, "k");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "db verrouillée");
  EXPECT_FALSE(checkpoint_wal(*store).has_value());
  bool ran = false;
  auto own = store->with_connection([&](Connection&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(own.has_value());
  EXPECT_FALSE(ran);
}

// Four threads each write 20 keys and read them back through one store; any failed write,
// mismatched read or refused claim counts as a failure.
TEST(StoreLockTest, ConcurrentCallersAreSerialised) {
  TempDir tmp;
  auto store = open_ok(tmp / "state.db");
  ASSERT_TRUE(store);
  constexpr int kThreads = 4;
  constexpr int kWrites = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        // value_or(std::nullopt) turns a failed read into an absent value, so it also counts as a
        // mismatch.
        if (!set_config(*store, key, "v") || get_config(*store, key).value_or(std::nullopt) != "v") ++failures;
        // Every thread claims for the same owner, so each repeated claim is expected to succeed.
        if (!claim_sync_owner(*store, "owner").value_or(false)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads × 20 writes = 80 keys, plus the single sync_owner row written by the claims, gives
  // 81.
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM config"), std::to_string(kThreads * kWrites + 1));
}

// The second insert repeats key 'a', so the transaction fails, and the first insert must be undone
// as well.
TEST(StoreLockTest, FailedTransactionIsRolledBack) {
  TempDir tmp;
  auto store = open_ok(tmp / "state.db");
  ASSERT_TRUE(store);
  auto result = store->with_connection([](Connection& conn) {
    return transaction(conn, [](Connection& tx) -> StoreResult<void> {
      if (auto ok = execute_batch(tx, "INSERT INTO config VALUES('a','1')"); !ok) return ok;
      return execute_batch(tx, "INSERT INTO config VALUES('a','2')");  // duplicate key
    });
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().text(), StartsWith("sqlite: UNIQUE constraint failed"));
  // get_config succeeds but finds no 'a', proving the first insert was rolled back.
  EXPECT_FALSE(get_config(*store, "a").value().has_value());
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(set_config(*store, "a", "3").has_value());
}

// Typed reads are expected to be strict: text, i64 and optional_i64 refuse a column of another
// SQLite type, and only the optional_ variants accept NULL.
TEST(StoreLockTest, StrictColumnReads) {
  TempDir tmp;
  auto store = open_ok(tmp / "state.db");
  ASSERT_TRUE(store);
  auto result = store->with_connection([](Connection& conn) -> StoreResult<void> {
    auto stmt = Statement::prepare(conn, "SELECT 'text', 12, NULL, 1.5");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto row = stmt->step_one_row(); !row) return row;
    EXPECT_EQ(stmt->text(0).value(), "text");
    EXPECT_EQ(stmt->i64(1).value(), 12);
    EXPECT_EQ(stmt->optional_i64(2).value(), std::nullopt);
    EXPECT_EQ(stmt->optional_text(2).value(), std::nullopt);
    // Column 0 is text, column 1 an integer, column 2 NULL and column 3 a real; each of these
    // reads asks for the wrong type.
    EXPECT_FALSE(stmt->i64(0).has_value());
    EXPECT_FALSE(stmt->text(1).has_value());
    EXPECT_FALSE(stmt->text(2).has_value());
    EXPECT_FALSE(stmt->optional_i64(3).has_value());
    EXPECT_THAT(stmt->optional_text(1).error().text(), HasSubstr("Invalid column type Integer at index: 1"));
    return {};
  });
  EXPECT_TRUE(result.has_value());
}

// A kept statement is prepared once and handed back reset whatever its last
// user left (a row half read, a failure); SQL that does not prepare keeps nothing.
TEST(KeptStatementTest, PreparedOnceAndResetAfterEachUse) {
  TempDir tmp;
  auto store = open_ok(tmp / "state.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_config(*store, "a", "1"));
  ASSERT_TRUE(set_config(*store, "b", "2"));
  constexpr std::string_view kSql = "SELECT value FROM config WHERE key >= ?1 ORDER BY key";
  // Captured from the first use, so each later use can show it received the very same statement.
  sqlite3_stmt* kept = nullptr;
  const auto handed_back_reset = [&](Statement& s) {
    // Same pointer proves no second prepare; sqlite3_stmt_busy returning 0 shows the statement is
    // not mid-step.
    EXPECT_EQ(s.raw(), kept);
    EXPECT_EQ(sqlite3_stmt_busy(s.raw()), 0);
  };
  auto result = store->with_connection([&](Connection& conn) -> StoreResult<void> {
    auto first = conn.with_cached(kSql, [&](Statement& s) -> StoreResult<std::string> {
      kept = s.raw();
      if (auto bound = s.bind_text(1, "a"); !bound) return std::unexpected(bound.error());
      if (auto row = s.step_one_row(); !row) return std::unexpected(row.error());
      // Only the first of two matching rows is read, leaving the statement mid-step for
      // with_cached to reset.
      return s.text(0);  // the second row left unread
    });
    EXPECT_EQ(first.value(), "1");
    auto failed = conn.with_cached(kSql, [&](Statement& s) -> StoreResult<void> {
      handed_back_reset(s);
      // Resetting a statement in SQLite keeps its bindings, so "a" still matches and step yields a
      // row.
      EXPECT_TRUE(s.step().value()) << "the bound value stays";
      return std::unexpected(StoreError::sqlite("arrêt"));
    });
    EXPECT_EQ(failed.error().text(), "sqlite: arrêt");
    // The misspelt SQL fails to prepare, so the error is returned and the closure never runs.
    auto bad = conn.with_cached("SELEC 1", [](Statement&) -> StoreResult<void> {
      ADD_FAILURE() << "called without a statement";
      return {};
    });
    EXPECT_THAT(bad.error().text(), HasSubstr("syntax error"));
    // After the failed use, the kept statement must still come back the same and reset.
    return conn.with_cached(kSql, [&](Statement& s) -> StoreResult<void> {
      handed_back_reset(s);
      return {};
    });
  });
  EXPECT_TRUE(result.has_value());
}

// After checkpoint_wal, a copy of the main file alone, without its -wal, is expected to hold the
// written row.
TEST(CheckpointTest, FoldsTheLogIntoTheDatabaseFile) {
  TempDir tmp;
  const std::string path = tmp / "state.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_config(*store, "k", "in the file"));
  ASSERT_TRUE(checkpoint_wal(*store).has_value());
  // The main file alone, copied away from its log, now holds the row.
  write_file(tmp / "copy.db", read_file(path));
  auto copy = open_ok(tmp / "copy.db");
  ASSERT_TRUE(copy);
  EXPECT_EQ(get_config(*copy, "k").value(), "in the file");
}

// The store is checkpointed and closed first, so the source bytes read below are settled before
// vacuum_into runs.
TEST(VacuumIntoTest, CopiesWithoutChangingTheSource) {
  TempDir tmp;
  const std::string source = tmp / "legacy.db";
  {
    auto store = open_ok(source);
    ASSERT_TRUE(store);
    ASSERT_TRUE(set_config(*store, "sync_owner", "o"));
    ASSERT_TRUE(checkpoint_wal(*store));
  }
  const std::string before = read_file(source);
  // vacuum_into writes a separate copy and must not change a single byte of the source.
  ASSERT_TRUE(vacuum_into(source, tmp / "copy.db.migration").has_value());
  EXPECT_EQ(read_file(source), before);
  auto copy = open_ok(tmp / "copy.db.migration");
  ASSERT_TRUE(copy);
  EXPECT_EQ(get_config(*copy, "sync_owner").value(), "o");
}

// A linked source, or a NUL in either path, is expected to fail with a Sqlite-kind error and
// create no output.
TEST(VacuumIntoTest, RefusesLinksAndNulBytes) {
  TempDir tmp;
  ASSERT_TRUE(open_ok(tmp / "real.db"));
  ASSERT_EQ(::symlink((tmp / "real.db").c_str(), (tmp / "link.db").c_str()), 0);
  // 9 bytes, "real.db", a NUL and 'x', so the name cut at the NUL would be an existing store.
  const std::string nul_source = tmp / std::string("real.db\0x", 9);
  const std::string nul_target = tmp / std::string("out.db\0x", 8);
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "link.db", tmp / "out1.db"},
      {nul_source, tmp / "out2.db"},
      {tmp / "real.db", nul_target},
  };
  for (const auto& [source, target] : cases) {
    auto copied = vacuum_into(source, target);
    ASSERT_FALSE(copied.has_value()) << source << " -> " << target;
    EXPECT_EQ(copied.error().kind(), StoreError::Kind::Sqlite);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "out1.db"));
  // out.db is the NUL target cut short; its absence shows the truncated name was not written.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out.db"));
}

}  // namespace
}  // namespace vorlix::store
