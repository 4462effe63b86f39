/*
 * Appends lines to activity_log, stamped by SQLite's datetime('now'), and after each append
 * deletes all but the ACTIVITY_LOG_KEEP rows with the highest ids. It also reads the newest rows
 * back, and skips an entry when it repeats the newest detail for the same action and path. The
 * Connection overloads expect the caller to hold the store's lock, for example inside
 * with_connection. The Store overloads take that lock themselves.
 */
#include "vorlix/store/activity.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql.h"

namespace vorlix::store {

// Steps until the statement is done and reads columns 0 to 4 by position, so the SELECT must list
// ts, action, rel_path, direction, detail in that order. Only direction and detail may be NULL.
// Any failed step or read discards the rows collected so far.
StoreResult<std::vector<ActivityEntry>> read_activity_rows(Statement& stmt) {
  std::vector<ActivityEntry> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    auto ts = stmt.text(0);
    auto action = stmt.text(1);
    auto rel_path = stmt.text(2);
    auto direction = stmt.optional_text(3);
    auto detail_text = stmt.optional_text(4);
    if (auto error = detail::first_error(ts, action, rel_path, direction, detail_text)) return std::unexpected(*error);
    rows.push_back({std::move(*ts), std::move(*action), std::move(*rel_path), std::move(*direction),
                    std::move(*detail_text)});
  }
}

// Wraps the single line in a one-element span so that it takes the same insert path as a batch.
StoreResult<void> append_activity(Connection& conn, std::string_view action, std::string_view rel_path,
                                  const std::optional<std::string>& direction,
                                  const std::optional<std::string>& detail) {
  const ActivityLine line{action, rel_path, direction, detail};
  return append_activity_lines(conn, std::span(&line, 1));
}

// Prepares the insert once per call and reuses it for every line. The first line that fails stops
// the loop, and the lines already inserted stay unless the caller's transaction rolls back. An
// empty span inserts nothing and succeeds.
StoreResult<void> append_activity_lines(Connection& conn, std::span<const ActivityLine> lines) {
  auto insert = Statement::prepare(conn,
                                   "INSERT INTO activity_log(ts, action, rel_path, direction, detail) VALUES "
                                   "(datetime('now'), ?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(insert.error());
  auto bind_optional = [&](int index, const std::optional<std::string_view>& value) {
    return value ? insert->bind_text(index, *value) : insert->bind_null(index);
  };
  for (const ActivityLine& line : lines) {
    // Resets before binding so that the statement can run again after the previous line's run.
    insert->reset();
    if (auto error = detail::first_error(insert->bind_text(1, line.action), insert->bind_text(2, line.rel_path),
                                         bind_optional(3, line.direction), bind_optional(4, line.detail))) {
      return std::unexpected(*error);
    }
    if (auto ran = insert->run(); !ran) return ran;
  }
  return {};
}

StoreResult<void> trim_activity_log(Connection& conn) {
  // Keeps only the ACTIVITY_LOG_KEEP rows with the highest ids and deletes every other row.
  auto trim = Statement::prepare(
      conn, fmt::format("DELETE FROM activity_log WHERE id NOT IN (SELECT id FROM activity_log ORDER BY id DESC "
                        "LIMIT {})",
                        ACTIVITY_LOG_KEEP));
  if (!trim) return std::unexpected(trim.error());
  return trim->run();
}

StoreResult<void> log_activity_lines(Connection& conn, std::span<const ActivityLine> lines) {
  const auto kept = lines.last(std::min(lines.size(), static_cast<std::size_t>(ACTIVITY_LOG_KEEP)));
  if (auto appended = append_activity_lines(conn, kept); !appended) return appended;
  return trim_activity_log(conn);
}

// Appends and trims under one lock, but not inside a transaction here: if the trim fails, the
// appended row stays.
StoreResult<void> log_activity(Store& store, std::string_view action, std::string_view rel_path,
                               const std::optional<std::string>& direction,
                               const std::optional<std::string>& detail) {
  return store.with_connection([&](Connection& conn) -> StoreResult<void> {
    if (auto appended = append_activity(conn, action, rel_path, direction, detail); !appended) return appended;
    return trim_activity_log(conn);
  });
}

StoreResult<void> log_activity_if_changed(Store& store, std::string_view action, std::string_view rel_path,
                                          const std::optional<std::string>& direction,
                                          const std::optional<std::string>& detail) {
  // nullopt: no row; otherwise the newest row's detail (itself optional).
  using LastDetail = std::optional<std::optional<std::string>>;
  auto last = store.with_connection([&](Connection& conn) -> StoreResult<LastDetail> {
    auto stmt = Statement::prepare(
        conn, "SELECT detail FROM activity_log WHERE action = ?1 AND rel_path = ?2 ORDER BY id DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, action); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind_text(2, rel_path); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return LastDetail();
    auto value = stmt->optional_text(0);
    if (!value) return std::unexpected(value.error());
    return LastDetail(std::move(*value));
  });
  if (!last) return std::unexpected(last.error());
  // Skips only when a row exists and its detail equals the new one, so two missing details count
  // as equal. Direction is not compared. For example, a newest detail "x" followed by a new "x"
  // writes nothing, while having no earlier row always logs.
  if (last->has_value() && **last == detail) return {};
  return log_activity(store, action, rel_path, direction, detail);
}

// Returns the rows newest first by id. The limit is bound as an integer, and SQLite treats a
// negative LIMIT as no limit.
StoreResult<std::vector<ActivityEntry>> list_recent_activity(Store& store, std::int64_t limit) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::vector<ActivityEntry>> {
    auto stmt = Statement::prepare(
        conn, "SELECT ts, action, rel_path, direction, detail FROM activity_log ORDER BY id DESC LIMIT ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_i64(1, limit); !bound) return std::unexpected(bound.error());
    return read_activity_rows(*stmt);
  });
}

}  // namespace vorlix::store
