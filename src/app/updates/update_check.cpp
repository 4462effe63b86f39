/*
 * Runs one update check at a time under a process-wide flag that the installation shares.
 * run_update_check takes the permit and publishes "checking", check_and_notify asks the updater
 * and publishes its answer, and any failure is logged and published as "error". The store key
 * keeps the last notified version, so each version is announced once. update_check_loop repeats
 * the check on a timer until its stop token is requested.
 */
#include "app/updates/update_check.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/updates/update_status.h"
#include "app/updater/registry.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

// A function-local static: the process has one flag, created once, and it is true while an
// UpdateOperationGuard holds the permit.
std::atomic<bool>& operation_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

// Steps after "checking": the updater's answer, its publication and the notification.
std::expected<void, std::string> check_and_notify(AppHandle& app) {
  auto updater = obtain_updater();
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    set_update_status(app, "current", std::nullopt, std::nullopt);
    return {};
  }
  const std::string version = (*found)->version;
  set_update_status(app, "available", version, (*found)->notes);
  store::Store& store = *app_state(app).app_store;
  // A failed read counts as "not notified yet".
  if (auto notified = store::get_config(store, kNotifiedUpdateVersionKey); notified && *notified == version) return {};
  (void)app.notify("Mise à jour de Vórlix Fichiers disponible",
                   fmt::format("La version {} est prête. Ouvrez les réglages pour l’installer.", version));
  // The version is recorded only after the notification was shown. When this write fails, the
  // caller turns the "available" already published into "error", and the stored value stays the
  // previous one, so the next check notifies again.
  if (auto written = store::set_config(store, kNotifiedUpdateVersionKey, version); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

}  // namespace

std::optional<UpdateOperationGuard> UpdateOperationGuard::try_take() {
  bool expected = false;
  // Only the caller that swaps false to true gets the permit; a concurrent caller sees true and
  // gets nullopt without waiting.
  if (!operation_busy().compare_exchange_strong(expected, true)) return std::nullopt;
  return UpdateOperationGuard();
}

UpdateOperationGuard::UpdateOperationGuard(UpdateOperationGuard&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

UpdateOperationGuard::~UpdateOperationGuard() {
  if (held_) operation_busy().store(false);
}

std::expected<void, std::string> run_update_check(AppHandle& app) {
  const auto guard = UpdateOperationGuard::try_take();
  if (!guard) return std::unexpected(std::string(kUpdateBusyText));
  set_update_status(app, "checking", std::nullopt, std::nullopt);
  auto result = check_and_notify(app);
  if (!result) {
    logf(LogLevel::Warn, kUpdaterLogTarget, "vérification de mise à jour: {}", result.error());
    set_update_status(app, "error", std::nullopt, std::string(kCheckFailedDetail));
  }
  return result;
}

std::expected<void, std::string> check_update(AppHandle& app) { return run_update_check(app); }

void update_check_loop(AppHandle& app, std::stop_token stop, UpdateLoopDelays delays) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto wait = [&](std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only when the delay runs out or when stop is
    // requested, which wakes it at once.
    cv.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();  // true: the delay has passed
  };
  for (auto delay = delays.first; wait(delay); delay = delays.between) {
    (void)run_update_check(app);
  }
}

}  // namespace vorlix::app
