// The durable commit of a file on a real folder, its order checked through a
// FileCalls that works out what a power cut after each call would leave.
#include "vorlix/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vorlix {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd open_folder(const fs::path& folder) { return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)); }

// The names of an open folder and the inode each names.
std::map<std::string, ino_t> entries_of(int dir) {
  std::map<std::string, ino_t> entries;
  DIR* listing = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return entries;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name != "." && name != ".." && ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries[name] = st.st_ino;
    }
  }
  ::closedir(listing);
  return entries;
}

// The bytes of the file open as `fd`, even when it is open for writing only.
std::string contents_of(int fd) { return read_file("/proc/self/fd/" + std::to_string(fd)).value_or(""); }

// Performs every call on the real folder and works out, after each, what a
// power cut right then would leave at the target name: the folder's entries
// as of its last fsync, each file holding its bytes as of its own last fsync
// (nothing for a file never flushed), as a fault-injecting file system drops
// whatever was never synced. What the folder held before the first call is
// on disk.
class PowerCuts final : public FileCalls {
 public:
  struct Cut {
    std::string after;                 // the call just made
    std::optional<std::string> kept;   // the target after a power cut now (nullopt: absent)
    std::optional<std::string> live;   // the target as it reads now, without a cut
  };

  PowerCuts(const fs::path& folder, std::string target)
      : folder_(folder), dir_(open_folder(folder)), target_(std::move(target)), entries_(entries_of(dir_.get())) {
    for (const auto& [name, ino] : entries_) bytes_[ino] = read_file(folder_ / name).value_or("");
    cut("nothing yet", 0);
  }

  int fsync(int fd) override {
    const int done = ::fsync(fd);
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (done == 0 && folder) entries_ = entries_of(fd);
    if (done == 0 && !folder) bytes_[st.st_ino] = contents_of(fd);
    return cut(folder ? "fsync of the folder" : "fsync of the file", done);
  }
  int renameat(int dir, const char* from, const char* to) override {
    return cut("renameat", FileCalls::renameat(dir, from, to));
  }
  int linkat(int dir, const char* from, const char* to) override {
    return cut("linkat", FileCalls::linkat(dir, from, to));
  }
  int unlinkat(int dir, const char* name) override { return cut("unlinkat", FileCalls::unlinkat(dir, name)); }

  const std::vector<Cut>& cuts() const { return cuts_; }

 private:
  int cut(std::string after, int result) {
    const int saved = errno;
    std::optional<std::string> kept;
    if (const auto entry = entries_.find(target_); entry != entries_.end()) {
      const auto flushed = bytes_.find(entry->second);
      kept = flushed != bytes_.end() ? flushed->second : "";
    }
    cuts_.push_back({std::move(after), std::move(kept), read_file(folder_ / target_)});
    errno = saved;
    return result;
  }

  fs::path folder_;
  UniqueFd dir_;
  std::string target_;
  std::map<std::string, ino_t> entries_;  // as of the folder's last fsync
  std::map<ino_t, std::string> bytes_;    // each file's bytes as of its last fsync
  std::vector<Cut> cuts_;
};

constexpr const char* kNew = "le nouveau contenu, entier";

TEST(DurableFile, APowerCutAfterAnyCallLeavesTheOldStateOrTheNewContent) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    Publish publish;
  };
  const Case cases[] = {
      {"replacing a file", "l'ancien contenu", Publish::Replace},
      {"creating a file", std::nullopt, Publish::Replace},
      {"linking a new file", std::nullopt, Publish::NoReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    if (c.old) write_file(folder / "target", *c.old);
    PowerCuts calls(folder.path(), "target");
    const UniqueFd dir = open_folder(folder.path());
    auto written = write_file_durably(dir.get(), "target", kNew, {.mode = 0644, .publish = c.publish}, calls);
    ASSERT_TRUE(written) << written.error().text();

    const auto& cuts = calls.cuts();
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      SCOPED_TRACE("after " + cuts[i].after);
      EXPECT_TRUE(cuts[i].kept == c.old || cuts[i].kept == kNew) << cuts[i].kept.value_or("<absent>");
      EXPECT_TRUE(cuts[i].live == c.old || cuts[i].live == kNew) << cuts[i].live.value_or("<absent>");
    }
    // Once the commit has answered, the new content outlasts a power cut.
    EXPECT_EQ(cuts.back().kept, kNew) << "after " << cuts.back().after;
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"target"});
  }
}

TEST(DurableFile, WithoutReplaceATakenNameIsLeftAsItIs) {
  test::TempDir folder;
  write_file(folder / "target", "déjà là");
  const UniqueFd dir = open_folder(folder.path());
  auto written = write_file_durably(dir.get(), "target", kNew, {.mode = 0644, .publish = Publish::NoReplace});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_already_exists()) << written.error().text();
  EXPECT_EQ(read_file(folder / "target"), "déjà là");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"target"});
}

// Fails the call of the given rank (from 0) with EIO; every other call is the system's.
class FailOneCall final : public FileCalls {
 public:
  explicit FailOneCall(int rank) : rank_(rank) {}
  int fsync(int fd) override { return failing() ? -1 : FileCalls::fsync(fd); }
  int renameat(int dir, const char* from, const char* to) override {
    return failing() ? -1 : FileCalls::renameat(dir, from, to);
  }
  int linkat(int dir, const char* from, const char* to) override {
    return failing() ? -1 : FileCalls::linkat(dir, from, to);
  }
  int unlinkat(int dir, const char* name) override { return failing() ? -1 : FileCalls::unlinkat(dir, name); }

 private:
  bool failing() {
    if (calls_++ != rank_) return false;
    errno = EIO;
    return true;
  }
  int rank_;
  int calls_ = 0;
};

TEST(DurableFile, AFailedCallIsReportedAndLeavesNoTemporary) {
  struct Case {
    const char* failing;
    int rank;
    const char* target;  // what the target holds afterwards
  };
  const Case cases[] = {
      {"fsync of the file", 0, "ancien"},
      {"renameat", 1, "ancien"},
      {"fsync of the folder", 2, kNew},  // in place already, only not sure to outlast a crash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    test::TempDir folder;
    write_file(folder / "target", "ancien");
    FailOneCall calls(c.rank);
    const UniqueFd dir = open_folder(folder.path());
    auto written = write_file_durably(dir.get(), "target", kNew, {.mode = 0644}, calls);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_code(), EIO);
    EXPECT_EQ(read_file(folder / "target"), c.target);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"target"});
  }
}

// Records the name of every call, performing each on the real folder.
class RecordCalls final : public FileCalls {
 public:
  std::vector<std::string> made;
  int fsync(int fd) override { return made.push_back("fsync"), FileCalls::fsync(fd); }
  int renameat(int dir, const char* from, const char* to) override {
    return made.push_back("renameat"), FileCalls::renameat(dir, from, to);
  }
  int linkat(int dir, const char* from, const char* to) override {
    return made.push_back("linkat"), FileCalls::linkat(dir, from, to);
  }
  int unlinkat(int dir, const char* name) override { return made.push_back("unlinkat"), FileCalls::unlinkat(dir, name); }
};

TEST(DurableFile, ACacheIsRenamedOverItsNameWithoutAFlushNorFollowingALink) {
  test::TempDir folder;
  write_file(folder / "elsewhere", "intact");
  fs::create_symlink(folder / "elsewhere", folder / "target");
  const UniqueFd dir = open_folder(folder.path());
  RecordCalls calls;
  ASSERT_TRUE(replace_file_atomically(dir.get(), "target", kNew, 0600, calls));
  EXPECT_EQ(calls.made, std::vector<std::string>{"renameat"});
  EXPECT_FALSE(fs::is_symlink(folder / "target"));
  EXPECT_EQ(read_file(folder / "target"), kNew);
  EXPECT_EQ(read_file(folder / "elsewhere"), "intact");
  EXPECT_EQ(fs::status(folder / "target").permissions() & static_cast<fs::perms>(0077), fs::perms::none);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"elsewhere", "target"}));

  FailOneCall failing(0);
  auto failed = replace_file_atomically(dir.get(), "target", "autre", 0600, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), EIO);
  EXPECT_EQ(read_file(folder / "target"), kNew);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"elsewhere", "target"}));
}

TEST(DurableFile, TheModeGoesThroughTheUmaskUnlessExact) {
  test::TempDir folder;
  const UniqueFd dir = open_folder(folder.path());
  const mode_t saved = ::umask(027);
  auto masked = write_file_durably(dir.get(), "masked", "m", {.mode = 0666});
  auto exact = write_file_durably(dir.get(), "exact", "e", {.mode = 0755, .exact_mode = true});
  ::umask(saved);
  ASSERT_TRUE(masked && exact);
  EXPECT_EQ(fs::status(folder / "masked").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(fs::status(folder / "exact").permissions(), static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace vorlix
