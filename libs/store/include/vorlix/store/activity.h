// Activity journal shown to the user: table activity_log, newest 500 rows kept.
// Errors: StoreError::Sqlite with the library's message, StoreError::Locked on
// a poisoned store (Store operations only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::store {

struct ActivityEntry {
  std::string ts{};  // UTC "datetime('now')" text
  std::string action{};
  std::string rel_path{};
  std::optional<std::string> direction{};
  std::optional<std::string> detail{};

  bool operator==(const ActivityEntry&) const = default;
};

inline constexpr std::int64_t ACTIVITY_LOG_KEEP = 500;

// Appends a row, then trims the table to the newest 500 rows (one hold of the lock).
[[nodiscard]] StoreResult<void> log_activity(Store& store, std::string_view action, std::string_view rel_path,
                                             const std::optional<std::string>& direction,
                                             const std::optional<std::string>& detail);
// The two halves of log_activity, for a caller holding the connection (inside
// its own transaction): many rows appended, then one trim, leave the same
// table as one log_activity per row.
[[nodiscard]] StoreResult<void> append_activity(Connection& conn, std::string_view action, std::string_view rel_path,
                                                const std::optional<std::string>& direction,
                                                const std::optional<std::string>& detail);
[[nodiscard]] StoreResult<void> trim_activity_log(Connection& conn);
// Many appends in order, the statement prepared once; stops at the first failure.
struct ActivityLine {
  std::string_view action;
  std::string_view rel_path;
  std::optional<std::string_view> direction;
  std::optional<std::string_view> detail;
};
[[nodiscard]] StoreResult<void> append_activity_lines(Connection& conn, std::span<const ActivityLine> lines);
// The lines appended in order, then the table trimmed to the newest 500 rows
// (inside the caller's transaction): the same table as a log_activity per
// line, though the lines that trim would drop at once are never written.
[[nodiscard]] StoreResult<void> log_activity_lines(Connection& conn, std::span<const ActivityLine> lines);
// As log_activity, unless the newest row of the same action and path has the
// same detail (both absent counts as the same). The check and the insertion
// take the lock separately.
[[nodiscard]] StoreResult<void> log_activity_if_changed(Store& store, std::string_view action,
                                                        std::string_view rel_path,
                                                        const std::optional<std::string>& direction,
                                                        const std::optional<std::string>& detail);
// The newest `limit` rows, newest first.
[[nodiscard]] StoreResult<std::vector<ActivityEntry>> list_recent_activity(Store& store, std::int64_t limit);
// Reads every row of a prepared, bound statement selecting
// "ts, action, rel_path, direction, detail" (for callers running their own query).
[[nodiscard]] StoreResult<std::vector<ActivityEntry>> read_activity_rows(Statement& stmt);

}  // namespace vorlix::store
