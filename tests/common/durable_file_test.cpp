// The durable commit of a file on a real folder, its order checked through
// file calls that work out what a power cut after each call would leave.
#include "vorlix/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/power_cuts.h"
#include "support/temp_dir.h"

namespace vorlix {
namespace {

namespace fs = std::filesystem;

// Returns nullopt when the file cannot be opened, so an absent target differs from an empty one.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Sorted so comparisons don't depend on directory order. A temporary left behind shows up as an
// extra name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A directory descriptor for the *at calls made by the commit; UniqueFd owns it.
UniqueFd open_folder(const fs::path& folder) { return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)); }

constexpr const char* kNew = "le nouveau contenu, entier";

// For each way of publishing, the target's state is taken before any call and after each call
// completes. Every state but the last must hold either the old content or the new one in full.
// Where there was no old file, absence is the old state.
TEST(DurableFile, APowerCutAfterAnyCallLeavesTheOldStateOrTheNewContent) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    Publish publish;
    // Makes the call wrapper turn down the no-replace rename, so the commit goes through linkat
    // and unlinkat instead.
    bool refuse_noreplace = false;  // the link and unlink way
  };
  const Case cases[] = {
      {"replacing a file", "l'ancien contenu", Publish::Replace},
      {"creating a file", std::nullopt, Publish::Replace},
      {"publishing a new file without replacing", std::nullopt, Publish::NoReplace},
      {"linking a new file", std::nullopt, Publish::NoReplace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    if (c.old) write_file(folder / "target", *c.old);
    test::PowerCuts calls(folder.path());
    calls.refuse_noreplace = c.refuse_noreplace;
    // The target after a power cut right after each call, and as it reads without one.
    struct Cut {
      std::string after;
      std::optional<std::string> kept;
      std::optional<std::string> live;
    };
    // Before any call, both what would survive a cut and the live file must show the old state.
    std::vector<Cut> cuts{{"nothing yet", calls.kept_bytes("target"), read_file(folder / "target")}};
    // Only completed calls are recorded; the state before the first call is already in cuts.
    calls.hook = [&](std::string_view call, bool done) {
      if (done) cuts.push_back({std::string(call), calls.kept_bytes("target"), read_file(folder / "target")});
    };
    const UniqueFd dir = open_folder(folder.path());
    auto written = write_file_durably(dir.get(), "target", kNew, {.mode = 0644, .publish = c.publish}, calls);
    ASSERT_TRUE(written) << written.error().text();

    // The last entry is left out here because it is checked on its own just below.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      SCOPED_TRACE("after call " + std::to_string(i) + ", " + cuts[i].after);
      EXPECT_TRUE(cuts[i].kept == c.old || cuts[i].kept == kNew) << cuts[i].kept.value_or("<absent>");
      EXPECT_TRUE(cuts[i].live == c.old || cuts[i].live == kNew) << cuts[i].live.value_or("<absent>");
    }
    // Once the commit has answered, the new content outlasts a power cut.
    EXPECT_EQ(cuts.back().kept, kNew) << "after " << cuts.back().after;
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"target"});
  }
}

// A no-replace publish onto an existing name fails with an already-exists error and removes its
// temporary.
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
  // calls_ counts calls of all five kinds together. With rank 1, for example, the first call (the
  // fsync in a replace) goes through and the second (renameat) fails.
  explicit FailOneCall(int rank) : rank_(rank) {}
  int fsync(int fd) override { return failing() ? -1 : FileCalls::fsync(fd); }
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    return failing() ? -1 : FileCalls::renameat(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to) override {
    return failing() ? -1 : FileCalls::linkat(from_dir, from, to_dir, to);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return failing() ? -1 : FileCalls::unlinkat(dir, name, flags);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return failing() ? -1 : FileCalls::mkdirat(dir, name, mode);
  }

 private:
  // errno is set before returning -1 so the caller reports EIO as the OS code.
  bool failing() {
    if (calls_++ != rank_) return false;
    errno = EIO;
    return true;
  }
  int rank_;
  int calls_ = 0;
};

// The ranks follow the call order of a plain replace: fsync of the file, renameat, fsync of the
// folder. In every case the error carries EIO and the temporary is gone.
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
  // The comma operator records the name and then returns the real call's result.
  int fsync(int fd) override { return made.push_back("fsync"), FileCalls::fsync(fd); }
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    return made.push_back("renameat"), FileCalls::renameat(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to) override {
    return made.push_back("linkat"), FileCalls::linkat(from_dir, from, to_dir, to);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return made.push_back("unlinkat"), FileCalls::unlinkat(dir, name, flags);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return made.push_back("mkdirat"), FileCalls::mkdirat(dir, name, mode);
  }
};

// replace_file_atomically makes a single renameat and no fsync. The rename replaces the symbolic
// link itself rather than writing through it. So elsewhere keeps its bytes, and target becomes a
// plain file with no group or other permission bits.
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

  // A failed rename leaves the previous content and no temporary.
  FailOneCall failing(0);
  auto failed = replace_file_atomically(dir.get(), "target", "autre", 0600, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), EIO);
  EXPECT_EQ(read_file(folder / "target"), kNew);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"elsewhere", "target"}));
}

// With umask 027 the requested 0666 becomes 0640, while exact_mode keeps 0755 as given.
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
