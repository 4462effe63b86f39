#include "vorlix/store/pending_remote.h"

#include "sql.h"

namespace vorlix::store {

namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO pending_remote(remote_id, item_json) VALUES (?1, ?2) ON CONFLICT(remote_id) DO UPDATE SET "
    "item_json = excluded.item_json, attempts = attempts + 1";
constexpr std::string_view kDeleteSql = "DELETE FROM pending_remote WHERE remote_id = ?1";
constexpr std::string_view kSetConfigSql =
    "INSERT INTO config(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

StoreResult<std::vector<PendingItem>> load_pending_remote(Store& store) {
  return store.with_connection([](Connection& conn) -> StoreResult<std::vector<PendingItem>> {
    auto stmt = Statement::prepare(conn, "SELECT remote_id, item_json FROM pending_remote");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<PendingItem> items;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return items;
      auto id = stmt->text(0);
      if (!id) return std::unexpected(id.error());
      auto json = stmt->text(1);
      if (!json) return std::unexpected(json.error());
      items.emplace_back(std::move(*id), std::move(*json));
    }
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
      for (const auto& [id, json] : failed) {
        if (auto queued = detail::run_texts(tx, kUpsertSql, {id, json}); !queued) return queued;
      }
      for (const std::string& id : applied) {
        if (auto removed = detail::run_texts(tx, kDeleteSql, {id}); !removed) return removed;
      }
      if (anchor) {
        if (auto set = detail::run_texts(tx, kSetConfigSql, {"sync_anchor", *anchor}); !set) return set;
      }
      return detail::run_texts(tx, kSetConfigSql, {"selective_sync_excluded_applied", excluded_json});
    });
  });
}

}  // namespace vorlix::store
