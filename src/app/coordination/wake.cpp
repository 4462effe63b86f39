#include "app/coordination/wake.h"

#include <cassert>

namespace vorlix::app {

namespace {

constexpr std::chrono::hours kForever(24 * 365 * 100);

}  // namespace

void Wake::notify_one() {
  {
    std::lock_guard lock(hub_->mu_);
    permit_ = true;
  }
  // Other handles of the hub may have their own waiters: wake them all, each
  // checks its own permits again.
  hub_->cv_.notify_all();
}

void Wake::wait() { (void)wait_any({this}, kForever); }

bool Wake::wait_for(std::chrono::nanoseconds timeout) { return wait_any({this}, timeout).has_value(); }

std::optional<std::size_t> wait_any(std::initializer_list<Wake*> handles, std::chrono::nanoseconds timeout) {
  assert(handles.size() > 0);
  WakeHub& hub = *(*handles.begin())->hub_;
  std::unique_lock lock(hub.mu_);
  std::optional<std::size_t> taken;
  const auto take_first = [&] {
    std::size_t index = 0;
    for (Wake* handle : handles) {
      assert(handle->hub_.get() == &hub);
      if (handle->permit_) {
        handle->permit_ = false;
        taken = index;
        return true;
      }
      ++index;
    }
    return false;
  };
  // The condition variable adds the time-out to the current time; a "forever"
  // such as nanoseconds::max() would overflow there, so it becomes a plain wait.
  if (timeout >= kForever) {
    hub.cv_.wait(lock, take_first);
  } else {
    (void)hub.cv_.wait_for(lock, timeout, take_first);
  }
  return taken;
}

}  // namespace vorlix::app
