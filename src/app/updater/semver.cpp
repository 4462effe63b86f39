/*
 * Parses strict SemVer 2.0.0 text and orders versions by precedence. parse_semver removes the
 * build metadata after '+', then the pre-release after '-', then checks the three numeric core
 * parts. compare_precedence compares the core numbers, then the pre-release identifiers through
 * compare_identifier. Build metadata is checked but never stored, so it cannot affect ordering.
 */
#include "app/updater/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace vorlix::app {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A lone "0" is allowed; "01" is not.
bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || has_leading_zero(s)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars fails on values that do not fit in 64 bits, such as 18446744073709551616, so such a
  // core number makes the version invalid.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    // Empty parts are kept ("1..2" gives "1", "", "2"; "1.2." ends in ""), so the identifier and
    // number checks reject them.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers have no leading zeros, so a longer one is larger; this
// compares numbers of any length without overflow.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Example: "10" vs "9": the longer one is the larger number.
  if (a_num && a.size() != b.size()) return a.size() <=> b.size();
  // Numbers of equal length compare correctly as text; other identifiers compare byte by byte in
  // ASCII order, so "Beta" < "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // The first '+' starts the build metadata, and every dot-separated part after it is checked, so
  // "1.0.0+" fails on its empty identifier.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  // Only the first '-' splits off the pre-release; later hyphens belong to identifiers, so
  // "1.0.0-rc-1" has the single identifier "rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(dash + 1))) {
      // Leading zeros are refused only in all-digit identifiers: "01" fails, "0a" passes.
      if (!is_identifier(id) || (is_digits(id) && has_leading_zero(id))) return std::nullopt;
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // For 1.0.0-rc.1 against 1.0.0, false <=> true is less, so the pre-release ranks lower.
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release ranks above its pre-releases
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // Every shared identifier is equal, so the longer list wins: alpha < alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vorlix::app
