/*
 * Tests the pending_remote queue and the upload_sessions table of a store that each test opens
 * fresh in its own temporary directory. Each test drives the store functions, then checks the
 * results through the load functions and through raw SQL via query_text. The raw SQL covers stored
 * columns the API does not return, such as attempts, created_at and parts_done. Some tests first
 * damage rows with raw SQL or add a trigger, to reach the error and fallback paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/config.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/store/upload_sessions.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using testing::query_text;
using test::TempDir;

// Each test gets its own TempDir, so sync.db starts empty. store_ is declared after tmp_, so it is
// destroyed before the directory is removed.
class QueueTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE here skips the test body when open_ok returned nullptr.
  void SetUp() override { store_ = open_ok(tmp_ / "sync.db"); ASSERT_TRUE(store_); }
  std::string attempts(const std::string& id) {
    // Reads the counter as text; query_text gives an empty string when no row has that id.
    return query_text(*store_, "SELECT attempts FROM pending_remote WHERE remote_id = '" + id + "'");
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(QueueTest, UpsertKeepsOneRowCountsAttemptsAndKeepsTheFirstTime) {
  ASSERT_TRUE(upsert_pending_remote(*store_, "x", "{\"v\":1}"));
  // Backdating created_at lets the checks below tell whether the second upsert rewrote it.
  testing::exec(*store_, "UPDATE pending_remote SET created_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(upsert_pending_remote(*store_, "x", "{\"v\":2}"));
  // Two upserts of one id leave a single row, which carries the second JSON.
  EXPECT_EQ(load_pending_remote(*store_).value(), (std::vector<PendingItem>{{"x", "{\"v\":2}"}}));
  // Attempts went from 1 to 2: each upsert of an existing id adds one to the count.
  EXPECT_EQ(attempts("x"), "2");
  // The backdated time survived, so an upsert of an existing id keeps the first created_at.
  EXPECT_EQ(query_text(*store_, "SELECT created_at FROM pending_remote"), "2000-01-01 00:00:00");
  ASSERT_TRUE(delete_pending_remote(*store_, "x"));
  ASSERT_TRUE(upsert_pending_remote(*store_, "y", "{}"));
  // Clear removes every row, whereas delete takes a single id.
  ASSERT_TRUE(clear_pending_remote(*store_));
  EXPECT_TRUE(load_pending_remote(*store_).value().empty());
}

TEST_F(QueueTest, CommitRemotePageQueuesUnqueuesAndSetsTheState) {
  ASSERT_TRUE(upsert_pending_remote(*store_, "Y", "{}"));
  ASSERT_TRUE(upsert_pending_remote(*store_, "Z", "{}"));
  ASSERT_TRUE(set_config(*store_, "sync_anchor", "old"));
  // The page upserts X and Z and removes Y and Z. Only X is left, so Z ends up removed. The
  // nullopt anchor leaves sync_anchor at "old", while the applied exclusion list is still written.
  ASSERT_TRUE(commit_remote_page(*store_, {{"X", "{\"x\":1}"}, {"Z", "{\"z\":2}"}}, {"Y", "Z"}, std::nullopt, "[]"));
  EXPECT_EQ(load_pending_remote(*store_).value(), (std::vector<PendingItem>{{"X", "{\"x\":1}"}}));
  // X is new to the queue, so its attempts count starts at 1.
  EXPECT_EQ(attempts("X"), "1");
  EXPECT_EQ(get_config(*store_, "sync_anchor").value(), "old");
  EXPECT_EQ(get_config(*store_, "selective_sync_excluded_applied").value(), "[]");
  // Empty upsert and removal lists with an anchor only write the two config keys.
  ASSERT_TRUE(commit_remote_page(*store_, {}, {}, "new", "[\"f\"]"));
  EXPECT_EQ(get_config(*store_, "sync_anchor").value(), "new");
  EXPECT_EQ(get_config(*store_, "selective_sync_excluded_applied").value(), "[\"f\"]");
}

TEST_F(QueueTest, CommitRemotePageIsAllOrNothing) {
  ASSERT_TRUE(upsert_pending_remote(*store_, "Y", "{}"));
  // The trigger fails only the insert of sync_anchor. The queue changes and the exclusion-list
  // write of the same call must therefore be undone for the checks below to hold.
  testing::exec(*store_,
                "CREATE TRIGGER refuse_anchor BEFORE INSERT ON config WHEN NEW.key = 'sync_anchor' "
                "BEGIN SELECT RAISE(ABORT, 'anchor refused'); END;");
  auto committed = commit_remote_page(*store_, {{"X", "{}"}}, {"Y"}, "a2", "[]");
  ASSERT_FALSE(committed.has_value());
  // The message raised by the trigger comes back behind a "sqlite: " prefix.
  EXPECT_EQ(committed.error().text(), "sqlite: anchor refused");
  EXPECT_EQ(load_pending_remote(*store_).value(), (std::vector<PendingItem>{{"Y", "{}"}}));
  // The exclusion list never appeared, so no part of the failed page stayed.
  EXPECT_EQ(get_config(*store_, "selective_sync_excluded_applied").value(), std::nullopt);
}

// A reading stops at the row it refuses; that row and the later ones, in
// table order (kept by an update of an earlier row), can then be dropped.
TEST_F(QueueTest, AReadingStopsAtARefusedRowWhichGoesWithTheLaterOnes) {
  // Rows go in as d, c, b, a. Rewriting d afterwards must keep it first, as the expected taken
  // list shows.
  for (const char* id : {"d", "c", "b", "a"}) ASSERT_TRUE(upsert_pending_remote(*store_, id, "{}"));
  ASSERT_TRUE(upsert_pending_remote(*store_, "d", "{\"v\":2}"));
  std::vector<PendingItem> taken;
  auto cut = read_pending_remote(*store_, [&](PendingItem& row) {
    // Refusing b ends the reading; b itself is not taken.
    if (row.first == "b") return false;
    taken.push_back(row);
    return true;
  });
  // The result holds an optional marker, and both levels are set when a row was refused.
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(taken, (std::vector<PendingItem>{{"d", "{\"v\":2}"}, {"c", "{}"}}));
  // Dropping from the marker removes b and a, two rows, and leaves exactly the rows that were
  // taken.
  EXPECT_EQ(drop_pending_remote(*store_, **cut).value(), 2u);
  EXPECT_EQ(load_pending_remote(*store_).value(), taken);
  // When every row is accepted, the reading gives no marker.
  EXPECT_EQ(read_pending_remote(*store_, [](PendingItem&) { return true; }).value(), std::nullopt);
}

TEST_F(QueueTest, PendingItemOfAnotherStorageClassIsAnError) {
  // The value is a blob literal, not text, and loading refuses it instead of converting it.
  testing::exec(*store_, "INSERT INTO pending_remote(remote_id, item_json) VALUES ('n', x'7b7d')");
  EXPECT_FALSE(load_pending_remote(*store_).has_value());
}

TEST_F(QueueTest, UploadSessionRoundTripAndPartsText) {
  // One session has no parts and no hash; the other has three parts and a hash.
  UploadSession empty{"u1", "a.bin", 100, 10, {}, std::nullopt, "2030-01-01T00:00:00+00:00"};
  UploadSession parts{"u2", "b.bin", 100, 10, {1, 2, 5}, "fp", "2030-01-01T00:00:00+00:00"};
  ASSERT_TRUE(save_upload_session(*store_, empty));
  ASSERT_TRUE(save_upload_session(*store_, parts));
  // Parts are stored as compact JSON arrays, with "[]" for none.
  EXPECT_EQ(query_text(*store_, "SELECT parts_done FROM upload_sessions WHERE upload_id = 'u1'"), "[]");
  EXPECT_EQ(query_text(*store_, "SELECT parts_done FROM upload_sessions WHERE upload_id = 'u2'"), "[1,2,5]");
  EXPECT_EQ(load_upload_session(*store_, "a.bin").value(), empty);
  EXPECT_EQ(load_upload_session(*store_, "b.bin").value(), parts);
  // A path with no session loads as nullopt, not as an error.
  EXPECT_EQ(load_upload_session(*store_, "c.bin").value(), std::nullopt);

  // A second save for the same path replaces the whole session.
  UploadSession replaced{"u3", "b.bin", 200, 20, {4294967295u}, std::nullopt, "later"};
  ASSERT_TRUE(save_upload_session(*store_, replaced));
  EXPECT_EQ(load_upload_session(*store_, "b.bin").value(), replaced);

  // An id already used by another path is refused; the existing row stays.
  auto clash = save_upload_session(*store_, UploadSession{"u1", "c.bin", 1, 1, {}, std::nullopt, "t"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), StoreError::Kind::Sqlite);
  // The row that already held u1 still loads unchanged.
  EXPECT_EQ(load_upload_session(*store_, "a.bin").value(), empty);

  ASSERT_TRUE(delete_upload_session(*store_, "a.bin"));
  EXPECT_EQ(load_upload_session(*store_, "a.bin").value(), std::nullopt);
}

TEST_F(QueueTest, UnreadablePartsTextLoadsAsNoParts) {
  ASSERT_TRUE(save_upload_session(*store_, UploadSession{"u", "f", 9, 3, {1}, "fp", "t"}));
  // Each text fails for its own reason: not JSON, a negative part, a fraction, 4294967296 (one
  // past the 4294967295 that the save above accepted), an object, a string element, a trailing
  // comma, or trailing text.
  for (const char* text : {"not json", "[-1]", "[1.0]", "[4294967296]", "{}", "[\"1\"]", "[1,]", "[1] x"}) {
    SCOPED_TRACE(text);
    // Binding the text directly writes it without going through save_upload_session's encoding.
    store_->with_connection([&](Connection& conn) -> StoreResult<void> {
      auto stmt = Statement::prepare(conn, "UPDATE upload_sessions SET parts_done = ?1");
      EXPECT_TRUE(stmt->bind_text(1, text));
      return stmt->run();
    }).value();
    auto loaded = load_upload_session(*store_, "f").value();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->parts_done.empty());
    // Only parts_done falls back to empty; the hash and size load as saved.
    EXPECT_EQ(loaded->file_hash, "fp");
    EXPECT_EQ(loaded->total_size, 9);
  }
  // Unlike a bad parts_done, a total_size of the wrong type makes the whole load fail.
  testing::exec(*store_, "UPDATE upload_sessions SET total_size = 'nine'");
  EXPECT_FALSE(load_upload_session(*store_, "f").has_value());
}

}  // namespace
}  // namespace vorlix::store
