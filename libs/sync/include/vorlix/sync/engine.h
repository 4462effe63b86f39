// The engine record of one space for one pass, and the small operations every
// step of a pass uses: checkpoint, require_mirror and error-to-text helpers.
//
// The sync service builds one SyncEngine per space per pass and drops it after
// the pass; the pass and the apply step only borrow it. The record is used on
// the sync thread; its two locked members and the cancel flag may be touched
// from elsewhere.
// Errors: checkpoint answers kCancelledText; require_mirror a FileError
// (Other) carrying the mirror's opening failure; the stringify helpers turn
// store and file errors into their text().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorlix/api/client.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

inline constexpr std::string_view kCancelledText =
    "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
// Config key set ("1") when a step lost track of an item the service may still
// hold and will not send again unchanged (rows dropped at a move's
// destination, a row a download displaced, a held record older than the
// service's): run_sync_pass then deletes the anchor after its commit, so the
// next pass reads the whole listing, and clears the key.
inline constexpr std::string_view kFullListingPendingKey = "full_listing_pending";

// Sets kFullListingPendingKey. Errors: the store's text().
[[nodiscard]] std::expected<void, std::string> ask_for_full_listing(store::Store& store);

// Drops the rows at and under `path`, whose items left that place here. When
// `may_be_live` holds for one of them, the whole listing is asked for first
// (a crash between the two cannot leave it dropped unasked). Errors: the
// store's text().
[[nodiscard]] std::expected<void, std::string> drop_rows_at(
    store::Store& store, std::string_view path, const std::function<bool(const store::Entry&)>& may_be_live);

// A value behind a read-write lock that a failed writer leaves broken: an
// exception escaping a writer marks it, and every later read or write then
// fails with kPoisonedLockText. Thread-safe.
template <typename T>
class RwLocked {
 public:
  // f(const T&) under the shared lock; its result, or the broken-lock text.
  template <typename F>
  [[nodiscard]] auto read(F&& f) const -> std::expected<std::invoke_result_t<F, const T&>, std::string> {
    std::shared_lock lock(mu_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return invoke(std::forward<F>(f), value_);
  }

  // f(T&) under the exclusive lock; its result, or the broken-lock text.
  template <typename F>
  [[nodiscard]] auto write(F&& f) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    std::unique_lock lock(mu_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    try {
      return invoke(std::forward<F>(f), value_);
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(std::string(kPoisonedLockText));
    }
  }

 private:
  template <typename F, typename V>
  [[nodiscard]] static auto invoke(F&& f, V& value) -> std::expected<std::invoke_result_t<F, V&>, std::string> {
    if constexpr (std::is_void_v<std::invoke_result_t<F, V&>>) {
      std::forward<F>(f)(value);
      return {};
    } else {
      return std::forward<F>(f)(value);
    }
  }

  mutable std::shared_mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

// One progress report: phase is "scan", "hash", "plan" or "apply".
struct SyncProgress {
  std::optional<std::string> current;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const SyncProgress&) const = default;
};

// Size and time the scan saw for a file, with the hash it computed.
struct ScannedHash {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string hash;
  bool operator==(const ScannedHash&) const = default;
};

// The counters of one pass, zero at its start.
struct PassReport {
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t folders = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t adopted = 0;
  std::uint64_t errors = 0;  // items failed or postponed
  // Of `errors`, the actions that only wait for a later pass, nothing having
  // failed (put off behind a place set aside, a trash that waits): they make
  // the next pass plan again, but are no item in error, unless the same item
  // has waited over several passes in a row (repeated_waits.h).
  std::uint64_t waiting = 0;
  // The items that waited: each one's remote id (its path here when it has
  // none) -> its path here.
  std::map<std::string, std::string> waited{};
  bool operator==(const PassReport&) const = default;
  std::uint64_t failed() const { return errors - waiting; }
  // The item of `key` at `path` only waits for a later pass: `errors` and
  // `waiting` += 1, and it joins `waited`.
  void wait(const std::string& key, const std::string& path);
};

struct SyncEngine {
  api::ApiClient client;  // the space's client (with_tenant)
  std::string root{};     // absolute path of the space folder, as configured
  std::string device_name{};
  // The open folder, or the reason it could not be opened ("miroir inaccessible: ...").
  std::expected<store::Mirror, std::string> mirror{std::unexpect};
  // A local file modified more recently than this is not uploaded in this pass; zero turns the test off.
  std::chrono::milliseconds upload_settle_delay{2000};
  // Base delay of the transfer retry records; zero turns them off.
  std::chrono::milliseconds retry_base_delay{30000};
  std::shared_ptr<store::Store> store{};
  // Remote ids the account may only read; replaced by the pass after the change feed.
  RwLocked<std::set<std::string>> read_only_ids{};
  // Receives a report at every checkpoint, on the pass's thread; empty: none.
  std::function<void(const SyncProgress&)> progress{};
  // Hashes computed by the latest scan, reused by the upload step.
  RwLocked<std::map<std::string, ScannedHash>> scan_hashes{};
  // The application's cancel flag, shared; null: the pass cannot be cancelled.
  std::shared_ptr<std::atomic<bool>> cancel_flag{};
  // Scan and plan even when the change feed brings nothing.
  bool full_scan = false;
};

// Whether the cancel flag is set (never without one).
bool cancel_requested(const SyncEngine& engine);

// Fails with a Cancelled kCancelledText when the cancel flag is set (nothing reported);
// otherwise hands a copy of {current, phase, done, total} to the progress
// callback (nothing is copied when there is none).
[[nodiscard]] std::expected<void, SyncError> checkpoint(const SyncEngine& engine, std::string_view phase,
                                                        std::optional<std::string_view> current, std::uint64_t done,
                                                        std::uint64_t total);

// The engine's open folder (copies share its descriptor), or a file error of
// kind Other whose text is the stored reason.
[[nodiscard]] store::FileResult<store::Mirror> require_mirror(const SyncEngine& engine);

template <typename T>
[[nodiscard]] std::expected<T, std::string> stringify_io_error(store::FileResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

[[nodiscard]] std::expected<void, std::string> stringify_store_error(const store::StoreResult<void>& result);

template <typename T>
[[nodiscard]] std::expected<T, std::string> stringify_store_value_error(store::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace vorlix::sync
