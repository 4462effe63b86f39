// Replay queue of remote change-feed items whose application failed: table
// pending_remote, one row per remote id. Each function takes the store's lock
// for its whole duration.
// Errors: StoreError::Sqlite with the library's message, StoreError::Locked on
// a poisoned store. The item JSON is stored and returned as given, never parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::store {

// (remote id, item JSON) pairs, in table order.
using PendingItem = std::pair<std::string, std::string>;

[[nodiscard]] StoreResult<std::vector<PendingItem>> load_pending_remote(Store& store);
// Where a reading of the queue stopped: the row refused and every later one.
struct PendingCut {
  std::int64_t from_row = 0;
};
// Reads the rows one at a time, in table order, into one pair handed to
// `take`, which may take its texts and answers false to stop at that row. The
// store's lock is held throughout: `take` must not call the store. Answers
// where it stopped, or nothing when `take` took every row.
[[nodiscard]] StoreResult<std::optional<PendingCut>> read_pending_remote(
    Store& store, const std::function<bool(PendingItem&)>& take);
// Deletes the row a reading stopped at and every later one; answers how many.
[[nodiscard]] StoreResult<std::size_t> drop_pending_remote(Store& store, PendingCut cut);
// Inserts with attempts 1, or replaces the JSON and adds one to attempts.
[[nodiscard]] StoreResult<void> upsert_pending_remote(Store& store, std::string_view remote_id,
                                                      std::string_view item_json);
[[nodiscard]] StoreResult<void> delete_pending_remote(Store& store, std::string_view remote_id);
[[nodiscard]] StoreResult<void> clear_pending_remote(Store& store);
// One transaction: queue `failed`, unqueue `applied`, set sync_anchor when
// given, set selective_sync_excluded_applied. All or nothing.
[[nodiscard]] StoreResult<void> commit_remote_page(Store& store, const std::vector<PendingItem>& failed,
                                                   const std::vector<std::string>& applied,
                                                   const std::optional<std::string>& anchor,
                                                   std::string_view excluded_json);

}  // namespace vorlix::store
