// Relative-path answers of the engine, over one table of tricky inputs: names
// that sort just before or after '/', a name that starts like another, a
// non-ASCII name, a trailing slash, empty parts and deep paths.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "vorlix/store/mirror.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {
namespace {

namespace fs = std::filesystem;

// The engine's copies of each helper as they stand, pinned before they become one.
namespace copies {

std::size_t depth(std::string_view rel_path) { return static_cast<std::size_t>(std::ranges::count(rel_path, '/')); }

bool lies_under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool into_itself(const MoveLocal& a) {
  return a.to_rel.size() > a.from_rel.size() && a.to_rel.starts_with(a.from_rel) && a.to_rel[a.from_rel.size()] == '/';
}

bool at_or_under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::string_view name_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

std::string_view parent_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

std::string_view parent_in_local_actions(const std::string& rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(rel_path).substr(0, slash);
}

using PathSet = std::unordered_set<std::string_view>;

bool strictly_under_any(const PathSet& folders, std::string_view path) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

bool under_a_gone_folder(const std::unordered_set<std::string_view>& gone, std::string_view path) {
  if (gone.empty()) return false;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (gone.contains(path.substr(0, slash))) return true;
  }
  return false;
}

bool under_a_file(const LocalView& view, std::string_view path) {
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    const auto it = view.find(std::string(path.substr(0, slash)));
    if (it != view.end()) return !it->second.is_dir;
  }
  return false;
}

using FolderRenames = std::unordered_map<std::string_view, std::string>;

std::string renamed_path(const FolderRenames& renames, const std::string& path) {
  for (std::size_t end = path.size(); !renames.empty() && end > 0;) {
    const auto slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    if (auto it = renames.find(std::string_view(path).substr(0, slash)); it != renames.end()) {
      return it->second + path.substr(slash);
    }
    end = slash;
  }
  return path;
}

std::set<std::string> holders(const std::string& path) {
  std::set<std::string> out;
  for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
    out.emplace(path.substr(0, slash));
    if (slash == 0) break;
  }
  return out;
}

bool lies_behind_a_file(const store::Mirror& mirror, std::string_view path) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto meta = mirror.symlink_metadata(path.substr(0, slash));
    if (!meta || !meta->is_dir()) return meta && meta->is_file();
  }
  return false;
}

store::FileResult<void> make_parent(const store::Mirror& mirror, const std::string& rel_path) {
  if (const auto slash = rel_path.rfind('/'); slash != std::string::npos) {
    if (auto made = mirror.create_dir_all(std::string_view(rel_path).substr(0, slash)); !made) return made;
  }
  return {};
}

}  // namespace copies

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
    EXPECT_EQ(copies::depth(c.path), c.depth);
    EXPECT_EQ(c.path.find('/') == std::string::npos, c.top_level);
    EXPECT_EQ(copies::parent_of(c.path), c.parent);
    EXPECT_EQ(copies::parent_in_local_actions(c.path), c.parent);
    EXPECT_EQ(copies::name_of(c.path), c.last_name);
  }
}

TEST(RelPath, HoldingFolders) {
  for (const PathCase& c : path_cases()) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(copies::holders(c.path), std::set<std::string>(c.holding_folders.begin(), c.holding_folders.end()));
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
    EXPECT_EQ(copies::at_or_under(c.path, c.folder), c.at_or_under);
    EXPECT_EQ(copies::lies_under(c.path, c.folder), c.strictly_under);
    EXPECT_EQ(copies::into_itself(MoveLocal{"id", c.folder, c.path}), c.strictly_under);
    const copies::PathSet folder{c.folder};
    EXPECT_EQ(copies::strictly_under_any(folder, c.path), c.strictly_under);
    EXPECT_EQ(copies::under_a_gone_folder(folder, c.path), c.strictly_under);
    const copies::FolderRenames renames{{c.folder, "X"}};
    EXPECT_EQ(copies::renamed_path(renames, c.path), c.strictly_under ? "X" + c.path.substr(c.folder.size()) : c.path);
  }
}

// Where two folders hold the path, the nearest one decides for the local view
// and the renames, the outermost one for the disk.
TEST(RelPath, NestedHoldersAnswerInTheirOrder) {
  const copies::FolderRenames renames{{"a", "X"}, {"a/b", "Y"}};
  EXPECT_EQ(copies::renamed_path(renames, "a/b/c"), "Y/c");
  EXPECT_EQ(copies::renamed_path(renames, "a/bc"), "X/bc");

  const auto entry = [](bool is_dir) {
    LocalEntry e;
    e.is_dir = is_dir;
    return e;
  };
  const LocalView file_in_folder{{"a", entry(true)}, {"a/b", entry(false)}};
  const LocalView folder_in_file{{"a", entry(false)}, {"a/b", entry(true)}};
  EXPECT_TRUE(copies::under_a_file(file_in_folder, "a/b/c"));
  EXPECT_FALSE(copies::under_a_file(folder_in_file, "a/b/c"));
  EXPECT_TRUE(copies::under_a_file(folder_in_file, "a/x"));
  EXPECT_FALSE(copies::under_a_file(file_in_folder, "a/x"));
  EXPECT_FALSE(copies::under_a_file(file_in_folder, "a"));
  EXPECT_FALSE(copies::under_a_file(file_in_folder, "b/c"));
}

class RelPathOnDisk : public ::testing::Test {
 protected:
  RelPathOnDisk() {
    std::string pattern = (fs::temp_directory_path() / "vorlix-rel-path-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~RelPathOnDisk() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  store::Mirror mirror() const { return *store::Mirror::open(root_.string()); }

  fs::path root_;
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
    for (const auto& child : fs::directory_iterator(root_)) fs::remove_all(child.path());
    ASSERT_TRUE(copies::make_parent(mirror(), c.path).has_value());
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      EXPECT_TRUE(e.is_directory());
      found.push_back(fs::relative(e.path(), root_).string());
    }
    std::ranges::sort(found);
    EXPECT_EQ(found, c.folders);
  }
}

TEST_F(RelPathOnDisk, AFileOnTheWayIsFoundOutermostFirst) {
  const store::Mirror m = mirror();
  EXPECT_FALSE(copies::lies_behind_a_file(m, "a/b/c"));  // nothing there
  fs::create_directories(root_ / "a");
  EXPECT_FALSE(copies::lies_behind_a_file(m, "a/b/c"));
  EXPECT_FALSE(copies::lies_behind_a_file(m, "a"));
  {
    std::ofstream(root_ / "a" / "b") << "x";
  }
  EXPECT_TRUE(copies::lies_behind_a_file(m, "a/b/c"));
  EXPECT_TRUE(copies::lies_behind_a_file(m, "a/b/c/d"));
  EXPECT_FALSE(copies::lies_behind_a_file(m, "a/bc/d"));
  fs::remove_all(root_ / "a");
  {
    std::ofstream(root_ / "a") << "x";
  }
  EXPECT_TRUE(copies::lies_behind_a_file(m, "a/b/c"));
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
