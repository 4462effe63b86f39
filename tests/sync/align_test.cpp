// Alignment of scanned paths with the writing of the tracked entries and of
// the service.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vorlix/sync/pass_views.h"

namespace vorlix::sync {
namespace {

namespace fs = std::filesystem;

// Two writings of one name that differ only in Unicode form, the composed and the decomposed one,
// as the cases below use them.
const std::string kCafeNfc = "Caf\xc3\xa9";
const std::string kCafeNfd = "Cafe\xcc\x81";

// What a file system that folds names would answer: every pair is one file.
const SameFile kOneFile = [](const std::string&, const std::string&) { return true; };

// Each path becomes one tracked row keyed by that path, with remote id "b-" plus the path, so a
// row can be traced back to the path it came from.
BaseView base_of(std::initializer_list<std::string> paths) {
  BaseView base;
  for (const auto& p : paths) {
    BaseEntry e;
    e.remote_id = "b-" + p;
    e.rel_path = p;
    base.emplace(p, e);
  }
  return base;
}

// Only the path and the deleted flag are set; alignment reads the service's writing from rel_path,
// and a deleted item must give none.
RemoteItem at(std::string path, bool deleted = false) {
  RemoteItem item;
  item.rel_path = std::move(path);
  item.deleted = deleted;
  return item;
}

// The size is what tells two scanned writings apart in the expected output, e.g. file(1) against
// file(2) when only one survives.
LocalEntry file(std::uint64_t size) {
  LocalEntry e;
  e.size = size;
  return e;
}
LocalEntry folder() {
  LocalEntry e;
  e.is_dir = true;
  return e;
}

// Path, size and kind of every entry (the alignment never changes an entry).
std::vector<std::string> keys(const LocalView& view) {
  // A folder prints as "A/", a file of size 1 at "A/B/f" as "A/B/f#1", so a changed path, kind or
  // size all show in the comparison.
  std::vector<std::string> out;
  for (const auto& [path, e] : view) out.push_back(path + (e.is_dir ? "/" : "#" + std::to_string(e.size)));
  return out;
}

// kOneFile answers that every pair is one file, so these cases check only which writing is chosen,
// never the disk.
TEST(AlignLocalPaths, RekeysToTheTrackedOrServiceWriting) {
  struct Case {
    std::string name;
    LocalView scanned;
    BaseView base;
    RemoteView remote;
    LocalView expected;
  };
  const Case cases[] = {
      {"decomposed folder and its file follow the tracked composed folder",
       {{kCafeNfd, folder()}, {kCafeNfd + "/x.txt", file(1)}},
       base_of({kCafeNfc}),
       {},
       {{kCafeNfc, folder()}, {kCafeNfc + "/x.txt", file(1)}}},
      {"upper-case file takes the service's lower case",
       {{"README.TXT", file(1)}},
       {},
       {{"r", at("readme.txt")}},
       {{"readme.txt", file(1)}}},
      {"both writings on disk stay two items",
       {{"README.TXT", file(1)}, {"readme.txt", file(2)}},
       {},
       {{"r", at("readme.txt")}},
       {{"README.TXT", file(1)}, {"readme.txt", file(2)}}},
      {"a path matching nothing is unchanged",
       {{"Notes/a.txt", file(1)}},
       base_of({"Other"}),
       {{"r", at("b.txt")}},
       {{"Notes/a.txt", file(1)}}},
      {"two writings of one absent tracked path: the later scanned one is kept",
       {{"A.txt", file(1)}, {"a.TXT", file(2)}},
       base_of({"a.txt"}),
       {},
       {{"a.txt", file(2)}}},
      {"the service's writing wins over the tracked one",
       {{"DOC.TXT", file(1)}},
       base_of({"doc.txt"}),
       {{"r", at("Doc.txt")}},
       {{"Doc.txt", file(1)}}},
      {"a deleted remote item gives no writing",
       {{"DOC.TXT", file(1)}},
       {},
       {{"r", at("doc.txt", true)}},
       {{"DOC.TXT", file(1)}}},
      {"the deepest renamed folder carries the rest of the path",
       {{"A", folder()}, {"A/B", folder()}, {"A/B/f", file(1)}},
       base_of({"a", "a/b"}),
       {},
       {{"a", folder()}, {"a/b", folder()}, {"a/b/f", file(1)}}},
      {"a file follows a writing whose folder differs only in case, the folder having none",
       {{"Notes", folder()}, {"Notes/README.TXT", file(1)}},
       base_of({"notes/readme.txt"}),
       {},
       {{"Notes", folder()}, {"notes/readme.txt", file(1)}}},
      {"a file follows a writing whose folder differs only in Unicode form, the folder having none",
       {{kCafeNfd, folder()}, {kCafeNfd + "/X.txt", file(1)}},
       {},
       {{"r", at(kCafeNfc + "/x.txt")}},
       {{kCafeNfd, folder()}, {kCafeNfc + "/x.txt", file(1)}}},
      {"the service's writing on disk wins over an absent tracked one",
       {{"DOC.TXT", file(1)}, {"Doc.txt", file(2)}},
       base_of({"doc.txt"}),
       {{"r", at("Doc.txt")}},
       {{"DOC.TXT", file(1)}, {"Doc.txt", file(2)}}},
  };
  // The case name is streamed into the failure message, so a failing case is named in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(keys(align_local_paths(c.scanned, c.base, c.remote, kOneFile)), keys(c.expected)) << c.name;
  }
}

// Unlike the table above, this test asks a real folder through the mirror whether two writings are
// one file.
TEST(AlignLocalPaths, KeepsTheDiskWritingUnlessBothNameOneFile) {
  const test::TempDir root;
  // The folder is made under its decomposed writing while the tracked row holds the composed one.
  fs::create_directories(root / kCafeNfd);
  std::ofstream(root / kCafeNfd / "x.txt") << "x";
  std::ofstream(root / "README.TXT") << "r";
  // The mirror is rooted at the temp folder, so every path it is asked about is relative to it.
  auto mirror = store::Mirror::open(root.path().string());
  ASSERT_TRUE(mirror);

  // On a file system that keeps names apart, the other writing is another
  // (absent) file: every action must act on the file that exists.
  const LocalView scanned{{kCafeNfd, folder()}, {kCafeNfd + "/x.txt", file(1)}, {"README.TXT", file(1)}};
  const RemoteView remote{{"r", at("readme.txt")}};
  // The expected result is the scan itself: no entry may be re-keyed to the tracked or service
  // writing here.
  EXPECT_EQ(keys(align_local_paths(scanned, base_of({kCafeNfc}), remote, same_file_in(*mirror))), keys(scanned));

  // A hard link is the same file under another name.
  fs::create_hard_link(root / "README.TXT", root / "readme-link.txt");
  // "readme.txt" was never made, so the second check must be false even though it differs from
  // "README.TXT" only in case.
  const SameFile same = same_file_in(*mirror);
  EXPECT_TRUE(same("README.TXT", "readme-link.txt"));
  EXPECT_FALSE(same("README.TXT", "readme.txt"));
}

}  // namespace
}  // namespace vorlix::sync
