/*
 * Spaces out requests with a token bucket: reserve refills tokens at kRate per second up to
 * kCapacity and takes one token per call. It returns the wait needed when fewer than one token is
 * left, and acquire sleeps for that wait outside the lock.
 */
#include "vorlix/api/throttle.h"

#include <algorithm>
#include <thread>

namespace vorlix::api {

RequestThrottle::RequestThrottle(const Clock& clock, Sleeper sleep)
    : clock_(clock), sleep_(std::move(sleep)), last_(clock.steady_now()) {
  // Without an injected sleeper, the calling thread sleeps.
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

std::chrono::nanoseconds RequestThrottle::reserve() {
  std::lock_guard lock(mu_);
  auto now = clock_.steady_now();
  // A clock reading at or before the last one adds nothing, so the bucket never drains backward.
  double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  tokens_ = std::min(tokens_ + elapsed * kRate, kCapacity);
  last_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return std::chrono::nanoseconds(0);
  }
  double wait = (1.0 - tokens_) / kRate;
  // The token is taken even when it is short, so the count can go negative. A caller left with
  // 0.25 tokens waits 0.75/kRate and leaves -0.75 behind, which makes the next caller wait longer
  // in turn.
  tokens_ -= 1.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9 + 0.5));
}

void RequestThrottle::acquire() {
  auto wait = reserve();
  if (wait.count() > 0) sleep_(wait);
}

}  // namespace vorlix::api
