// Time helpers: the current time, a clock seam for tests, RFC 3339 text and
// overflow-checked nanosecond arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vorlix {

// Seconds since the Unix epoch (wall clock).
std::int64_t now_unix_seconds();

// A clock that code with timers takes as a parameter, so tests can drive it.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time (Unix epoch).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for delays and time-outs.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  std::int64_t unix_seconds() const;
};

// The real clocks of the system; lives for the whole process.
const Clock& system_clock();

// A clock that only moves when told to (tests). Starts at the given wall time;
// `advance` moves both the wall and the monotonic time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds d);
  void set(std::chrono::system_clock::time_point t);  // wall time only

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" in UTC: the fraction
// has the fewest of 3, 6 or 9 digits that show `nanos` exactly and is left out
// when zero. `nanos` must be below 1e9. Years outside 0..9999 are written
// with as many digits as needed (and a sign when negative).
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos = 0);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// sec * 1e9 + nsec, or nullopt when it does not fit in 64 bits.
std::optional<std::int64_t> timespec_to_ns(std::int64_t sec, std::int64_t nsec);
// sec * 1e9 + nsec clamped to the int64 range (for times that are not optional).
std::int64_t clamp_ns(std::int64_t sec, std::int64_t nsec);

}  // namespace vorlix
