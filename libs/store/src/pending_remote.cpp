/*
 * Keeps the queue of remote items that could not be applied yet, as JSON text keyed by remote id
 * in the pending_remote table, beside sync state kept in config. Every operation runs through
 * Store::with_connection. read_pending_remote streams rows in rowid order to a callback and, when
 * the callback stops, returns a PendingCut naming the first row not taken. drop_pending_remote
 * then deletes that row and every later one. commit_remote_page applies one page's outcome in a
 * single transaction: failed items are requeued, applied ones removed and the config keys written.
 */
#include "vorlix/store/pending_remote.h"

#include <sqlite3.h>

#include "sql.h"

namespace vorlix::store {

namespace {

// A new id starts attempts at the column default of 1. A repeated id replaces its JSON and adds
// one to attempts; the update keeps the row's rowid, so its place in the queue is unchanged.
constexpr std::string_view kUpsertSql =
    "INSERT INTO pending_remote(remote_id, item_json) VALUES (?1, ?2) ON CONFLICT(remote_id) DO UPDATE SET "
    "item_json = excluded.item_json, attempts = attempts + 1";
constexpr std::string_view kDeleteSql = "DELETE FROM pending_remote WHERE remote_id = ?1";
// Same upsert pattern for a config key: the value is replaced, never duplicated.
constexpr std::string_view kSetConfigSql =
    "INSERT INTO config(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

StoreResult<std::vector<PendingItem>> load_pending_remote(Store& store) {
  std::vector<PendingItem> items;
  // Moving out of the callback's row empties the shared buffer, which read_pending_remote refills
  // on the next row. Returning true takes every row, so the read ends with no cut.
  auto read = read_pending_remote(store, [&](PendingItem& row) {
    items.push_back(std::move(row));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return items;
}

StoreResult<std::optional<PendingCut>> read_pending_remote(Store& store,
                                                           const std::function<bool(PendingItem&)>& take) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::optional<PendingCut>> {
    // Row ids follow the table's order, so a cut names the rows from one on.
    auto stmt = Statement::prepare(conn, "SELECT rowid, remote_id, item_json FROM pending_remote ORDER BY rowid");
    if (!stmt) return std::unexpected(stmt.error());
    PendingItem row;  // one buffer for every row: its texts' storage is reused
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::nullopt;
      PendingCut at;
      // A failed read, such as a column that is not of the expected type, ends the whole read with
      // that error. from_row gets the rowid, which is used only if take refuses this row.
      for (auto r : {stmt->read(0, at.from_row), stmt->read(1, row.first), stmt->read(2, row.second)}) {
        if (!r) return std::unexpected(r.error());
      }
      // The refused row is not consumed: the cut starts at it. With rows 3, 5 and 9 and take
      // refusing 5, from_row is 5, and a later drop deletes rows 5 and 9.
      if (!take(row)) return at;
    }
  });
}

StoreResult<std::size_t> drop_pending_remote(Store& store, PendingCut cut) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::size_t> {
    auto stmt = Statement::prepare(conn, "DELETE FROM pending_remote WHERE rowid >= ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_i64(1, cut.from_row); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    // sqlite3_changes gives the number of rows deleted by this statement on the connection.
    return static_cast<std::size_t>(sqlite3_changes(conn.raw()));
  });
}

StoreResult<void> upsert_pending_remote(Store& store, std::string_view remote_id, std::string_view item_json) {
  return store.with_connection(
      [&](Connection& conn) { return detail::run_texts(conn, kUpsertSql, {remote_id, item_json}); });
}

StoreResult<void> delete_pending_remote(Store& store, std::string_view remote_id) {
  return store.with_connection([&](Connection& conn) { return detail::run_texts(conn, kDeleteSql, {remote_id}); });
}

StoreResult<void> clear_pending_remote(Store& store) {
  return store.with_connection(
      [](Connection& conn) { return detail::run_texts(conn, "DELETE FROM pending_remote", {}); });
}

StoreResult<void> commit_remote_page(Store& store, const std::vector<PendingItem>& failed,
                                     const std::vector<std::string>& applied,
                                     const std::optional<std::string>& anchor, std::string_view excluded_json) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      // Requeueing runs before deleting, so an id listed both as failed and as applied ends up
      // removed.
      for (const auto& [id, json] : failed) {
        if (auto queued = detail::run_texts(tx, kUpsertSql, {id, json}); !queued) return queued;
      }
      for (const std::string& id : applied) {
        if (auto removed = detail::run_texts(tx, kDeleteSql, {id}); !removed) return removed;
      }
      // The anchor is written only when given, but the exclusion JSON is written on every call.
      // The first failing step ends the callback with its error.
      if (anchor) {
        if (auto set = detail::run_texts(tx, kSetConfigSql, {"sync_anchor", *anchor}); !set) return set;
      }
      return detail::run_texts(tx, kSetConfigSql, {"selective_sync_excluded_applied", excluded_json});
    });
  });
}

}  // namespace vorlix::store
