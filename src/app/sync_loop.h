// The sync thread: one loop that waits for its retry delay or a wake-up,
// then, holding AppState.sync_lock, restores the session when needed, checks
// the gate (signed in, first run done, not paused, a space enabled) and runs
// one iteration over the spaces. Commands never call it: they change
// settings, set the cancel flag, take the lock and signal AppState.wake.
#pragma once

#include <optional>
#include <stop_token>
#include <thread>

#include "app/app_handle.h"
#include "app/sync_decisions.h"
#include "app/sync_iteration.h"
#include "vorlix/time.h"

namespace vorlix::app {

struct SyncLoopOptions {
  LoopTiming timing{};
  EngineTiming engine{};
  const Clock* clock = &system_clock();  // monotonic time of full scans, wall time of last_successful_sync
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
