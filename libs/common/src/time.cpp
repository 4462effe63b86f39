/*
 * Turns Unix seconds and nanoseconds into RFC 3339 UTC text, and turns seconds-plus-nanoseconds
 * pairs into one nanosecond count with overflow checks. It also supplies clocks. Code reads time
 * through the Clock interface. system_clock() answers the real wall and steady clocks. ManualClock
 * holds both under a mutex and moves only when advance or set is called, so its times repeat
 * exactly.
 */
#include "vorlix/time.h"

#include <fmt/format.h>

#include <limits>

namespace vorlix {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian date of a day count since 1970-01-01 (valid for the
// whole int64 range of seconds / 86400).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Shifts the day count so years start on 0000-03-01 and a leap day falls last in its year. It then
// splits the count into 400-year eras of 146097 days, then into year, day of year and a
// March-based month. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is
// 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Prints only as many digits as the value needs, in groups of three: 500000000 gives ".500",
// 1500000 gives ".001500", 1500 gives ".000001500", and 0 gives nothing.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::int64_t now_unix_seconds() { return system_clock().unix_seconds(); }

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Only the wall time moves; steady_now keeps its value, as a steady clock does when the system
// time is set.
void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
  // Clamped so the fraction never reaches a full second or prints more than nine digits.
  if (nanos >= kNanosPerSecond) nanos = kNanosPerSecond - 1;
  // Floor division, so times before 1970 land on the right day.
  std::int64_t days = seconds / 86400;
  std::int64_t secs_of_day = seconds % 86400;
  if (secs_of_day < 0) {
    secs_of_day += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // Years below zero keep four digits after the sign, so -1 gives "-0001".
  const std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", year, c.month, c.day, secs_of_day / 3600,
                     secs_of_day / 60 % 60, secs_of_day % 60, fraction(nanos));
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // Floors the division, so one nanosecond before the epoch becomes second -1 with 999999999
  // nanoseconds.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return format_rfc3339_utc(secs, static_cast<std::uint32_t>(rem));
}

std::optional<std::int64_t> timespec_to_ns(std::int64_t sec, std::int64_t nsec) {
  std::int64_t out = 0;
  // Seconds beyond about ±9223372036 don't fit as int64 nanoseconds; the result is nullopt rather
  // than a wrapped value.
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, nsec, &out)) return std::nullopt;
  return out;
}

std::int64_t clamp_ns(std::int64_t sec, std::int64_t nsec) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t out = 0;
  // Saturates toward the sign of the operand that overflowed instead of failing.
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &out)) return sec > 0 ? kMax : kMin;
  if (__builtin_add_overflow(out, nsec, &out)) return nsec > 0 ? kMax : kMin;
  return out;
}

}  // namespace vorlix
