#include "vorlix/sync/engine.h"

#include "vorlix/store/config.h"

namespace vorlix::sync {

std::expected<void, std::string> ask_for_full_listing(store::Store& store) {
  if (auto set = store::set_config(store, kFullListingPendingKey, "1"); !set) return std::unexpected(set.error().text());
  return {};
}

bool cancel_requested(const SyncEngine& engine) { return engine.cancel_flag && engine.cancel_flag->load(); }

std::expected<void, SyncError> checkpoint(const SyncEngine& engine, std::string_view phase,
                                          std::optional<std::string_view> current, std::uint64_t done,
                                          std::uint64_t total) {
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
  if (engine.mirror) return *engine.mirror;
  return std::unexpected(store::FileError::other(engine.mirror.error()));
}

std::expected<void, std::string> stringify_store_error(const store::StoreResult<void>& result) {
  if (!result) return std::unexpected(result.error().text());
  return {};
}

}  // namespace vorlix::sync
