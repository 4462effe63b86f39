// One-permit wake-ups that share one mutex and condition variable, so that a
// single thread can wait for several of them and a time-out at once (the sync
// loop waits for its timer, AppState.wake and, at times, AppState.watch_wake).
//
// A Wake stores at most one permit: notify_one() while nobody waits leaves the
// permit for the next wait, and several calls still store one. Every Wake made
// from the same WakeHub may be waited on together with wait_any(). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlix::app {

class Wake;

// Waits until one of `handles` holds a permit or `timeout` has passed. Takes
// exactly one permit, that of the first handle in the given order that holds
// one, and answers its index; std::nullopt on time-out (no permit taken).
// A caller that wants no preference among ready handles passes them in a
// random order.
// All handles must come from one WakeHub. A time-out of a century or more
// waits without limit.
std::optional<std::size_t> wait_any(std::initializer_list<Wake*> handles, std::chrono::nanoseconds timeout);

// The lock and condition variable shared by a group of Wake handles.
class WakeHub {
 public:
  WakeHub() = default;
  WakeHub(const WakeHub&) = delete;
  WakeHub& operator=(const WakeHub&) = delete;

 private:
  friend class Wake;
  friend std::optional<std::size_t> wait_any(std::initializer_list<Wake*> handles, std::chrono::nanoseconds timeout);
  std::mutex mu_;
  std::condition_variable cv_;
};

class Wake {
 public:
  explicit Wake(std::shared_ptr<WakeHub> hub) : hub_(std::move(hub)) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Stores the permit and wakes the waiters of the hub.
  void notify_one();
  // Takes the permit, blocking until there is one.
  void wait();
  // Takes the permit if there is one within `timeout`; false on time-out.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  friend std::optional<std::size_t> wait_any(std::initializer_list<Wake*> handles, std::chrono::nanoseconds timeout);
  std::shared_ptr<WakeHub> hub_;
  bool permit_ = false;  // guarded by hub_->mu_
};

}  // namespace vorlix::app
