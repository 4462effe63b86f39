/*
 * Checks the time helpers. RFC 3339 UTC text is built from seconds and nanoseconds or from a
 * system_clock time point. The checked and the saturating seconds-plus-nanoseconds conversions are
 * compared. The test also reads the current Unix time, and checks that ManualClock's wall and
 * monotonic readings move together on advance but separately on set.
 */
#include "vorlix/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace vorlix {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(Time, Rfc3339Utc) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string text;
  };
  // The fraction uses the fewest of 3, 6 or 9 digits that hold it exactly: 500000000 gives .500,
  // 123456000 gives .123456 and 1 gives .000000001, while 0 drops it.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
      {1700000000, 120000000, "2023-11-14T22:13:20.120+00:00"},
      {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-86400 * 365, 0, "1969-01-01T00:00:00+00:00"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text);
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(milliseconds(1500))), "1970-01-01T00:00:01.500+00:00");
  // -1 ns floors to second -1 plus 999999999 ns rather than truncating toward second 0.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(nanoseconds(-1))),
            "1969-12-31T23:59:59.999999999+00:00");
  // Extreme inputs stay defined.
  EXPECT_FALSE(format_rfc3339_utc(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(format_rfc3339_utc(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(Time, CheckedAndClampedNanoseconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    std::optional<std::int64_t> checked;
    std::int64_t clamped;
  };
  // 9223372036 s plus 854775807 ns is exactly the int64 maximum, so one more nanosecond makes
  // timespec_to_ns return nullopt while clamp_ns saturates. A negative nsec is added as given, as
  // -1 s plus 5 ns shows.
  const Case cases[] = {
      {1, 5, 1000000005, 1000000005},
      {-1, 5, -999999995, -999999995},
      {9223372036, 854775807, kMax, kMax},
      {9223372036, 854775808, std::nullopt, kMax},
      {9223372037, 0, std::nullopt, kMax},
      {kMax, 999999999, std::nullopt, kMax},
      {-9223372036, -854775808, kMin, kMin},
      {-9223372037, 0, std::nullopt, kMin},
      {kMin, 0, std::nullopt, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timespec_to_ns(c.sec, c.nsec), c.checked) << c.sec << " " << c.nsec;
    EXPECT_EQ(clamp_ns(c.sec, c.nsec), c.clamped) << c.sec << " " << c.nsec;
  }
}

TEST(Time, Clocks) {
  // Bracketed by the precise wall clock: time() reads a coarse copy that can
  // lag behind it past a second's boundary.
  auto wall_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
  };
  const std::int64_t before = wall_seconds();
  const std::int64_t now = now_unix_seconds();
  const std::int64_t after = wall_seconds();
  // now_unix_seconds must fall between the two precise reads taken around it.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  ManualClock clock(system_clock::time_point(seconds(1000)));
  // Read through the Clock base to show that ManualClock answers wherever a Clock is expected.
  const Clock& c = clock;
  const auto steady = c.steady_now();
  EXPECT_EQ(c.unix_seconds(), 1000);
  // The 2.5 s advance moves both clocks; unix_seconds truncates 1002.5 to 1002.
  clock.advance(milliseconds(2500));
  EXPECT_EQ(c.unix_seconds(), 1002);
  EXPECT_EQ(c.steady_now() - steady, milliseconds(2500));
  clock.set(system_clock::time_point(seconds(5)));
  EXPECT_EQ(c.unix_seconds(), 5);
  EXPECT_EQ(c.steady_now() - steady, milliseconds(2500));  // setting the wall time does not move the monotonic one
}

}  // namespace
}  // namespace vorlix
