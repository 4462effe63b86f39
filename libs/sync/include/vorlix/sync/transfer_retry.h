// The retry context of one download, upload or conflict action: which stored
// record it uses (one per direction and relative path) and the fingerprint of
// the exact situation that failed (the action, the local item's size and time,
// the service's description of the item). Keys and fingerprints are stored, so
// their texts never change. The record's back-off itself lives in the store.
// Errors: build_transfer_retry answers a store or mirror failure's text();
// the other functions cannot fail.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/store/retry.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

// "None" when the item at `rel_path` has no readable metadata (absent or any
// other error), else "Some((SIZE, Some(SystemTime { tv_sec: S, tv_nsec: N })))".
std::string local_meta_debug(const SyncEngine& engine, std::string_view rel_path);

// "None" without an id or without an item under it in `remote`, else
// "Some(RemoteItem { ... })".
std::string remote_item_debug(const RemoteView& remote, const std::optional<std::string>& remote_id);

// "transfer_retry:" + hex SHA-256 of "{direction}:{rel_path}".
std::string transfer_retry_key(std::string_view direction, std::string_view rel_path);

// The context of a DownloadNew, DownloadEdit, UploadNew, UploadEdit or
// Conflict action (never called with another kind). Fails only when the
// engine has no folder mirror, with the mirror's reason.
[[nodiscard]] std::expected<store::TransferRetry, std::string> build_transfer_retry(const SyncEngine& engine,
                                                                                    const PlanAction& action,
                                                                                    const RemoteView& remote);

}  // namespace vorlix::sync
