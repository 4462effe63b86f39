/*
 * Tests that a Mirror, opened on one folder, keeps every file operation inside that folder. Paths
 * with `..`, links at any depth, and absolute paths elsewhere are all refused, and the sibling
 * `outside/secret` is checked afterwards to prove nothing reached it. Each MirrorTest case builds
 * the folders and opens the Mirror in SetUp, then drives it through its path-taking methods.
 * OwnerMarkerTest adds checks on `ensure_owner_marker`, which writes `.vorlix/owner` once and
 * refuses any marker that is not exactly the owner text. Some cases change what the system allows:
 * a seccomp filter, PowerCuts refusing the no-replace flag, or a file size limit.
 */
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/power_cuts.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/mirror.h"

namespace vorlix::store {
namespace {

using testing::read_file;
using test::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Owner text given to ensure_owner_marker; a marker passes only if it holds exactly these bytes.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A space folder "Space" beside an "outside" folder holding a secret.
class MirrorTest : public ::testing::Test {
 protected:
  // The outside folder sits beside the root, so escapes through `..` or links have a real target
  // whose contents can be checked afterwards.
  void SetUp() override {
    root_ = tmp_ / "Space";
    fs::create_directory(root_);
    fs::create_directory(tmp_ / "outside");
    write_file(tmp_ / "outside/secret", "secret");
    auto opened = Mirror::open(root_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The Mirror is kept in an optional so the fixture exists before Mirror::open runs; an open
    // that fails stops the test at the ASSERT above.
    mirror_.emplace(std::move(*opened));
  }
  // Builds the absolute path by plain string joining, for direct filesystem checks that bypass the
  // mirror.
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Plants a link with the raw syscall, so its target is never checked by the Mirror under test.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }
  // Every path under `outside`, sorted; tests expect only the secret, proving nothing was created,
  // moved or removed there.
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "outside")) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const Mirror& m() const { return *mirror_; }

  TempDir tmp_;
  std::string root_;
  std::optional<Mirror> mirror_;
};

// Empty and `.` components are dropped, and both "" and the root itself split to no names. For
// example, `root_ + "//./x"` gives just {"x"}.
TEST_F(MirrorTest, SplitPath) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> good[] = {
      {"a/b", {"a", "b"}}, {"a//b/", {"a", "b"}}, {"a/./b", {"a", "b"}}, {"", {}}, {root_, {}},
      {root_ + "/", {}},   {root_ + "/x/y", {"x", "y"}}, {root_ + "//./x", {"x"}}};
  for (const auto& [path, names] : good) {
    auto split = m().split_path(path);
    ASSERT_TRUE(split.has_value()) << path << ": " << split.error().text();
    EXPECT_EQ(*split, names) << path;
  }
  // `..` is refused as invalid even when it would land back inside, and a leading `./` is refused
  // too. `root_ + "s/x"` shares the root's leading characters but names another folder, so the
  // match is by whole components.
  const std::pair<std::string, std::string_view> bad[] = {
      {"./a", kInvalidSyncPathText},         {"a/../b", kInvalidSyncPathText},
      {"..", kInvalidSyncPathText},          {root_ + "/../outside/secret", kInvalidSyncPathText},
      {"/etc/passwd", kOutsideMirrorText},   {root_ + "s/x", kOutsideMirrorText},
      {tmp_.path(), kOutsideMirrorText}};
  for (const auto& [path, text] : bad) {
    auto split = m().split_path(path);
    ASSERT_FALSE(split.has_value()) << path;
    EXPECT_EQ(split.error().kind(), FileError::Kind::Other);
    EXPECT_EQ(split.error().text(), text) << path;
  }
}

// "/", "//" and "/tmp/.." all resolve to the volume root and get the same refusal text.
TEST_F(MirrorTest, OpenRefusesVolumeRootsAndLinkedRoots) {
  for (const char* root : {"/", "//", "/tmp/.."}) {
    auto opened = Mirror::open(root);
    ASSERT_FALSE(opened.has_value()) << root;
    EXPECT_EQ(opened.error().text(), kVolumeRootText);
  }
  // A link as the root's own last component fails as an OS error, while `up/Space` reaches the
  // root through a link higher up and opens.
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ / "linked").c_str()), 0);
  auto linked = Mirror::open(tmp_ / "linked");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), FileError::Kind::Os);
  // Links above the root are followed.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (tmp_ / "up").c_str()), 0);
  EXPECT_TRUE(Mirror::open(tmp_ / "up/Space").has_value());
}

TEST_F(MirrorTest, EscapeAttemptsNeverReachOutside) {
  // Two escape routes: a link to the outside folder and a link to the secret itself.
  link(tmp_ / "outside", "dirlink");
  link(tmp_ / "outside/secret", "filelink");
  write_file(at("inside"), "in");
  // Paths whose resolution would have to leave the folder.
  struct Attempt {
    const char* name;
    std::string path;
  };
  const Attempt attempts[] = {
      {"dot-dot component", "../outside/secret"},
      {"dot-dot in the middle", "a/../../outside/secret"},
      {"link in the middle", "dirlink/secret"},
      {"absolute path outside", tmp_ / "outside/secret"},
      {"absolute path through a link", at("dirlink/secret")},
  };
  // Every operation is tried with every attempt, including create, rename source, and rename
  // destination.
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(m().open_file(a.path).has_value());
    EXPECT_FALSE(m().open_read_write(a.path).has_value());
    EXPECT_FALSE(m().symlink_metadata(a.path).has_value());
    EXPECT_FALSE(m().remove_file(a.path).has_value());
    EXPECT_FALSE(m().create_dir_all(a.path + "-made/x").has_value());
    EXPECT_FALSE(m().rename(a.path, "stolen").has_value());
    EXPECT_FALSE(m().rename_noreplace("inside", a.path + "-planted").has_value());
  }
  // A link at the leaf is never opened through.
  EXPECT_EQ(m().open_file("filelink").error().os_code(), ELOOP);
  EXPECT_EQ(m().open_read_write("filelink").error().os_code(), ELOOP);
  // A link to a folder is not followed when listing, so it reads as a non-directory.
  EXPECT_EQ(m().read_dir("dirlink").error().os_code(), ENOTDIR);
  // A link in a middle component gives ENOTDIR rather than being walked through.
  EXPECT_EQ(m().open_file("dirlink/secret").error().os_code(), ENOTDIR);

  // Beyond the refusals, the secret's contents, the outside listing and the inside file must all
  // be unchanged.
  EXPECT_EQ(read_file(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(outside_names(), (std::vector<std::string>{tmp_ / "outside/secret"}));
  EXPECT_EQ(read_file(at("inside")), "in");
}

// The ways through `inlink/sub`, a link to a folder inside the space, that
// an operation found: none may, or the same files would answer to two names.
std::vector<std::string> ways_through_inner_link(const Mirror& m) {
  // Names each operation that got through the inner link; an empty result means all four were
  // refused.
  std::vector<std::string> found;
  if (m.open_file("inlink/sub/f")) found.push_back("reading");
  if (m.open_read_write("inlink/sub/f")) found.push_back("opening");
  if (m.read_dir("inlink/sub")) found.push_back("listing");
  if (m.symlink_metadata("inlink/sub/f")) found.push_back("looking");
  return found;
}

// Makes the kernel answer ENOSYS to openat2, as an older kernel or a sandbox
// does; true once a call proves it.
bool refuse_openat2() {
  // Loads the syscall number; if it is openat2, returns ENOSYS, otherwise allows the call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // NO_NEW_PRIVS must be set before an unprivileged process may install a filter. The filter
  // cannot be removed, so this runs only in a death-test child.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  open_how how{};
  // A probe call proves the filter is active before the test relies on it.
  return ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) == -1 && errno == ENOSYS;
}

// A link that stays inside the space is no way through either, whether the
// kernel walks the whole path in one openat2 call or the mirror walks it a
// name at a time.
TEST_F(MirrorTest, ALinkToAFolderInsideIsNoWayThrough) {
  fs::create_directories(at("real/sub"));
  write_file(at("real/sub/f"), "f");
  link("real", "inlink");
  EXPECT_EQ(ways_through_inner_link(m()), std::vector<std::string>{});
  // Threadsafe style runs the child as a fresh run of the test binary, so the filter never reaches
  // the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 2 if the filter could not be installed and 1 if a way through was found.
  // Only 0 passes, so a host that forbids seccomp fails the test rather than skipping it.
  EXPECT_EXIT(std::exit(!refuse_openat2() ? 2 : ways_through_inner_link(m()).empty() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(at("real/sub/f")), "f");
}

// A plain open of a FIFO with no writer would block, so this test hangs rather than fails if the
// type is checked too late.
TEST_F(MirrorTest, FifoAndFolderAreNotRegularFilesAndNeverBlock) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  for (const char* path : {"pipe", "dir"}) {
    auto read = m().open_file(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().text(), kRegularFileRequiredText);
  }
  auto rw = m().open_read_write("pipe");
  ASSERT_FALSE(rw.has_value());
  EXPECT_EQ(rw.error().text(), kRegularFileRequiredText);
  // Metadata describes the FIFO itself without opening it.
  EXPECT_EQ(m().symlink_metadata("pipe").value().type, FileType::Fifo);
}

TEST_F(MirrorTest, CreateDirAllIsIdempotentAndStopsAtLinks) {
  ASSERT_TRUE(m().create_dir_all("a/b/c").has_value());
  ASSERT_TRUE(m().create_dir_all("a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  link(tmp_ / "outside", "l");
  // A link in the first component stops the walk before anything is made outside.
  EXPECT_FALSE(m().create_dir_all("l/x/y").has_value());
  EXPECT_EQ(outside_names(), (std::vector<std::string>{tmp_ / "outside/secret"}));
  write_file(at("file"), "");
  EXPECT_EQ(m().create_dir_all("file/x").error().os_code(), ENOTDIR);
  // Unlike create_dir_all, create_dir fails on an existing folder and makes no missing parents
  // (ENOENT below).
  EXPECT_EQ(m().create_dir("a").error().os_code(), EEXIST);
  EXPECT_TRUE(m().create_dir("a/new").has_value());
  EXPECT_EQ(m().create_dir("missing/new").error().os_code(), ENOENT);
}

// Paths longer than the system's PATH_MAX are walked in pieces; a link deep
// inside is refused as near the root.
TEST_F(MirrorTest, PathsLongerThanPathMaxAreWalkedAndStayConfined) {
  // 300 components of 20 letters each give 300 × 21 − 1 = 6299 bytes, well past PATH_MAX.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += (deep.empty() ? "" : "/") + std::string(20, static_cast<char>('a' + i % 26));
  ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
  ASSERT_TRUE(m().create_dir_all(deep).has_value());
  ASSERT_TRUE(m().create_dir_all(deep + "/x").has_value());
  EXPECT_TRUE(m().symlink_metadata(deep + "/x").value().is_dir());
  // Drops the last component and its slash (21 bytes), leaving the deepest folder's parent.
  const std::string near_bottom = deep.substr(0, deep.size() - 21);
  ASSERT_TRUE(m().remove_dir(deep + "/x").has_value());
  ASSERT_TRUE(m().remove_dir(deep).has_value());
  // A link where the last folder was: reached through a whole-path call and through a piece.
  auto bottom = Mirror::open_dirs(m().root_fd(), m().split_path(near_bottom).value(), false);
  ASSERT_TRUE(bottom.has_value());
  // Each component repeats one letter 20 times, so this name equals the removed last component,
  // now a link to the outside folder.
  ASSERT_EQ(::symlinkat((tmp_ / "outside").c_str(), bottom->get(), std::string(20, deep.back()).c_str()), 0);
  // The planted link is refused as a middle component both when reading metadata and when creating
  // below it.
  EXPECT_EQ(m().symlink_metadata(deep + "/secret").error().os_code(), ENOTDIR);
  EXPECT_EQ(m().create_dir_all(deep + "/made").error().os_code(), ENOTDIR);
  // The link itself is still visible as a link when it is the last component.
  EXPECT_TRUE(m().symlink_metadata(deep).value().is_symlink());
  EXPECT_EQ(outside_names(), (std::vector<std::string>{tmp_ / "outside/secret"}));
}

TEST_F(MirrorTest, RootIsNotAnOperand) {
  // "" and the root path are refused as the root itself, while "." fails earlier as an invalid
  // path, as `./a` does in SplitPath.
  for (const std::string& root : {std::string(), root_, std::string(".")}) {
    EXPECT_EQ(m().symlink_metadata(root).error().text(), root == "." ? kInvalidSyncPathText : kRootForbiddenText);
    EXPECT_FALSE(m().open_parent(root).has_value());
    EXPECT_FALSE(m().remove_dir(root).has_value());
  }
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(MirrorTest, OpenReadWriteCreatesWithoutTruncating) {
  fs::create_directory(at("tmp"));
  {
    // The file does not exist yet, so this open creates it inside `tmp`.
    auto fd = m().open_read_write("tmp/part");
    ASSERT_TRUE(fd.has_value()) << fd.error().text();
    ASSERT_EQ(::write(fd->get(), "12345", 5), 5);
  }
  {
    auto fd = m().open_read_write("tmp/part");
    ASSERT_TRUE(fd.has_value());
    // Reopening keeps the five bytes written before, so the open does not truncate.
    EXPECT_EQ(Mirror::metadata_of(fd->get()).value().size, 5);
    EXPECT_TRUE(Mirror::sync_fd(fd->get()).has_value());
  }
  EXPECT_EQ(read_file(at("tmp/part")), "12345");
  auto fd = m().open_file("tmp/part");
  ASSERT_TRUE(fd.has_value());
  char buf[8];
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);  // blocking mode restored, plain reads work
  // open_file returns a read-only descriptor.
  EXPECT_EQ(::write(fd->get(), "x", 1), -1);          // read-only
  EXPECT_TRUE(m().sync_dir("tmp").has_value());
}

TEST_F(MirrorTest, RemoveFileAndRemoveDir) {
  fs::create_directory(at("d"));
  write_file(at("f"), "");
  link(tmp_ / "outside/secret", "l");
  // remove_file refuses a folder with EISDIR and leaves it in place.
  EXPECT_EQ(m().remove_file("d").error().os_code(), EISDIR);
  EXPECT_TRUE(fs::is_directory(at("d")));
  // Removing a link deletes the link only; the secret it pointed to stays.
  ASSERT_TRUE(m().remove_file("l").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("l"))));
  EXPECT_EQ(read_file(tmp_ / "outside/secret"), "secret");
  ASSERT_TRUE(m().remove_file("f").has_value());
  // A second removal of the same file reports not-found.
  EXPECT_TRUE(m().remove_file("f").error().is_not_found());
  ASSERT_TRUE(m().remove_dir("d").has_value());
  EXPECT_FALSE(fs::exists(at("d")));
}

TEST_F(MirrorTest, RenameReplacesAndRenameNoReplaceRefuses) {
  write_file(at("a"), "A");
  write_file(at("b"), "B");
  fs::create_directory(at("sub"));
  ASSERT_TRUE(m().rename("a", "b").has_value());
  EXPECT_EQ(read_file(at("b")), "A");
  // A missing destination parent reports not-found rather than creating it.
  EXPECT_TRUE(m().rename("b", "missing/b").error().is_not_found());

  write_file(at("c"), "C");
  // rename_noreplace leaves both files as they were when the destination exists.
  auto taken = m().rename_noreplace("b", "c");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().is_already_exists());
  EXPECT_EQ(read_file(at("b")), "A");
  EXPECT_EQ(read_file(at("c")), "C");
  ASSERT_TRUE(m().rename_noreplace("b", "sub/b").has_value());
  EXPECT_EQ(read_file(at("sub/b")), "A");
  EXPECT_FALSE(fs::exists(at("b")));
}

TEST_F(MirrorTest, NoReplaceFallbackForFileSystemsWithoutTheFlag) {
  write_file(at("f"), "F");
  write_file(at("taken"), "T");
  fs::create_directory(at("d"));
  fs::create_directory(at("busy"));
  link("nowhere", "l");
  // PowerCuts with `refuse_noreplace` makes the no-replace flag unavailable, so the Mirror opened
  // with it must take its fallback path.
  test::PowerCuts refusing(root_);
  refusing.refuse_noreplace = true;
  const Mirror mirror = *Mirror::open(root_, refusing);
  struct Case {
    const char* from;
    const char* to;
    int err;  // 0: moved
  };
  // A file, a folder and a dangling link are each tried onto a taken name and a free one; err 0
  // means the move should succeed.
  const Case cases[] = {{"f", "taken", EEXIST}, {"f", "f2", 0},       {"d", "busy", EEXIST},
                        {"d", "d2", 0},         {"l", "taken", EEXIST}, {"l", "l2", 0},
                        {"gone", "x", ENOENT}};
  for (const Case& c : cases) {
    auto moved = mirror.rename_noreplace(c.from, c.to);
    if (c.err == 0) {
      EXPECT_TRUE(moved.has_value()) << c.from << ": " << moved.error().text();
      // symlink_status is used so the dangling link counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(c.from)))) << c.from;
      EXPECT_TRUE(fs::exists(fs::symlink_status(at(c.to)))) << c.to;
    } else {
      ASSERT_FALSE(moved.has_value()) << c.from;
      EXPECT_EQ(moved.error().os_code(), c.err) << c.from;
    }
  }
  EXPECT_EQ(read_file(at("taken")), "T");
  EXPECT_EQ(read_file(at("f2")), "F");
  EXPECT_TRUE(fs::is_symlink(at("l2")));
}

TEST_F(MirrorTest, ReadDirAndMetadataDescribeEntriesThemselves) {
  fs::create_directory(at("d"));
  write_file(at("d/f"), "hello");
  ASSERT_EQ(::symlink("f", at("d/l").c_str()), 0);
  fs::create_directory(at("d/sub"));
  auto listed = m().read_dir("d");
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, FileType> types;
  // Listing reports the link as a link, not as the file it points to.
  for (const DirEntry& e : *listed) types[e.name] = e.metadata.type;
  EXPECT_EQ(types, (std::map<std::string, FileType>{
                       {"f", FileType::Regular}, {"l", FileType::Symlink}, {"sub", FileType::Directory}}));
  auto meta = m().symlink_metadata("d/f").value();
  EXPECT_EQ(meta.size, 5);
  struct stat st {};
  ASSERT_EQ(::stat(at("d/f").c_str(), &st), 0);
  // Metadata of a regular file matches stat's inode, device and nanosecond mtime.
  EXPECT_EQ(meta.ino, st.st_ino);
  EXPECT_EQ(meta.dev, st.st_dev);
  EXPECT_EQ(meta.mtime_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(meta.mtime_nsec, st.st_mtim.tv_nsec);
  EXPECT_TRUE(m().symlink_metadata("d/missing").error().is_not_found());
  // The root lists only `d`; opening the Mirror left no entry of its own there.
  EXPECT_EQ(m().read_dir("").value().size(), 1u);
  EXPECT_EQ(m().read_dir("d/l").error().os_code(), ENOTDIR);
  // A descriptor can be listed again from the start.
  auto dir = Mirror::open_dirs(m().root_fd(), {"d"}, false);
  ASSERT_TRUE(dir.has_value());
  // A second read of the same descriptor lists all three again, so reading starts from the
  // beginning each time.
  EXPECT_EQ(Mirror::read_dir_fd(dir->get()).value().size(), 3u);
  EXPECT_EQ(Mirror::read_dir_fd(dir->get()).value().size(), 3u);
  // A raised stop flag ends a read that meets an entry; an empty folder has none to meet.
  const std::atomic<bool> stop{true};
  // With the flag already raised, the first entry met ends the read with EINTR.
  EXPECT_EQ(Mirror::read_dir_fd(dir->get(), &stop).error().os_code(), EINTR);
  auto empty = Mirror::open_dirs(m().root_fd(), {"d", "sub"}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(Mirror::read_dir_fd(empty->get(), &stop).value().empty());
}

TEST_F(MirrorTest, NamesWithANulByteAreInvalid) {
  // The string keeps the NUL as its second byte (length 3); a C-string view would see only "a" and
  // not fail with EINVAL.
  EXPECT_EQ(m().symlink_metadata(std::string("a\0b", 3)).error().os_code(), EINVAL);
}

class OwnerMarkerTest : public MirrorTest {
 protected:
  // Marker path, built outside the Mirror for direct checks.
  std::string marker() const { return at(".vorlix/owner"); }
  // Sorted names in `.vorlix`; a single `owner` entry shows no temporary file was left behind.
  std::vector<std::string> vorlix_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at(".vorlix"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(OwnerMarkerTest, CreatedOnceThenOnlyCompared) {
  ASSERT_TRUE(ensure_owner_marker(m(), kOwner).has_value());
  EXPECT_EQ(read_file(marker()), kOwner);
  EXPECT_EQ(vorlix_names(), std::vector<std::string>{"owner"});
  struct stat first {};
  ASSERT_EQ(::stat(marker().c_str(), &first), 0);

  // On the second call the inode, mtime and ctime are all unchanged, so the marker was only read
  // and compared, not rewritten or replaced.
  ASSERT_TRUE(ensure_owner_marker(m(), kOwner).has_value());
  struct stat second {};
  ASSERT_EQ(::stat(marker().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_ctim.tv_nsec, first.st_ctim.tv_nsec);
  EXPECT_EQ(vorlix_names(), std::vector<std::string>{"owner"});

  auto other = ensure_owner_marker(m(), "someone else");
  ASSERT_FALSE(other.has_value());
  // A different owner is refused, and the existing marker keeps its text.
  EXPECT_EQ(other.error().text(), kForeignOwnerText);
  EXPECT_EQ(read_file(marker()), kOwner);
}

TEST_F(OwnerMarkerTest, RefusesMarkersThatAreNotExactlyTheOwner) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string text;  // expected error text
  };
  const std::string secret = tmp_ / "outside/secret";
  // Each case plants one bad marker and gives the exact error text expected.
  const Case cases[] = {
      {"longer than 1024 bytes", [](const std::string& p) { write_file(p, kOwner + std::string(2000, 'x')); },
       std::string(kForeignOwnerText)},
      {"trailing line end", [](const std::string& p) { write_file(p, kOwner + std::string("\n")); },
       std::string(kForeignOwnerText)},
      {"invalid UTF-8", [](const std::string& p) { write_file(p, "\xff\xfe"); },
       "stream did not contain valid UTF-8"},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links (os error 40)"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::string(kRegularFileRequiredText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty `.vorlix`, so only its own planted marker is present.
    fs::remove_all(at(".vorlix"));
    fs::create_directory(at(".vorlix"));
    c.plant(marker());
    auto ensured = ensure_owner_marker(m(), kOwner);
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error().text(), c.text);
    EXPECT_EQ(vorlix_names(), std::vector<std::string>{"owner"});
  }
  // The symbolic-link case must not have read or changed the secret.
  EXPECT_EQ(read_file(secret), "secret");
}

TEST_F(OwnerMarkerTest, LinkedVorlixFolderIsRefused) {
  link(tmp_ / "outside", ".vorlix");
  auto ensured = ensure_owner_marker(m(), kOwner);
  ASSERT_FALSE(ensured.has_value());
  // A linked `.vorlix` is not walked through, so nothing can be written into the outside folder.
  EXPECT_EQ(ensured.error().os_code(), ENOTDIR);
  EXPECT_EQ(outside_names(), (std::vector<std::string>{tmp_ / "outside/secret"}));
}

TEST_F(OwnerMarkerTest, FailedWriteLeavesNoPartialMarker) {
  // The file size limit makes the write stop part-way (EFBIG once SIGXFSZ is ignored).
  struct rlimit saved {};
  // The limit is saved so it can be restored right after the call.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ turns an over-limit write into an EFBIG error instead of killing the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Ten bytes is shorter than the owner text, so the write stops part-way.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto ensured = ensure_owner_marker(m(), kOwner);
  // The limit is restored before any assertion, so a failure cannot leave it lowered for later
  // tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().os_code(), EFBIG);
  // After the failed write, `.vorlix` holds neither a partial marker nor a temporary file.
  EXPECT_TRUE(vorlix_names().empty());
  // The next call starts afresh and succeeds.
  ASSERT_TRUE(ensure_owner_marker(m(), kOwner).has_value());
  EXPECT_EQ(read_file(marker()), kOwner);
}

}  // namespace
}  // namespace vorlix::store
