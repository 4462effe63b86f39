// The update status: the one process-wide record through which the update
// check and the installation tell the page what they do. It lives in memory
// only, is created at its first use ("unchecked"), and changes only through
// set_update_status, which emits "update-status" with every change.
//
// Thread-safety: one blocking lock, held while the event is emitted so events
// leave in the order of the changes. A thread that fails (throws) while
// holding it breaks it for the rest of the process: later changes are dropped
// silently and reads fail with "poisoned lock: another task failed inside".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/updates/app_version.h"

namespace vorlix::app {

inline constexpr std::string_view kUpdateStatusEvent = "update-status";

struct UpdateStatus {
  std::string installed_version = std::string(kAppVersion);  // never changes
  // "unchecked", "checking", "current", "available", "error", "downloading",
  // "installing" or "restart_ready".
  std::string phase = "unchecked";
  std::optional<std::string> version;
  std::optional<std::string> detail;
  bool operator==(const UpdateStatus&) const = default;
};

// Replaces phase, version and detail together (an absent value clears its
// field) and emits "update-status" with the whole status, under the lock.
// Nothing happens once the lock is broken.
void set_update_status(AppHandle& app, std::string_view phase, std::optional<std::string> version,
                       std::optional<std::string> detail);

// A copy of the status taken under the lock, or the broken-lock text.
[[nodiscard]] std::expected<UpdateStatus, std::string> clone_update_status();

// Compact JSON: the keys "installed_version", "phase", "version", "detail" in
// that order, null for an absent value.
std::string serialize_update_status(const UpdateStatus& status);

// The command's answer: the JSON of a copy, or the broken-lock text.
[[nodiscard]] std::expected<std::string, std::string> get_update_status();

}  // namespace vorlix::app
