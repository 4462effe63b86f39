#include "app/updater/replace.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater_support.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using test::TempDir;
using testing::write_file;

constexpr const char* kOld = "#!/bin/sh\nexit 3\n";
constexpr const char* kNew = "#!/bin/sh\n# the new version\nexit 7\n";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An installed program (mode `mode`) in a folder of its own, and the package file beside the folder.
struct Installed {
  explicit Installed(unsigned mode = 0755) {
    fs::create_directory(dir / "bin");
    write_file(target(), kOld);
    ::chmod(target().c_str(), mode);
    write_file(dir / "package", kNew);
  }
  std::string target() const { return dir / "bin/vorlix-fichiers"; }
  // The program's exit code when run, or -1.
  int run() const {
    const int status = run_process({target()});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int child(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), REPLACE_CHILD);
    return run_process(args, env);
  }
  TempDir dir;
};

TEST(ReplaceExecutable, ReplacesTheFileKeepingItsPermissionsWithoutSetId) {
  Installed app(04755);
  ASSERT_TRUE(replace_executable(app.target(), kNew));
  EXPECT_EQ(read_file(app.target()), kNew);
  EXPECT_EQ(store::testing::file_mode(app.target()), 0755u);
  EXPECT_EQ(app.run(), 7);
  EXPECT_EQ(names_in(app.dir / "bin"), std::vector<std::string>{"vorlix-fichiers"});
  // The same path serves a second installation.
  ASSERT_TRUE(replace_executable(app.target(), kOld));
  EXPECT_EQ(app.run(), 3);
}

TEST(ReplaceExecutable, RefusesWhatIsNotARegularFile) {
  Installed app;
  const std::string link = app.dir / "bin/link";
  fs::create_symlink(app.target(), link);
  auto done = replace_executable(link, kNew);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), fmt::format("remplacement de {}: fichier ordinaire requis", link));
  auto missing = replace_executable(app.dir / "bin/absent", kNew);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("remplacement de {}: No such file or directory (os error 2)",
                                         (app.dir / "bin/absent").string()));
  EXPECT_EQ(read_file(app.target()), kOld);
  EXPECT_EQ(names_in(app.dir / "bin"), (std::vector<std::string>{"link", "vorlix-fichiers"}));
}

TEST(ReplaceExecutable, UnwritableFolderLeavesTheOldFileAndNoTemporary) {
  Installed app;
  ::chmod(app.dir.path().c_str(), 0755);  // reachable, but the program's folder stays root's
  const int status = app.child({app.target(), app.dir / "package", "--unprivileged"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(app.target()), kOld);
  EXPECT_EQ(app.run(), 3);
  EXPECT_EQ(names_in(app.dir / "bin"), std::vector<std::string>{"vorlix-fichiers"});
}

// A process killed just before or just after the rename leaves the old
// program or the complete new one, never a mix, and it still runs.
TEST(ReplaceExecutable, KilledAroundTheRenameLeavesOldOrNew) {
  struct Case {
    const char* point;
    const char* expected;
    int exit_code;
  };
  for (const Case& c : {Case{"durable_file.flushed", kOld, 3}, Case{"durable_file.published", kNew, 7}}) {
    SCOPED_TRACE(c.point);
    Installed app;
    const int status = app.child({app.target(), app.dir / "package"}, {fmt::format("VORLIX_FAULT_POINT={}", c.point)});
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_file(app.target()), c.expected);
    EXPECT_EQ(app.run(), c.exit_code);
  }
}

// The running program replaces itself twice: /proc/self/exe already reads
// "… (deleted)" at the second time, and the path resolved at start still serves.
TEST(ReplaceExecutable, RunningProgramReplacesItselfTwice) {
  TempDir dir;
  const std::string copy = dir / "replace_child";
  fs::copy_file(REPLACE_CHILD, copy);
  ::chmod(copy.c_str(), 0755);
  const int status = run_process({copy, "--self", REPLACE_CHILD});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(copy), read_file(REPLACE_CHILD));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"replace_child"});
  EXPECT_EQ(running_executable(), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace vorlix::app
