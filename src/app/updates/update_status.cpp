/*
 * Keeps the single update status behind a read-write lock. set_update_status is the only way to
 * replace it, and readers get copies that serialize to the same JSON the event carries.
 */
#include "app/updates/update_status.h"

#include <fmt/format.h>

#include "vorlix/json.h"
#include "vorlix/sync/engine.h"

namespace vorlix::app {
namespace {

// Created at the first use, once, whichever thread gets there first.
sync::RwLocked<UpdateStatus>& status_cell() {
  static sync::RwLocked<UpdateStatus> cell;
  return cell;
}

}  // namespace

void set_update_status(AppHandle& app, std::string_view phase, std::optional<std::string> version,
                       std::optional<std::string> detail) {
  // A broken lock answers an error here, which drops the change without trace.
  (void)status_cell().write([&](UpdateStatus& status) {
    status.phase = std::string(phase);
    status.version = std::move(version);
    status.detail = std::move(detail);
    // The event is built from a snapshot taken inside the write, so it shows exactly this change
    // even while other writers are waiting.
    const UpdateStatus copy = status;
    app.emit(kUpdateStatusEvent, serialize_update_status(copy));
  });
}

std::expected<UpdateStatus, std::string> clone_update_status() {
  // Returns a copy rather than a reference, so the caller can use it after the lock is released.
  return status_cell().read([](const UpdateStatus& status) { return status; });
}

std::string serialize_update_status(const UpdateStatus& status) {
  return fmt::format(R"({{"installed_version":{},"phase":{},"version":{},"detail":{}}})",
                     json::write_string(status.installed_version), json::write_string(status.phase),
                     json::write_optional_string(status.version), json::write_optional_string(status.detail));
}

std::expected<std::string, std::string> get_update_status() {
  auto copy = clone_update_status();
  if (!copy) return std::unexpected(copy.error());
  return serialize_update_status(*copy);
}

}  // namespace vorlix::app
