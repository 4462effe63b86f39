/*
 * Checks that os_error_text gives the English system message followed by the OS number, for
 * unknown numbers too, and that switching the process locale leaves the text unchanged.
 */
#include "vorlix/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace vorlix {
namespace {

TEST(OsErrorText, EnglishTextWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  // The process locale does not leak into the text.
  const std::string before = os_error_text(EACCES);
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(os_error_text(EACCES), before);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(before, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vorlix
