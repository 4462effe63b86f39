/*
 * Checks the version parser and precedence comparison. A table of ordered pairs covers numeric and
 * textual pre-release identifiers, build metadata and numbers beyond 64 bits. A list of texts the
 * parser must refuse follows, then one fully parsed example.
 */
#include "app/updater/semver.h"

#include <gtest/gtest.h>

namespace vorlix::app {
namespace {

// Both parses are dereferenced unchecked, so every case must be valid. The result is reduced to
// -1, 0 or 1 so that rows state only the sign.
int order(std::string_view a, std::string_view b) {
  auto c = compare_precedence(*parse_semver(a), *parse_semver(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  const Case cases[] = {
      {"0.1.0-beta.10", "0.1.0-beta.5", 1},  // numeric identifiers compare as numbers
      {"0.1.0", "0.1.0-beta.5", 1},          // a release ranks above its pre-releases
      {"0.1.0-beta.5", "0.1.0-beta.5", 0},
      {"0.1.0-beta.4", "0.1.0-beta.5", -1},
      {"0.0.9", "0.1.0-beta.5", -1},
      {"0.2.0+build.7", "0.1.0-beta.5", 1},
      {"0.2.0+build.7", "0.2.0+other", 0},  // build metadata is ignored
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below text
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},  // beyond 64 bits
      {"1.0.0-a-b", "1.0.0-a", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // Refused: a prefix or surrounding spaces, fewer or more than three core numbers, leading zeros,
  // empty or invalid identifiers, empty pre-release or build parts, and a core number one past the
  // 64-bit maximum.
  for (std::string_view text : {"", "v0.2.0", "0.2", "0.2.0.1", "01.2.0", "0.2.0-", "0.2.0-beta..1", "0.2.0-beta.01",
                                "0.2.0+", "0.2.0-b@d", " 0.2.0", "0.2.0 ", "18446744073709551616.0.0", "0.-1.0"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
  // Build metadata is dropped and the pre-release splits at dots, keeping "5" as text.
  auto v = parse_semver("0.1.0-beta.5+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "5"}));
}

}  // namespace
}  // namespace vorlix::app
