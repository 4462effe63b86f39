#include "repeated_waits.h"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

#include "journal_fixture.h"

namespace vorlix::sync {
namespace {

using testing::Space;

// Passes in a row, each with the items that only waited in it (a name stands
// for both the item's key and its path), and the items in error each pass
// must show: one failure that is no wait, plus every item whose wait repeats.
struct Case {
  const char* name;
  std::vector<std::vector<std::string>> passes;
  std::vector<std::uint64_t> failed;
  std::vector<std::string> named;  // the paths an "error" row names at the end, newest first
};

class RepeatedWaits : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, RepeatedWaits,
    ::testing::Values(Case{"TheSameItemPassAfterPass", {{"d"}, {"d"}, {"d"}, {"d"}}, {1, 1, 2, 2}, {"d"}},
                      Case{"APassWithoutItStartsAgain", {{"d"}, {"d"}, {}, {"d"}, {"d"}}, {1, 1, 1, 1, 1}, {}},
                      Case{"AnotherItemEachPass", {{"a"}, {"b"}, {"c"}, {"a"}}, {1, 1, 1, 1}, {}},
                      Case{"TwoItemsThenOne", {{"a", "b"}, {"a", "b"}, {"a", "b"}, {"b"}}, {1, 1, 3, 2}, {"b", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RepeatedWaits, AWaitThatRepeatsIsAnItemInErrorAgain) {
  const Case& c = GetParam();
  ASSERT_EQ(kPassesBeforeError, 3u);
  Space s;
  for (std::size_t i = 0; i < c.passes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "pass " << i + 1);
    PassReport report{.errors = 1};
    for (const std::string& item : c.passes[i]) report.wait(item, item);
    ASSERT_TRUE(count_repeated_waits(s.store(), report));
    EXPECT_EQ(report.failed(), c.failed[i]);
  }
  std::vector<std::string> named;
  for (const auto& row : s.activity()) {
    EXPECT_EQ(row.action, "error");
    EXPECT_EQ(row.detail, kRepeatedWaitDetail);
    named.push_back(row.rel_path);
  }
  EXPECT_EQ(named, c.named);
}

}  // namespace
}  // namespace vorlix::sync
