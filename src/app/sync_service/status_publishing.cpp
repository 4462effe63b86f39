/*
 * Builds the sync status record, pushes it to the tray, the stored copy and the page, and writes
 * its JSON by hand with fmt and the json helpers.
 */
#include "app/sync_service/status_publishing.h"

#include <utility>

#include <fmt/format.h>

#include "app/tray/tray_status.h"
#include "vorlix/json.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

namespace {

std::string serialize_progress(const std::optional<SyncStatusProgress>& progress) {
  if (!progress) return "null";
  return fmt::format(R"({{"done":{},"total":{},"current":{}}})", progress->done, progress->total,
                     json::write_optional_string(progress->current));
}

std::string serialize_guard(const std::optional<SyncGuard>& guard) {
  if (!guard) return "null";
  return fmt::format(R"({{"slug":{},"name":{},"message":{}}})", json::write_optional_string(guard->slug),
                     json::write_string(guard->name), json::write_string(guard->message));
}

std::optional<std::string> read_last_sync(store::Store& app_store) {
  auto value = store::get_config(app_store, "last_successful_sync");
  // Collapses both levels: a failed read and a missing key each give no last sync.
  return value ? *value : std::nullopt;
}

}  // namespace

std::string serialize_sync_status(const SyncStatus& status) {
  // Doubled braces are literal; each value is already JSON text from the helpers.
  return fmt::format(R"({{"state":{},"detail":{},"last_sync":{},"progress":{},"guard":{},"needs_2fa":{}}})",
                     json::write_string(status.state), json::write_optional_string(status.detail),
                     json::write_optional_string(status.last_sync), serialize_progress(status.progress),
                     serialize_guard(status.guard), status.needs_2fa ? "true" : "false");
}

void publish_sync_status(AppHandle& app, std::string state, std::optional<std::string> detail,
                         std::optional<SyncStatusProgress> progress, std::optional<SyncGuard> guard, bool needs_2fa) {
  app.refresh_tray(tray_status_line(state, detail, guard, progress), tray_status_entry_enabled(state));
  AppState& registered = app_state(app);
  // last_sync is read at every publication, so a success stored just before shows up in this
  // record.
  SyncStatus status{std::move(state), std::move(detail), read_last_sync(*registered.app_store),
                    std::move(progress), std::move(guard), needs_2fa};
  (void)registered.last_status.write([&](std::optional<SyncStatus>& stored) { stored = status; });
  app.emit(kSyncStatusEvent, serialize_sync_status(status));
}

}  // namespace vorlix::app
