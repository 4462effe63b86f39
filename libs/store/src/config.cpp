#include "vorlix/store/config.h"

#include "sql.h"

namespace vorlix::store {

namespace {

constexpr std::string_view kSetConfigSql =
    "INSERT INTO config(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kMoveJournalPendingText =
    "Un déplacement interrompu doit être récupéré avant toute réinitialisation. Conservez le journal, la base et le "
    "dossier .vorlix/moves ; la synchronisation reste suspendue.";

// The keys starting with "transfer_retry:", as a range of the key index (';' is
// the byte after ':').
#define VORLIX_RETRY_KEYS "key >= 'transfer_retry:' AND key < 'transfer_retry;'"

constexpr std::string_view kClearRetriesSql = "DELETE FROM config WHERE " VORLIX_RETRY_KEYS;

constexpr std::string_view kResetBatch =
    "DELETE FROM config WHERE " VORLIX_RETRY_KEYS "; DELETE FROM pending_remote; DELETE FROM upload_sessions; "
    "DELETE FROM config WHERE key IN ('sync_anchor','full_listing_pending','pending_deletion_plan',"
    "'confirmed_deletion_plan');";

constexpr std::string_view kForgetEverythingBatch =
    "DELETE FROM entries; DELETE FROM config WHERE key = 'selective_sync_excluded_applied';";

// What this device holds back, and every row reachable from it through its
// parent, says where each held copy lies: the rows set aside; the rows of the
// folders of the stored exclusion list, whether a pass has set them aside yet
// or not (an untick made during a pause, or while passes fail before applying
// it); and a row whose parent has no row, a tracked item the service holds in
// a folder it made inside an excluded one. The applied list stays with them;
// the rest goes. A stored list that is not a JSON array keeps no folder.
constexpr std::string_view kKeepHeldRowsSql =
    "WITH RECURSIVE listed(v) AS (SELECT value FROM config WHERE key = 'selective_sync_excluded'), "
    "excluded(id) AS (SELECT e.value FROM listed, json_each(CASE WHEN json_valid(listed.v) THEN CASE "
    "json_type(listed.v) WHEN 'array' THEN listed.v END END) e WHERE e.type = 'text'), "
    "held(id) AS (SELECT remote_id FROM entries WHERE status = 'ignored' OR remote_id IN (SELECT id FROM excluded) "
    "OR parent_remote_id NOT IN (SELECT remote_id FROM entries) "
    "UNION SELECT e.remote_id FROM entries e JOIN held h ON e.parent_remote_id = h.id) "
    "DELETE FROM entries WHERE remote_id NOT IN (SELECT id FROM held)";

#undef VORLIX_RETRY_KEYS

}  // namespace

StoreResult<std::optional<std::string>> get_config(Connection& conn, std::string_view key) {
  auto stmt = Statement::prepare(conn, "SELECT value FROM config WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, key); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

StoreResult<void> set_config(Connection& conn, std::string_view key, std::string_view value) {
  return detail::run_texts(conn, kSetConfigSql, {key, value});
}

StoreResult<void> delete_config(Connection& conn, std::string_view key) {
  return detail::run_texts(conn, "DELETE FROM config WHERE key = ?1", {key});
}

StoreResult<std::optional<std::string>> get_config(Store& store, std::string_view key) {
  return store.with_connection([&](Connection& conn) { return get_config(conn, key); });
}

StoreResult<void> set_config(Store& store, std::string_view key, std::string_view value) {
  return store.with_connection([&](Connection& conn) { return set_config(conn, key, value); });
}

StoreResult<void> delete_config(Store& store, std::string_view key) {
  return store.with_connection([&](Connection& conn) { return delete_config(conn, key); });
}

StoreResult<bool> claim_sync_owner(Store& store, std::string_view owner) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<bool> {
      if (auto inserted =
              detail::run_texts(tx, "INSERT OR IGNORE INTO config(key,value) VALUES ('sync_owner',?1)", {owner});
          !inserted) {
        return std::unexpected(inserted.error());
      }
      auto same = detail::query_i64(tx, "SELECT value = ?1 FROM config WHERE key = 'sync_owner'", {owner});
      if (!same) return std::unexpected(same.error());
      return *same != 0;
    });
  });
}

StoreResult<void> clear_transfer_retries(Store& store) {
  return store.with_connection([](Connection& conn) {
    return detail::run_texts(conn, kClearRetriesSql, {});
  });
}

StoreResult<void> clear_move_journal(Store& store) {
  return store.with_connection([](Connection& conn) {
    return detail::run_texts(conn, "DELETE FROM config WHERE key IN ('local_move_journal', 'local_move_staged')",
                             {});
  });
}

StoreResult<void> reset_context_store(Store& store, HeldCopies copies) {
  return store.with_connection([copies](Connection& conn) {
    return transaction(conn, [copies](Connection& tx) -> StoreResult<void> {
      auto journal = detail::query_i64(
          tx, "SELECT EXISTS(SELECT 1 FROM config WHERE key IN ('local_move_journal','local_move_staged'))", {});
      if (!journal) return std::unexpected(journal.error());
      if (*journal != 0) return std::unexpected(StoreError::recovery_required(std::string(kMoveJournalPendingText)));
      if (auto reset = execute_batch(tx, kResetBatch); !reset) return reset;
      if (copies == HeldCopies::Forget) return execute_batch(tx, kForgetEverythingBatch);
      return detail::run_texts(tx, kKeepHeldRowsSql, {});
    });
  });
}

}  // namespace vorlix::store
