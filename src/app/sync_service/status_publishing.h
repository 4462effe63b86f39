// Publishing the synchronisation status: the one path by which the tray, the
// stored copy (AppState.last_status) and the page ("sync-status") learn the
// state. Callable from any thread; nothing here fails towards the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"

namespace vorlix::app {

inline constexpr std::string_view kSyncStatusEvent = "sync-status";
inline constexpr std::string_view kStatusChangedEvent = "app://status-changed";

// In this order: refreshes the tray (tray_status_line, waiting for the main
// thread), builds the record (last_sync read back from "last_successful_sync",
// absent when missing or unreadable), stores a copy in AppState.last_status
// (skipped while that lock is broken) and emits "sync-status" with
// serialize_sync_status of the record.
void publish_sync_status(AppHandle& app, std::string state, std::optional<std::string> detail,
                         std::optional<SyncStatusProgress> progress, std::optional<SyncGuard> guard, bool needs_2fa);

// Compact JSON: always the keys "state", "detail", "last_sync", "progress",
// "guard", "needs_2fa" in that order (and "done", "total", "current" /
// "slug", "name", "message" inside), null for an absent value, non-ASCII raw.
std::string serialize_sync_status(const SyncStatus& status);

}  // namespace vorlix::app
