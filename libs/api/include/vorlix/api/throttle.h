// Token bucket that limits the request rate of everything sharing it: 24
// requests at once, then 4 per second. A request that finds the bucket short
// reserves its token at once (the count goes negative) and waits outside the
// lock, so waiting requests leave 0.25 s apart in the order they reserved.
//
// Thread-safe; shared (shared_ptr) by every copy of one ApiClient.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "vorlix/time.h"

namespace vorlix::api {

class RequestThrottle {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  static constexpr double kCapacity = 24.0;
  static constexpr double kRate = 4.0;  // tokens per second

  // `clock` must outlive the throttle; `sleep` defaults to a real sleep.
  explicit RequestThrottle(const Clock& clock = system_clock(), Sleeper sleep = {});

  // Takes one token and returns how long the caller must wait (zero: none).
  std::chrono::nanoseconds reserve();
  // reserve(), then sleeps for the wait without holding the lock.
  void acquire();

 private:
  const Clock& clock_;
  Sleeper sleep_;
  std::mutex mu_;
  double tokens_ = kCapacity;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vorlix::api
