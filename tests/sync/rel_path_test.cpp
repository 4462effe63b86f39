// Relative-path answers of the engine, over one table of tricky inputs: names
// that sort just before or after '/', a name that starts like another, a
// non-ASCII name, a trailing slash, empty parts and deep paths.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "rel_path.h"
#include "support/temp_dir.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/conflict_copy.h"

namespace vorlix::sync {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path;
  std::size_t depth;
  bool top_level;
  std::string parent;  // "" for a top-level path
  std::string last_name;
  std::vector<std::string> holding_folders;  // outermost first
};

const std::vector<PathCase>& path_cases() {
  static const std::vector<PathCase> cases = {
      {"", 0, true, "", "", {}},
      {"a", 0, true, "", "a", {}},
      {"ab", 0, true, "", "ab", {}},
      {"a b", 0, true, "", "a b", {}},
      {"a-b", 0, true, "", "a-b", {}},
      {"a.b", 0, true, "", "a.b", {}},
      {"a0", 0, true, "", "a0", {}},
      {"é", 0, true, "", "é", {}},
      {"a/b", 1, false, "a", "b", {"a"}},
      {"é/à b.c", 1, false, "é", "à b.c", {"é"}},
      // Empty parts: a trailing slash names nothing, a leading one holds the path in "".
      {"a/", 1, false, "a", "", {"a"}},
      {"/a", 1, false, "", "a", {""}},
      {"/", 1, false, "", "", {""}},
      {"a//b", 2, false, "a/", "b", {"a", "a/"}},
      {"a/b/c/d/e/f", 5, false, "a/b/c/d/e", "f", {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e"}},
  };
  return cases;
}

TEST(RelPath, DepthParentAndLastName) {
  for (const PathCase& c : path_cases()) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(path_depth(c.path), c.depth);
    EXPECT_EQ(is_top_level(c.path), c.top_level);
    EXPECT_EQ(parent_path(c.path), c.parent);
    EXPECT_EQ(last_name(c.path), c.last_name);
  }
}

// Each walk visits every folder holding the path once, in its own order, when
// nothing stops it.
TEST(RelPath, HoldingFoldersInBothOrders) {
  for (const PathCase& c : path_cases()) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    std::vector<std::string> outermost_first;
    std::vector<std::string> nearest_first;
    EXPECT_FALSE(outermost_folder_where(c.path, [&](std::string_view f) {
      outermost_first.emplace_back(f);
      return false;
    }));
    EXPECT_FALSE(nearest_folder_where(c.path, [&](std::string_view f) {
      nearest_first.emplace_back(f);
      return false;
    }));
    EXPECT_EQ(outermost_first, c.holding_folders);
    std::ranges::reverse(nearest_first);
    EXPECT_EQ(nearest_first, c.holding_folders);
  }
}

struct UnderCase {
  std::string path;
  std::string folder;
  bool at_or_under;
  bool strictly_under;
};

TEST(RelPath, AtOrUnderAndStrictlyUnder) {
  const UnderCase cases[] = {
      {"a", "a", true, false},
      {"a/b", "a", true, true},
      {"a/b/c", "a", true, true},
      {"a/b/c", "a/b", true, true},
      // Siblings that start like the folder, on both sides of '/' in byte order.
      {"ab", "a", false, false},
      {"a b", "a", false, false},
      {"a-b", "a", false, false},
      {"a.b", "a", false, false},
      {"a0", "a", false, false},
      {"a/bc", "a/b", false, false},
      {"éa", "é", false, false},
      {"é/x", "é", true, true},
      // A folder never lies under what lies under it.
      {"a", "ab", false, false},
      {"a", "a/b", false, false},
      {"", "a", false, false},
      // The empty folder holds only what starts with '/'.
      {"", "", true, false},
      {"a", "", false, false},
      {"/a", "", true, true},
      // Trailing slashes and empty parts are compared as they are written.
      {"a/", "a", true, true},
      {"a/", "a/", true, false},
      {"a//b", "a/", true, true},
      {"a/b", "a/", false, false},
  };
  for (const UnderCase& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\" folder \"" + c.folder + "\"");
    EXPECT_EQ(is_at_or_under(c.path, c.folder), c.at_or_under);
    EXPECT_EQ(is_strictly_under(c.path, c.folder), c.strictly_under);
    EXPECT_EQ(is_strictly_under_any({c.folder, "z"}, c.path), c.strictly_under);
    EXPECT_FALSE(is_strictly_under_any({}, c.path));
  }
}

// Where two folders hold the path, each walk stops at its own end first:
// the nearest one decides for the local view and the renames, the outermost
// one for the disk.
TEST(RelPath, NestedHoldersAnswerInTheirOrder) {
  const std::unordered_set<std::string_view> held{"a", "a/b", "x"};
  const auto in_held = [&](std::string_view f) { return held.contains(f); };
  EXPECT_EQ(nearest_folder_where("a/b/c", in_held), "a/b");
  EXPECT_EQ(outermost_folder_where("a/b/c", in_held), "a");
  EXPECT_EQ(nearest_folder_where("a/bc/d", in_held), "a");
  EXPECT_EQ(outermost_folder_where("b/a/c", in_held), std::nullopt);
  EXPECT_EQ(nearest_folder_where("a", in_held), std::nullopt);
}

class RelPathOnDisk : public ::testing::Test {
 protected:
  store::Mirror mirror() const { return *store::Mirror::open(root_.path().string()); }

  test::TempDir root_;
};

TEST_F(RelPathOnDisk, CreatesTheParentFoldersOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> folders;  // what exists afterwards, beside nothing else
  };
  const Case cases[] = {
      {"a", {}},
      {"", {}},
      {"/a", {}},
      {"a/b", {"a"}},
      {"a/", {"a"}},
      {"a//b", {"a"}},
      {"é/à b/c.d", {"é", "é/à b"}},
      {"a/b/c/d/e/f", {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    for (const auto& child : fs::directory_iterator(root_.path())) fs::remove_all(child.path());
    ASSERT_TRUE(create_parent_folders(mirror(), c.path).has_value());
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      EXPECT_TRUE(e.is_directory());
      found.push_back(fs::relative(e.path(), root_.path()).string());
    }
    std::ranges::sort(found);
    EXPECT_EQ(found, c.folders);
  }
}

// The copy lands beside the file, whatever the path's empty parts.
TEST(RelPath, ConflictCopyStaysInTheFileFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", " (conflit de pc S T)"},
      {"a", "a (conflit de pc S T)"},
      {"a.b", "a (conflit de pc S T).b"},
      {"a/", "a/ (conflit de pc S T)"},
      {"/a", "/a (conflit de pc S T)"},
      {"a//b", "a//b (conflit de pc S T)"},
      {"é/à b.c", "é/à b (conflit de pc S T).c"},
      {"a/b/c/d/e/f", "a/b/c/d/e/f (conflit de pc S T)"},
  };
  for (const auto& [path, copy] : cases) EXPECT_EQ(conflict_copy_path_with(path, "pc", "S", "T"), copy) << path;
}

}  // namespace
}  // namespace vorlix::sync
