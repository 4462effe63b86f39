// The sync thread: one loop that waits for its retry delay or a wake-up,
// then, holding AppState.sync_lock, restores the session when needed, checks
// the gate (signed in, first run done, not paused, a space enabled) and runs
// one iteration over the spaces. Commands never call it: they change
// settings, raise the cancel flag and take the lock (SyncLock::cancel_and_lock)
// and signal AppState.wake.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "app/app_handle.h"
#include "app/coordination/wake.h"
#include "app/sync_service/sync_decisions.h"
#include "app/sync_service/sync_iteration.h"
#include "vorlix/time.h"

namespace vorlix::app {

// The loop's wait: one of the handles' permits or the delay, as wait_any.
using WaitForWake = std::function<std::optional<std::size_t>(std::initializer_list<Wake*>, Delay)>;

struct SyncLoopOptions {
  LoopTiming timing{};
  EngineTiming engine{};
  const Clock* clock = &system_clock();  // monotonic time of full scans, wall time of last_successful_sync
  WaitForWake wait = wait_any;           // tests run the timer on their clock
};

// The loop's state and its two halves: the wait and the cycle. sync_loop
// runs them in turn; tests drive cycles one by one. Sync thread only.
class SyncLoop {
 public:
  explicit SyncLoop(AppHandle& app, SyncLoopOptions options = {});
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Waits for the timer, AppState.wake or, only at the normal delay,
  // AppState.watch_wake (among handles ready together one is taken at
  // random). True when a handle ended the wait.
  bool wait();
  // One cycle: the full-scan decision, then under AppState.sync_lock (taken
  // only once no command that raised the cancel flag waits for it, and with
  // the flag cleared) the session restore, the gate and the iteration; sets
  // the next delay.
  void run_cycle(bool woken);
  Delay delay() const { return delay_; }
  const NotificationMemory& notifications() const { return notifications_; }

 private:
  bool restore_if_signed_out(AppState& state);
  void cycle_under_lock(AppState& state, bool full_scan);

  AppHandle& app_;
  SyncLoopOptions options_;
  Delay delay_;
  std::optional<std::chrono::steady_clock::time_point> last_full_scan_;
  NotificationMemory notifications_;
  std::mt19937 random_;
};

// The loop; returns only once `stop` is requested (the program never does).
// Looks the state up through `app` at every cycle.
void sync_loop(AppHandle& app, std::stop_token stop, const SyncLoopOptions& options = {});

// Body of the sync thread: the loop with the program's timing.
void sync_thread_main(AppHandle& app, std::stop_token stop);

// Starts the sync thread; when the system cannot start it, logs
// "runtime sync: {cause}" and the program goes on without background sync.
std::optional<std::jthread> start_sync_thread(AppHandle& app);

}  // namespace vorlix::app
