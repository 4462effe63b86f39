#include "app/sync_loop.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "app/session_restore.h"
#include "app/spaces.h"
#include "app/status_publishing.h"
#include "vorlix/errors.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/user_messages.h"

namespace vorlix::app {

namespace {

// What the loop keeps from one cycle to the next.
struct LoopMemory {
  Delay delay;
  std::optional<std::chrono::steady_clock::time_point> last_full_scan;
  NotificationMemory notifications;
  std::mt19937 random{std::random_device{}()};
};

// Waits for the timer, AppState.wake or, only at the normal delay,
// AppState.watch_wake; among handles ready together one is taken at random.
// True when a handle ended the wait.
bool wait_for_cycle(AppState& state, const LoopTiming& timing, LoopMemory& memory) {
  if (memory.delay != timing.normal) return wait_any({&state.wake}, memory.delay).has_value();
  std::vector<Wake*> order{&state.wake, &state.watch_wake};
  std::shuffle(order.begin(), order.end(), memory.random);
  return wait_any({order[0], order[1]}, memory.delay).has_value();
}

// A setting that is on only when it is exactly "1"; absent or unreadable is off.
bool config_flag(store::Store& app_store, std::string_view key) {
  auto value = store::get_config(app_store, key);
  return value && *value == "1";
}

std::optional<std::string> published_state(AppState& state) {
  auto stored = state.last_status.read([](const std::optional<SyncStatus>& s) -> std::optional<std::string> {
    return s ? std::optional(s->state) : std::nullopt;
  });
  return stored ? *stored : std::nullopt;
}

void publish(AppHandle& app, const Publication& p) {
  publish_sync_status(app, p.state, p.detail, std::nullopt, p.guard, p.needs_2fa);
}

// Restores the session when the slot is empty and an account is remembered.
// False when the restore failed (published, delay doubled).
bool restore_if_signed_out(AppHandle& app, AppState& state, const LoopTiming& timing, LoopMemory& memory) {
  if (state.session.current()) return true;
  auto account = store::get_config(*state.app_store, "keychain_account");
  if (!account || !*account) return true;
  auto restored = restore_session(state);
  if (!restored) {
    publish_sync_status(app, "error", sync::user_message_for_error(restored.error()), std::nullopt, std::nullopt,
                        false);
    memory.delay = doubled_delay(memory.delay, timing);
    return false;
  }
  if (*restored) app.emit(kStatusChangedEvent, "null");
  return true;
}

// Steps 4 to the end of one cycle, under the sync lock.
void run_cycle(AppHandle& app, AppState& state, bool full_scan, const SyncLoopOptions& options, LoopMemory& memory) {
  state.cancel_flag->store(false);
  if (!restore_if_signed_out(app, state, options.timing, memory)) return;
  bool paused = config_flag(*state.app_store, "paused");
  bool onboarding_done = config_flag(*state.app_store, "onboarding_done");
  SyncRoots roots = load_sync_roots(state);
  std::optional<api::ApiClient> client = state.session.current();
  bool any_space = !roots.accepted.empty() || !roots.rejected.empty();
  if (!client || !onboarding_done || paused || !any_space) {
    // The shown state must stay true: no "Synchronisation…" left behind.
    if (auto p = gate_publication(paused, client.has_value(), published_state(state))) publish(app, *p);
    memory.delay = options.timing.normal;
    return;
  }
  IterationResult result =
      run_sync_iteration(app, state, *client, roots, full_scan, options.engine, *options.clock);
  Outcome outcome =
      decide_outcome(result, state.cancel_flag->load(), memory.delay, options.timing, memory.notifications);
  apply_outcome(app, state, outcome, *options.clock);
  memory.delay = outcome.next_delay;
}

}  // namespace

void sync_loop(AppHandle& app, std::stop_token stop, const SyncLoopOptions& options) {
  LoopMemory memory{options.timing.normal, std::nullopt, {}};
  AppState& registered = app_state(app);
  // A stop request ends the current wait through the wake handle.
  std::stop_callback on_stop(stop, [&registered] { registered.wake.notify_one(); });
  while (!stop.stop_requested()) {
    AppState& state = app_state(app);
    bool woken = wait_for_cycle(state, options.timing, memory);
    if (stop.stop_requested()) return;
    auto now = options.clock->steady_now();
    bool full_scan = decide_full_scan(woken, memory.last_full_scan, now, options.timing);
    if (full_scan) memory.last_full_scan = now;
    logf(LogLevel::Debug, kSyncLoopLogTarget, "cycle (réveil: {}, scan complet: {})", woken, full_scan);
    std::lock_guard lock(state.sync_lock);
    run_cycle(app, state, full_scan, options, memory);
  }
}

void sync_thread_main(AppHandle& app, std::stop_token stop) { sync_loop(app, std::move(stop)); }

std::optional<std::jthread> start_sync_thread(AppHandle& app) {
  try {
    return std::jthread([&app](std::stop_token stop) { sync_thread_main(app, std::move(stop)); });
  } catch (const std::system_error& e) {
    logf(LogLevel::Error, kSyncLoopLogTarget, "runtime sync: {}", os_error_text(e.code().value()));
    return std::nullopt;
  }
}

}  // namespace vorlix::app
