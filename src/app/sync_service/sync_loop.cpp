/*
 * A SyncLoop keeps the retry delay, the time of the last full scan and the notification memory,
 * and sync_loop alternates its wait and its cycle until a stop is requested. The delay links the
 * two halves. Each cycle sets it: to normal after a closed gate, to double after a failed restore,
 * and to the outcome's delay after an iteration. The next wait reads it to choose which handles
 * may end that wait. start_sync_thread runs the loop on a std::jthread.
 */
#include "app/sync_service/sync_loop.h"

#include <algorithm>
#include <array>
#include <random>
#include <system_error>
#include <vector>

#include "app/accounts/session_restore.h"
#include "app/accounts/spaces.h"
#include "app/sync_service/status_publishing.h"
#include "vorlix/errors.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/user_messages.h"

namespace vorlix::app {

namespace {

// A setting that is on only when it is exactly "1"; absent or unreadable is off.
bool config_flag(store::Store& app_store, std::string_view key) {
  auto value = store::get_config(app_store, key);
  return value && *value == "1";
}

// The outer optional is read's own result and the inner one is the stored state; an empty outer
// result counts like no stored status.
std::optional<std::string> published_state(AppState& state) {
  auto stored = state.last_status.read([](const std::optional<SyncStatus>& s) -> std::optional<std::string> {
    return s ? std::optional(s->state) : std::nullopt;
  });
  return stored ? *stored : std::nullopt;
}

}  // namespace

// The first wait uses the normal delay, so watch_wake can end it. The shuffle's engine is seeded
// once from std::random_device.
SyncLoop::SyncLoop(AppHandle& app, SyncLoopOptions options)
    : app_(app), options_(options), delay_(options.timing.normal), random_(std::random_device{}()) {}

bool SyncLoop::wait() {
  AppState& state = app_state(app_);
  // Any other delay is a backoff: watch_wake is left out, so file changes wait it out while a
  // command's signal on AppState.wake still ends it.
  if (delay_ != options_.timing.normal) return options_.wait({&state.wake}, delay_).has_value();
  std::array<Wake*, 2> order{&state.wake, &state.watch_wake};
  // The order is shuffled on each wait so that no fixed order favours one handle.
  std::shuffle(order.begin(), order.end(), random_);
  // has_value is true when a handle, not the timer, ended the wait; this becomes run_cycle's woken
  // flag.
  return options_.wait({order[0], order[1]}, delay_).has_value();
}

void SyncLoop::run_cycle(bool woken) {
  auto now = options_.clock->steady_now();
  bool full_scan = decide_full_scan(woken, last_full_scan_, now, options_.timing);
  // The time is recorded before the lock and the gate, so a cycle that then stops at a closed gate
  // still restarts the full-scan interval.
  if (full_scan) last_full_scan_ = now;
  logf(LogLevel::Debug, kSyncLoopLogTarget, "cycle (réveil: {}, scan complet: {})", woken, full_scan);
  AppState& state = app_state(app_);
  // Clears the cancel flag; waits behind any command that raised it.
  const auto lock = state.sync_lock.lock_for_cycle();
  cycle_under_lock(state, full_scan);
}

// Restores the session when the slot is empty and an account is remembered.
// False when the restore failed (published, delay doubled).
bool SyncLoop::restore_if_signed_out(AppState& state) {
  if (state.session.current()) return true;
  auto account = store::get_config(*state.app_store, "keychain_account");
  // An unreadable key or no stored account leaves nothing to restore; the cycle goes on and the
  // gate publishes the signed-out state.
  if (!account || !*account) return true;
  auto restored = restore_session(state);
  if (!restored) {
    publish_sync_status(app_, "error", sync::user_message_for_error(restored.error()), std::nullopt, std::nullopt,
                        false);
    // Backoff example with the default timing: 30 s, then 60, 120, 240, then capped at 300 s.
    delay_ = doubled_delay(delay_, options_.timing);
    return false;
  }
  // Only a true result emits status-changed; a false one continues without an event.
  if (*restored) app_.emit(kStatusChangedEvent, "null");
  return true;
}

void SyncLoop::cycle_under_lock(AppState& state, bool full_scan) {
  if (!restore_if_signed_out(state)) return;
  bool paused = config_flag(*state.app_store, "paused");
  bool onboarding_done = config_flag(*state.app_store, "onboarding_done");
  SyncRoots roots = load_sync_roots(state);
  // Read after the restore, so a session restored just now counts as signed in.
  std::optional<api::ApiClient> client = state.session.current();
  bool any_space = !roots.accepted.empty() || !roots.rejected.empty();
  if (!client || !onboarding_done || paused || !any_space) {
    // The shown state must stay true: no "Synchronisation…" left behind.
    if (auto p = gate_publication(paused, client.has_value(), published_state(state))) publish_decided(app_, *p);
    // A closed gate drops any backoff, so the next wait listens to watch_wake again.
    delay_ = options_.timing.normal;
    return;
  }
  IterationResult result = run_sync_iteration(app_, state, *client, roots, full_scan, options_.engine, *options_.clock);
  // The flag is read after the iteration, so a command that raised it during the passes leads
  // decide_outcome to its cancelled case.
  Outcome outcome = decide_outcome(result, state.cancel_flag->load(), delay_, options_.timing, notifications_);
  apply_outcome(app_, state, outcome, *options_.clock);
  delay_ = outcome.next_delay;
}

void sync_loop(AppHandle& app, std::stop_token stop, const SyncLoopOptions& options) {
  SyncLoop loop(app, options);
  AppState& registered = app_state(app);
  // A stop request ends the current wait through the wake handle.
  std::stop_callback on_stop(stop, [&registered] { registered.wake.notify_one(); });
  while (!stop.stop_requested()) {
    bool woken = loop.wait();
    // A stop that ended the wait returns before any cycle, so no pass starts after the request.
    if (stop.stop_requested()) return;
    loop.run_cycle(woken);
  }
}

void sync_thread_main(AppHandle& app, std::stop_token stop) { sync_loop(app, std::move(stop)); }

std::optional<std::jthread> start_sync_thread(AppHandle& app) {
  try {
    // The std::jthread constructor throws std::system_error when the thread cannot be created; its
    // code becomes the logged cause.
    return std::jthread([&app](std::stop_token stop) { sync_thread_main(app, std::move(stop)); });
  } catch (const std::system_error& e) {
    logf(LogLevel::Error, kSyncLoopLogTarget, "runtime sync: {}", os_error_text(e.code().value()));
    return std::nullopt;
  }
}

}  // namespace vorlix::app
