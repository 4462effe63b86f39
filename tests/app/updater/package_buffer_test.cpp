#include "app/updater/package_buffer.h"

#include <gtest/gtest.h>

namespace vorlix::app {
namespace {

// Chunks of uneven sizes across several growths of the mapping keep every byte in order.
TEST(PackageBuffer, GrowsInPlaceKeepingTheBytes) {
  PackageBuffer buffer;
  std::string expected;
  for (std::size_t i = 0; expected.size() < (9u << 20); ++i) {
    std::string chunk(1 + (i * 7919) % 300'000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffer.append(chunk));
    expected += chunk;
  }
  ASSERT_TRUE(buffer.append(""));
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);

  PackageBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(moved.view() == expected);
  buffer = std::move(moved);
  EXPECT_TRUE(buffer.view() == expected);
  EXPECT_TRUE(PackageBuffer().view().empty());
}

}  // namespace
}  // namespace vorlix::app
