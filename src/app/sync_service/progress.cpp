/*
 * Turns engine progress reports into throttled "syncing" publications, one throttle per callback.
 */
#include "app/sync_service/progress.h"

#include <memory>

#include "app/sync_service/status_publishing.h"

namespace vorlix::app {

void report_progress(AppHandle& app, ProgressThrottle& throttle, const Clock& clock, const sync::SyncProgress& p) {
  if (p.phase != "apply" || p.total == 0) return;
  {
    std::lock_guard lock(throttle.mu);
    auto now = clock.steady_now();
    // Published at 1000 ms: a report at 1100 ms with done below total is dropped, one at 1260 ms
    // goes out.
    bool recent = throttle.last && (now < *throttle.last || now - *throttle.last < kProgressInterval);
    if (p.done < p.total && recent) return;
    throttle.last = now;
  }
  publish_sync_status(app, "syncing", std::nullopt, SyncStatusProgress{p.done, p.total, p.current}, std::nullopt,
                      false);
}

std::function<void(const sync::SyncProgress&)> progress_callback(AppHandle& app, const Clock& clock) {
  // Shared because std::function needs a copyable callable and the mutex is not; app and clock
  // must outlive the callback.
  auto throttle = std::make_shared<ProgressThrottle>();
  return [&app, &clock, throttle](const sync::SyncProgress& p) { report_progress(app, *throttle, clock, p); };
}

}  // namespace vorlix::app
