/*
 * Builds the persistent retry record for a transfer action, along with the debug text that
 * describes it. The key depends only on the direction and the relative path. The fingerprint
 * hashes the action, the local file's size and time, and the service item, so any change in that
 * situation produces a different fingerprint.
 */
#include "vorlix/sync/transfer_retry.h"

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "vorlix/hash.h"
#include "vorlix/sync/engine.h"
#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

// Keeps retry keys apart from other keys sharing the same store.
constexpr std::string_view kRetryKeyPrefix = "transfer_retry:";

// Direction, relative path and remote id of the action's record.
struct RetrySubject {
  std::string_view direction;
  std::string_view rel_path;
  // This is null for a new upload, because no service item exists yet.
  std::optional<std::string> remote_id;
};

RetrySubject subject_of(const PlanAction& action) {
  return std::visit(
      [](const auto& a) -> RetrySubject {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, DownloadNew> || std::is_same_v<A, DownloadEdit>) {
          return {"down", a.rel_path, a.remote_id};
        } else if constexpr (std::is_same_v<A, UploadNew>) {
          return {"up", a.rel_path, std::nullopt};
        } else if constexpr (std::is_same_v<A, UploadEdit>) {
          return {"up", a.rel_path, a.remote_id};
        } else if constexpr (std::is_same_v<A, Conflict>) {
          return {"conflict", a.rel_path, a.remote_id};
        } else {
          // Other kinds have no retry record; the apply step never asks.
          return {"", "", std::nullopt};
        }
      },
      action);
}

store::RetryDelay to_retry_delay(std::chrono::milliseconds d) {
  // A zero or negative delay becomes a default RetryDelay.
  if (d.count() <= 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // For example, 1500 ms splits into 1 second and 500000000 nanoseconds.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

}  // namespace

// Returns the none marker when there is no mirror or no metadata. Otherwise it wraps a (size,
// mtime) tuple in the some marker.
std::string local_meta_debug(const SyncEngine& engine, std::string_view rel_path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::string(kDebugNone);
  auto meta = mirror->symlink_metadata(rel_path);
  if (!meta) return std::string(kDebugNone);
  const std::string size = debug_value(static_cast<std::uint64_t>(meta->size));
  const std::string mtime = debug_some(debug_system_time(meta->mtime_sec, meta->mtime_nsec));
  return debug_some(debug_tuple({size, mtime}));
}

std::string remote_item_debug(const RemoteView& remote, const std::optional<std::string>& remote_id) {
  // A missing id, or an id absent from the remote view, both yield none.
  if (!remote_id) return std::string(kDebugNone);
  const auto it = remote.find(*remote_id);
  if (it == remote.end()) return std::string(kDebugNone);
  return remote_item_debug(std::optional<RemoteItem>(it->second));
}

// For example, direction "up" and path "a/b.txt" hash the subject "up:a/b.txt". Because the remote
// id is left out, every action of one direction on one path shares a record.
std::string transfer_retry_key(std::string_view direction, std::string_view rel_path) {
  std::string subject(direction);
  subject += ':';
  subject += rel_path;
  return std::string(kRetryKeyPrefix) + sha256_hex(subject);
}

std::expected<store::TransferRetry, std::string> build_transfer_retry(const SyncEngine& engine,
                                                                      const PlanAction& action,
                                                                      const RemoteView& remote) {
  const RetrySubject subject = subject_of(action);
  // A missing mirror fails here with its error, even though local_meta_debug would only have
  // written none.
  if (auto mirror = require_mirror(engine); !mirror) return std::unexpected(mirror.error().text());
  // The three parts are joined with ':' and then hashed, so the fingerprint stays a fixed length.
  const std::string situation = plan_action_debug(action) + ":" + local_meta_debug(engine, subject.rel_path) + ":" +
                                remote_item_debug(remote, subject.remote_id);
  store::TransferRetry retry;
  retry.key = transfer_retry_key(subject.direction, subject.rel_path);
  retry.fingerprint = sha256_hex(situation);
  retry.base_delay = to_retry_delay(engine.retry_base_delay);
  // The record keeps the engine's store pointer.
  retry.store = engine.store;
  return retry;
}

}  // namespace vorlix::sync
