/*
 * Checks that random_bytes returns exactly the number of bytes asked for, that random_hex returns
 * twice that many lowercase hex digits, and that repeated calls differ.
 */
#include "vorlix/random.h"

#include <gtest/gtest.h>

namespace vorlix {
namespace {

TEST(Random, BytesAndHex) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, random_bytes(32));
  const std::string h = random_hex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, random_hex(16));
}

}  // namespace
}  // namespace vorlix
