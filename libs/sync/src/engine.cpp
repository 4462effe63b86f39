/*
 * Helpers the sync engine's steps share over the store and the engine's state. They record in the
 * store's config that a full listing is wanted, drop the rows at a path, count a pass's waits, and
 * check for cancellation while reporting progress. Each helper takes the store or engine it uses,
 * with no state between calls.
 */
#include "vorlix/sync/engine.h"

#include <algorithm>

#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {

std::expected<void, std::string> ask_for_full_listing(store::Store& store) {
  if (auto set = store::set_config(store, kFullListingPendingKey, "1"); !set) return std::unexpected(set.error().text());
  return {};
}

std::expected<void, std::string> drop_rows_at(store::Store& store, std::string_view path,
                                              const std::function<bool(const store::Entry&)>& may_be_live) {
  auto at = store::entry_by_path(store, path);
  if (!at) return std::unexpected(at.error().text());
  auto under = store::entries_under(store, path);
  if (!under) return std::unexpected(under.error().text());
  // The full-listing request is written before the rows are deleted, so if it cannot be written
  // the rows stay in place.
  if ((*at && may_be_live(**at)) || std::ranges::any_of(*under, may_be_live)) {
    if (auto asked = ask_for_full_listing(store); !asked) return asked;
  }
  if (auto dropped = store::delete_entries_at(store, path); !dropped) return std::unexpected(dropped.error().text());
  return {};
}

// A wait also counts as an error. A key waited twice counts twice but keeps only its latest path,
// so waiting can exceed waited.size().
void PassReport::wait(const std::string& key, const std::string& path) {
  errors += 1;
  waiting += 1;
  waited.insert_or_assign(key, path);
}

bool cancel_requested(const SyncEngine& engine) { return engine.cancel_flag && engine.cancel_flag->load(); }

std::expected<void, SyncError> checkpoint(const SyncEngine& engine, std::string_view phase,
                                          std::optional<std::string_view> current, std::uint64_t done,
                                          std::uint64_t total) {
  // Cancellation is checked first, so a cancelled pass reports no progress at this checkpoint.
  if (cancel_requested(engine)) {
    return std::unexpected(SyncError::cancelled(std::string(kCancelledText)));
  }
  if (engine.progress) {
    engine.progress(SyncProgress{current ? std::optional<std::string>(*current) : std::nullopt, std::string(phase),
                                 done, total});
  }
  return {};
}

store::FileResult<store::Mirror> require_mirror(const SyncEngine& engine) {
  // Without a mirror, its error text becomes a FileError of kind Other.
  if (engine.mirror) return *engine.mirror;
  return std::unexpected(store::FileError::other(engine.mirror.error()));
}

std::expected<void, std::string> stringify_store_error(const store::StoreResult<void>& result) {
  if (!result) return std::unexpected(result.error().text());
  return {};
}

}  // namespace vorlix::sync
