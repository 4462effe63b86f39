// Progress of a pass as "syncing" publications, throttled per pass.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app_handle.h"
#include "vorlix/sync/engine.h"
#include "vorlix/time.h"

namespace vorlix::app {

inline constexpr std::chrono::milliseconds kProgressInterval{250};

// The throttle of one pass's progress: when it last published.
struct ProgressThrottle {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;
};

// Publishes "syncing" with {done, total, current} for an apply report with a
// non-zero total: always when done ≥ total or for the pass's first, otherwise
// only 250 ms or more after the previous publication (a clock reading earlier
// than it counts as less). Every other report is dropped.
void report_progress(AppHandle& app, ProgressThrottle& throttle, const Clock& clock, const sync::SyncProgress& p);

// A new progress callback for one engine (its own throttle, no publication yet).
std::function<void(const sync::SyncProgress&)> progress_callback(AppHandle& app, const Clock& clock = system_clock());

}  // namespace vorlix::app
