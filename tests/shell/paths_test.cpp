/*
 * Tests the startup helpers against exact expected results. They cover recognizing the autostart
 * argument and choosing the data home from the XDG variable, HOME or the password entry. They also
 * cover the program's folder names under that home, making a private folder and the
 * single-instance lock file. Failures are compared as full texts: the OS message followed by "(os
 * error N)", or the lock's own message naming the path.
 */
#include "shell/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "shell/instance_lock.h"
#include "support/temp_dir.h"

namespace vorlix::shell {
namespace {

// The flag counts only as one whole, exact argument, found anywhere in argv. Case changes, a value
// suffix, a single dash, a trailing space or a leading byte all miss.
TEST(Paths, AutostartFlagIsOneExactArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool flag;
  };
  const Case cases[] = {
      {{"/usr/bin/vorlix-fichiers"}, false},
      {{"/usr/bin/vorlix-fichiers", "--autostart"}, true},
      {{"--autostart"}, true},  // the scan starts at the program path
      {{"prog", "x", "--autostart", "y"}, true},
      {{"prog", "--AUTOSTART"}, false},
      {{"prog", "--autostart=1"}, false},
      {{"prog", "-autostart"}, false},
      {{"prog", "--autostart "}, false},
      {{"prog", "\xff--autostart"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_autostart_flag(static_cast<int>(c.argv.size()), c.argv.data()), c.flag)
        << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
  }
}

// The XDG value is used only when it is absolute and non-empty. Otherwise a non-empty HOME, then
// the password entry's home, gets ".local/share" added. With none usable, the result is empty.
TEST(Paths, DataHome) {
  using O = std::optional<std::string>;
  struct Case {
    O xdg, home, passwd;
    O expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/home/p", "/x/data"},
      {"", "/home/u", "/home/p", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/p", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/p", "/home/u/.local/share"},
      {std::nullopt, "", "/home/p", "/home/p/.local/share"},
      {std::nullopt, std::nullopt, "/home/p", "/home/p/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"rel", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = data_home_from(c.xdg, c.home, c.passwd);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.expected)
        << c.xdg.value_or("(none)") << " " << c.home.value_or("(none)");
  }
  // Every folder sits under the program's "app.vorlix.fichiers" folder in the given home.
  EXPECT_EQ(data_dir_of("/d").string(), "/d/app.vorlix.fichiers");
  EXPECT_EQ(log_dir_of("/d").string(), "/d/app.vorlix.fichiers/logs");
  EXPECT_EQ(web_view_dir_of("/d").string(), "/d/app.vorlix.fichiers/webview");
}

TEST(Paths, PrivateDirIsTightenedButNotItsParents) {
  const test::TempDir root;
  ::umask(022);
  const auto dir = root / "a" / "b";
  ASSERT_TRUE(make_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A folder that already exists with looser permissions is also set to 0700.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // an existing folder ends at 0700 too
  ASSERT_TRUE(make_private_dir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(root / "file") << "x";
  // A path under a regular file fails with ENOTDIR, error 20.
  const auto failed = make_private_dir(root / "file" / "sub");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const test::TempDir dir;
  const auto first = acquire_instance_lock(dir.path());
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
  // The lock file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto second = acquire_instance_lock(dir.path());  // another open file description: refused
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "instance déjà active : " + (dir / "instance.lock").string());
  ::close(*first);
  const auto third = acquire_instance_lock(dir.path());
  ASSERT_TRUE(third);
  ::close(*third);

  std::filesystem::remove(dir / "instance.lock");
  // A symlink at the lock path is not followed. The open fails with error 40 and the link's target
  // is never created.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "instance.lock");
  const auto through_link = acquire_instance_lock(dir.path());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace vorlix::shell
