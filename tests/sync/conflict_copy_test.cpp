#include "vorlix/sync/conflict_copy.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace vorlix::sync {
namespace {

constexpr std::string_view kStamp = "2026-03-04 17h05";
constexpr std::string_view kTag = "0123456789abcdef0123456789abcdef";

struct NameCase {
  std::string rel_path;
  std::string device;
  std::string expected;
};

TEST(ConflictCopyPath, BuildsNameBesideTheFile) {
  const std::string e150(150, 'e');
  const NameCase cases[] = {
      {"docs/rapport.final.pdf", "pc:bureau", "docs/rapport.final (conflit de pcbureau 2026-03-04 17h05 T).pdf"},
      {"rapport.pdf", "pc", "rapport (conflit de pc 2026-03-04 17h05 T).pdf"},
      // A leading dot starts a hidden name, not an extension.
      {"a/.bashrc", "pc", "a/.bashrc (conflit de pc 2026-03-04 17h05 T)"},
      {".config.old", "pc", ".config (conflit de pc 2026-03-04 17h05 T).old"},
      {"notes", "pc", "notes (conflit de pc 2026-03-04 17h05 T)"},
      // A name ending with a dot has an empty extension.
      {"x/y/fin.", "pc", "x/y/fin (conflit de pc 2026-03-04 17h05 T)."},
      // A device name made only of removed characters leaves two spaces.
      {"f.txt", "://\\", "f (conflit de  2026-03-04 17h05 T).txt"},
      {"f.txt", "a/b\\c:d", "f (conflit de abcd 2026-03-04 17h05 T).txt"},
      // Control characters, C1 included (U+0085), are removed.
      {"f.txt", "a\tb\x7f" "c\xc2\x85" "d", "f (conflit de abcd 2026-03-04 17h05 T).txt"},
      // Cut at 150 bytes before the extension is looked for: it is lost here.
      {"d/" + e150 + ".txt", "pc", "d/" + e150 + " (conflit de pc 2026-03-04 17h05 T)"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    expected.replace(expected.find(" T)"), 3, " " + std::string(kTag) + ")");
    EXPECT_EQ(conflict_copy_path_with(c.rel_path, c.device, kStamp, kTag), expected) << c.rel_path;
  }
}

TEST(ConflictCopyPath, CutsLongNamesOnCharacterBoundaries) {
  // 149 ASCII bytes then "é" (2 bytes): byte 150 is inside the "é", which is dropped whole.
  const std::string name = std::string(149, 'a') + "é" + std::string(48, 'b') + ".pdf";
  ASSERT_EQ(name.size(), 203u);
  EXPECT_EQ(conflict_copy_path_with(name, "pc", kStamp, kTag),
            std::string(149, 'a') + " (conflit de pc 2026-03-04 17h05 " + std::string(kTag) + ")");
  const std::string exact = std::string(148, 'a') + "é";  // exactly 150 bytes: kept whole
  EXPECT_EQ(cut_at_char_boundary(exact, 150), exact);
  EXPECT_EQ(cut_at_char_boundary(exact + "x", 150), exact);
  EXPECT_EQ(cut_at_char_boundary("日本語", 7), "日本");
}

TEST(ConflictCopyPath, LimitsTheDeviceLabel) {
  EXPECT_EQ(conflict_device_label(std::string(50, 'x')), std::string(32, 'x'));
  // 32 two-byte characters are 64 bytes: the label stops at 40 bytes.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "é";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "é";
  EXPECT_EQ(conflict_device_label(accents), twenty);
  // Three-byte characters: 13 fit in 40 bytes.
  std::string kana;
  for (int i = 0; i < 20; ++i) kana += "カ";
  EXPECT_EQ(conflict_device_label(kana).size(), 39u);
  // Removed characters do not count towards the 32.
  EXPECT_EQ(conflict_device_label(std::string(10, ':') + std::string(40, 'y')), std::string(32, 'y'));
}

TEST(ConflictCopyPath, StampIsLocalWallClock) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 4;
  utc.tm_hour = 15;
  utc.tm_min = 5;
  utc.tm_sec = 59;
  EXPECT_EQ(conflict_stamp(timegm(&utc)), "2026-03-04 17h05");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ConflictCopyPath, TagsAreFreshVersion4Uuids) {
  const std::string a = new_uuid_hex();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(a[12], '4') << a;
  EXPECT_NE(std::string_view("89ab").find(a[16]), std::string_view::npos) << a;
  EXPECT_NE(new_uuid_hex(), a);
}

}  // namespace
}  // namespace vorlix::sync
