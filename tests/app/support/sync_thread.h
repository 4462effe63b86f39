// The sync thread as the program runs it (its timing, its wait), which also
// tells the test when the loop waits with no wake-up left: whatever a command
// woke has run to its end, and nothing more runs before the timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>

#include "app/sync_service/sync_loop.h"

namespace vorlix::app::testing {

class SyncThread {
 public:
  explicit SyncThread(AppHandle& app)
      : thread_([this, &app](std::stop_token stop) {
          sync_loop(app, stop, {.wait = [this](std::initializer_list<Wake*> handles, Delay delay) {
                                  return wait(handles, delay);
                                }});
        }) {}

  // Waits until the loop waits with nothing left to do while `ready()`
  // holds (tested again whenever the loop begins or ends a wait); false when
  // `timeout` passes first. `ready` may read the application handle.
  template <typename Ready>
  bool wait_idle(Ready ready, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return idle_ && ready(); });
  }

 private:
  // The program's wait; a wake-up already stored is taken without counting as idle.
  std::optional<std::size_t> wait(std::initializer_list<Wake*> handles, Delay delay) {
    if (auto taken = wait_any(handles, Delay(0))) return taken;
    set_idle(true);
    auto taken = wait_any(handles, delay);
    set_idle(false);
    return taken;
  }
  void set_idle(bool idle) {
    {
      std::lock_guard lock(mu_);
      idle_ = idle;
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool idle_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace vorlix::app::testing
