// The update check: asks the updater whether a newer version is offered,
// publishes each phase in the update status, and shows one desktop
// notification per announced version (remembered in "notified_update_version"
// of the application store, so also across restarts). Runs on request
// (check_update) and in the background (update_check_loop). Blocking calls;
// any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace vorlix::app {

inline constexpr std::string_view kUpdaterLogTarget = "vorlix_drive_lib::updater";
inline constexpr std::string_view kUpdateBusyText = "une opération de mise à jour est déjà en cours";
inline constexpr std::string_view kNotifiedUpdateVersionKey = "notified_update_version";
inline constexpr std::string_view kCheckFailedDetail = "Impossible de vérifier les mises à jour. Réessayez plus tard.";

// The one process-wide permit shared by the check and the installation. Only
// ever tried, never waited for; given back when the guard is destroyed.
class UpdateOperationGuard {
 public:
  // The permit, or nullopt when another operation holds it.
  static std::optional<UpdateOperationGuard> try_take();
  UpdateOperationGuard(UpdateOperationGuard&& other) noexcept;
  UpdateOperationGuard& operator=(UpdateOperationGuard&&) = delete;
  ~UpdateOperationGuard();

 private:
  UpdateOperationGuard() = default;
  bool held_ = true;
};

// One check: "checking", then "current", "available" or "error" (and "error"
// after "available" when the notified version cannot be recorded). Fails with
// kUpdateBusyText (status untouched, nothing logged) or the failure's
// technical text (logged as a warning, status "error").
[[nodiscard]] std::expected<void, std::string> run_update_check(AppHandle& app);

// The command: run_update_check's result.
[[nodiscard]] std::expected<void, std::string> check_update(AppHandle& app);

struct UpdateLoopDelays {
  std::chrono::milliseconds first{60'000};
  std::chrono::milliseconds between{21'600'000};  // counted from the end of each check
};

// The background task: waits `first`, then checks every `between` after the
// previous check ended, dropping every result. Returns only when `stop` is
// requested (the program never requests it; tests do).
void update_check_loop(AppHandle& app, std::stop_token stop, UpdateLoopDelays delays = {});

}  // namespace vorlix::app
