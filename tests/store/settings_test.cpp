/*
 * Tests the config key-value table and the functions built on it: claiming the sync owner,
 * clearing retry records by prefix, clearing the move journal, and reset_context_store.
 * ResetContextStoreTest sets every listed key to "v" and adds one entry, one pending item and one
 * upload session, so each reset test can check what survives. The reset is checked three ways: it
 * is refused while a move-journal key exists, in Forget mode it drops all sync state, and in Keep
 * mode it keeps entry rows chosen from the stored exclusion list.
 */
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/store/upload_sessions.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using testing::query_text;
using test::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_ok(tmp_ / "sync.db"); ASSERT_TRUE(store_); }
  // value() throws on a store error, so nullopt here means the key is absent.
  std::optional<std::string> get(const std::string& key) { return get_config(*store_, key).value(); }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsTest, GetSetDelete) {
  EXPECT_EQ(get("paused"), std::nullopt);
  // An empty value is stored and read back as a value, which is distinct from an absent key.
  ASSERT_TRUE(set_config(*store_, "paused", ""));
  EXPECT_EQ(get("paused"), "");
  ASSERT_TRUE(set_config(*store_, "paused", "1"));
  EXPECT_EQ(get("paused"), "1");
  ASSERT_TRUE(delete_config(*store_, "paused"));
  EXPECT_EQ(get("paused"), std::nullopt);
  // Deleting a key that is already absent still succeeds.
  EXPECT_TRUE(delete_config(*store_, "paused").has_value());
}

TEST_F(SettingsTest, ValueOfAnotherStorageClassIsAnError) {
  // The value is a blob literal; get_config refuses values that are not text, with a Sqlite error.
  testing::exec(*store_, "INSERT INTO config VALUES ('n', x'3132')");
  auto read = get_config(*store_, "n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(SettingsTest, ClaimSyncOwnerRecordsTheFirstOwnerOnly) {
  // The first claim records A. A later claim by B gets false, A again gets true, and the stored
  // owner stays A.
  EXPECT_EQ(claim_sync_owner(*store_, "A").value(), true);
  EXPECT_EQ(claim_sync_owner(*store_, "B").value(), false);
  EXPECT_EQ(claim_sync_owner(*store_, "A").value(), true);
  EXPECT_EQ(get("sync_owner"), "A");
}

TEST_F(SettingsTest, ClearTransferRetriesMatchesTheWholePrefix) {
  // Only keys that start with the full "transfer_retry:" go. Those without the colon or with a
  // leading "x" stay. So do keys that sort just beside the prefix: ';' is the byte right after
  // ':', '9' the one right before, and the bare prefix sorts first.
  for (const char* key : {"transfer_retry:aa", "transfer_retry:", "transfer_retryaa", "xtransfer_retry:aa",
                          "transfer_retry;", "transfer_retry9", "transfer_retry"}) {
    ASSERT_TRUE(set_config(*store_, key, "{}"));
  }
  ASSERT_TRUE(clear_transfer_retries(*store_));
  EXPECT_EQ(get("transfer_retry:aa"), std::nullopt);
  EXPECT_EQ(get("transfer_retry:"), std::nullopt);
  EXPECT_EQ(get("transfer_retryaa"), "{}");
  EXPECT_EQ(get("xtransfer_retry:aa"), "{}");
  // Keys sorting just beside the prefix.
  for (const char* key : {"transfer_retry;", "transfer_retry9", "transfer_retry"}) EXPECT_EQ(get(key), "{}") << key;
}

TEST_F(SettingsTest, ClearMoveJournal) {
  ASSERT_TRUE(set_config(*store_, "local_move_journal", "[]"));
  ASSERT_TRUE(set_config(*store_, "local_move_staged", "1"));
  ASSERT_TRUE(set_config(*store_, "local_retry_pending", "1"));
  // Only the two move-journal keys go; local_retry_pending stays.
  ASSERT_TRUE(clear_move_journal(*store_));
  EXPECT_EQ(get("local_move_journal"), std::nullopt);
  EXPECT_EQ(get("local_move_staged"), std::nullopt);
  EXPECT_EQ(get("local_retry_pending"), "1");
}

class ResetContextStoreTest : public SettingsTest {
 protected:
  // Ten keys, one of them a retry record, all set to "v", plus one row each in entries,
  // pending_remote and upload_sessions.
  void SetUp() override {
    SettingsTest::SetUp();
    for (const char* key : {"sync_owner", "selective_sync_excluded", "read_only_ids", "local_retry_pending",
                            "sync_anchor", "full_listing_pending", "pending_deletion_plan",
                            "confirmed_deletion_plan", "selective_sync_excluded_applied", "transfer_retry:ab"}) {
      ASSERT_TRUE(set_config(*store_, key, "v"));
    }
    ASSERT_TRUE(upsert_entry(*store_, Entry{.remote_id = "r", .item_type = "file", .name = "f", .rel_path = "f",
                                             .remote_updated_at = "t"}));
    ASSERT_TRUE(upsert_pending_remote(*store_, "p", "{}"));
    // Designated initializers leave the other session fields at their defaults.
    ASSERT_TRUE(save_upload_session(*store_, UploadSession{.upload_id = "u", .rel_path = "f", .expires_at = "t"}));
  }
  StoreCounts counts() { return count_store_rows(*store_).value(); }
};

TEST_F(ResetContextStoreTest, RefusedWhileAMoveJournalExists) {
  // Either key alone blocks the reset. Each one is deleted at the end of its round, so the next
  // round tests the other one by itself.
  for (const char* key : {"local_move_staged", "local_move_journal"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(set_config(*store_, key, "1"));
    // Keep mode is refused here too.
    auto reset = reset_context_store(*store_, HeldCopies::Keep);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().text(),
              "RECOVERY_REQUIRED: Un déplacement interrompu doit être récupéré avant toute réinitialisation. "
              "Conservez le journal, la base et le dossier .vorlix/moves ; la synchronisation reste suspendue.");
    // The refusal leaves every row and key as it was.
    EXPECT_EQ(counts().entries, 1);
    EXPECT_EQ(counts().pending_remote, 1);
    EXPECT_EQ(counts().upload_sessions, 1);
    EXPECT_EQ(get("sync_anchor"), "v");
    EXPECT_EQ(get("transfer_retry:ab"), "v");
    ASSERT_TRUE(delete_config(*store_, key));
  }
}

TEST_F(ResetContextStoreTest, ForgetsTheSyncStateAndKeepsTheSpaceSettings) {
  // Forget mode drops every row of the three tables.
  ASSERT_TRUE(reset_context_store(*store_, HeldCopies::Forget));
  EXPECT_EQ(counts().entries, 0);
  EXPECT_EQ(counts().pending_remote, 0);
  EXPECT_EQ(counts().upload_sessions, 0);
  for (const char* gone : {"sync_anchor", "full_listing_pending", "pending_deletion_plan",
                           "confirmed_deletion_plan", "selective_sync_excluded_applied", "transfer_retry:ab"}) {
    EXPECT_EQ(get(gone), std::nullopt) << gone;
  }
  // The owner, the stored exclusion list, the read-only ids and local_retry_pending are kept.
  for (const char* kept : {"sync_owner", "selective_sync_excluded", "read_only_ids", "local_retry_pending"}) {
    EXPECT_EQ(get(kept), "v") << kept;
  }
}

// Kept: the rows set aside for an excluded folder ("E", a trashed one that is
// its own parent), the row of a tracked item the service holds inside it
// ("Docs/moved") and what lies under that; the rows of a folder of the stored
// list that no pass has set aside yet ("Tau") and what lies under it; the row
// of a tracked item the service holds in a folder made inside an excluded
// one, which has no row here ("Notes/n.txt", its parent "neu"). Forgotten:
// every other row, the top-level ones with no parent among them.
TEST_F(ResetContextStoreTest, KeepingHeldCopiesKeepsTheirRowsAndTheAppliedList) {
  // Each row is a folder named by its id.
  auto row = [&](const char* id, const char* path, std::optional<std::string> parent, const char* status) {
    ASSERT_TRUE(upsert_entry(*store_, Entry{.remote_id = id, .item_type = "folder", .parent_remote_id = parent,
                                             .name = id, .rel_path = path, .remote_updated_at = "t",
                                             .status = status}));
  };
  row("docs", "Docs", std::nullopt, "synced");
  row("e", "Docs/E", "docs", "ignored");
  row("e1", "Docs/E/1", "e", "ignored");
  row("gone", "Gone", "gone", "ignored");
  row("moved", "Docs/moved", "e1", "synced");
  row("under", "Docs/moved/u", "moved", "synced");
  row("beside", "Docs/x", "docs", "synced");
  row("tau", "Tau", std::nullopt, "synced");
  row("t", "Tau/t", "tau", "synced");
  row("notes", "Notes", std::nullopt, "synced");
  // No row has the id "neu", so the parent of n is missing from the table.
  row("n", "Notes/n", "neu", "synced");
  row("n1", "Notes/n/1", "n", "synced");
  row("other", "Notes/o", "notes", "synced");
  // The stored list names e and tau.
  ASSERT_TRUE(set_config(*store_, "selective_sync_excluded", R"(["e","tau"])"));
  ASSERT_TRUE(reset_context_store(*store_, HeldCopies::Keep));
  auto rows = load_entries(*store_);
  ASSERT_TRUE(rows);
  std::set<std::string> ids;
  for (const Entry& e : *rows) ids.insert(e.remote_id);
  // Nine of the thirteen rows stay; docs, beside, notes and other go, and so does the fixture's r.
  EXPECT_EQ(ids, (std::set<std::string>{"e", "e1", "gone", "moved", "under", "tau", "t", "n", "n1"}));
  // Keep mode keeps the applied exclusion list, which Forget mode removes.
  EXPECT_EQ(get("selective_sync_excluded_applied"), "v");
  // Pending items and upload sessions are still dropped in Keep mode.
  EXPECT_EQ(counts().pending_remote, 0);
  EXPECT_EQ(counts().upload_sessions, 0);
  for (const char* gone : {"sync_anchor", "full_listing_pending", "pending_deletion_plan",
                           "confirmed_deletion_plan", "transfer_retry:ab"}) {
    EXPECT_EQ(get(gone), std::nullopt) << gone;
  }
}

// A stored list that is no JSON array of texts names no folder, as the pass
// reads it: the reset still runs and keeps no row for it.
TEST_F(ResetContextStoreTest, AStoredListThatIsNoArrayKeepsNoFolder) {
  // A bare text, a JSON string, an object and a nested array: none is an array of texts.
  for (const char* list : {"v", R"("tau")", R"({"a":"tau"})", R"([["tau"]])"}) {
    SCOPED_TRACE(list);
    // The tau row is added again each round, because the previous reset dropped it.
    ASSERT_TRUE(upsert_entry(*store_, Entry{.remote_id = "tau", .item_type = "folder", .name = "Tau",
                                             .rel_path = "Tau", .remote_updated_at = "t"}));
    ASSERT_TRUE(set_config(*store_, "selective_sync_excluded", list));
    ASSERT_TRUE(reset_context_store(*store_, HeldCopies::Keep));
    // Zero rows means both tau and the fixture's r were dropped.
    EXPECT_EQ(counts().entries, 0);
  }
}

}  // namespace
}  // namespace vorlix::store
