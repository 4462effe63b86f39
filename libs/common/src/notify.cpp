#include "vorlix/notify.h"

namespace vorlix {

void Notify::notify_one() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

void Notify::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return permit_; });
  permit_ = false;
}

bool Notify::wait_for(std::chrono::nanoseconds timeout) {
  // The condition variable adds the time-out to the current time; a "forever"
  // such as nanoseconds::max() would overflow there, so it becomes a plain wait.
  if (timeout >= std::chrono::hours(24 * 365 * 100)) {
    wait();
    return true;
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

}  // namespace vorlix
