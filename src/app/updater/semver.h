// Semantic versions (2.0.0) and their precedence, for deciding whether an
// announced version is newer than the running one. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::app {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between '-' and '+'; build metadata is dropped
};

// Strict SemVer 2.0.0: no "v" prefix, no leading zeros in numbers, no empty
// identifier, only [0-9A-Za-z-] in identifiers. Nullopt when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers in order, a pre-release below its release, pre-release
// identifiers compared one by one (numeric ones as numbers, below text ones),
// a shorter list below a longer one that it starts.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace vorlix::app
