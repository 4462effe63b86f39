// One-permit notification between threads.
//
// notify_one() stores one permit (several calls before a wait still store one);
// wait() takes the permit, blocking until there is one. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorlix {

class Notify {
 public:
  void notify_one();
  void wait();
  // Takes the permit if one arrives within `timeout`; false on time-out.
  // A time-out of a century or more waits without limit.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace vorlix
