/*
 * Low-level helpers for transfers: duplicating a descriptor with close-on-exec, reading a bounded
 * amount from a descriptor into a growing buffer, and strictly parsing RFC 3339 timestamps into
 * system_clock time. The static helpers check fixed digit positions and calendar limits for the
 * timestamp parser.
 */
#include "transfer_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorlix::api {
namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Out-of-range positions fail instead of reading past the end; only ASCII digits '0' to '9'
  // count.
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool expect(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; parse_rfc3339 checks the month before this call through short-circuit
  // evaluation.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::expected<UniqueFd, int> duplicate_cloexec(int fd) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return std::unexpected(errno);
  return dup;
}

std::expected<std::string, int> read_up_to(int fd, std::size_t want, std::size_t first_size) {
  std::string buffer;
  std::size_t got = 0;
  int error = 0;
  bool end = false;
  // The size grows from max(first_size, 1), doubling and capped at `want`. For want 10 and
  // first_size 4 the sizes are 4, 8 and 10, while `got` keeps the bytes already read. A `want` of
  // 0 returns an empty string without reading.
  for (std::size_t size = std::min(want, std::max<std::size_t>(first_size, 1));;
       size = std::min(want, size * 2)) {
    // The room is read into as it is, never zero-filled first: what no read reached is cut off.
    buffer.resize_and_overwrite(size, [&](char* data, std::size_t room) {
      while (got < room && !end && error == 0) {
        const ssize_t n = ::read(fd, data + got, room - got);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        } else if (n == 0) {
          end = true;
        } else if (errno != EINTR) {
          error = errno;
        }
      }
      return got;
    });
    if (error != 0) return std::unexpected(error);
    if (end || got == want) return buffer;
  }
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!expect(s, 4, '-') || !expect(s, 7, '-') || !(expect(s, 10, 'T') || expect(s, 10, 't')) ||
      !expect(s, 13, ':') || !expect(s, 16, ':')) {
    return std::nullopt;
  }
  // A second of 60 is accepted; the addition later carries it into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit takes the next lower decimal place. After nine digits the scale reaches 0, so
      // further digits are ignored.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (expect(s, pos, 'Z') || expect(s, pos, 'z')) {
    ++pos;
  } else if (expect(s, pos, '+') || expect(s, pos, '-')) {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || !expect(s, pos + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted to reach UTC. For example, "03:04:05+01:00" becomes 02:04:05 UTC.
    offset_minutes = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing text after the zone makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  const sys_days date = year_month_day(std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                       std::chrono::day(static_cast<unsigned>(*day)));
  const auto local = date + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
  return time_point_cast<system_clock::duration>(local - minutes(offset_minutes));
}

}  // namespace vorlix::api
