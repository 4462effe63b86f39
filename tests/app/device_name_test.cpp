/*
 * Tests how the device name is chosen. device_name_from takes HOSTNAME, then COMPUTERNAME, then a
 * command it calls only when needed. device_name makes the same choice from the real environment,
 * so each of its checks runs in a forked child whose environment changes never reach the test
 * process.
 */
#include "app/sync_service/device_name.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vorlix::app {
namespace {

using test::TempDir;

// A variable that is set but empty ends the search with the fallback, and the command is then
// never run. Command output is trimmed and trailing .local suffixes are dropped. Blank output,
// output holding the byte 0xff, or no output at all gives the fallback.
TEST(DeviceNameFromTest, FirstSourceThatIsSetWinsAndEmptyEndsTheSearch) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt hostname, computername, command;
    std::string name;
    bool command_run;
  };
  const Case cases[] = {
      {" poste ", "pc", "cmd", " poste ", false},  // taken unchanged
      {"", "pc", "cmd", "cet appareil", false},     // an empty HOSTNAME ends the search
      {std::nullopt, "pc", "cmd", "pc", false},
      {std::nullopt, "", "cmd", "cet appareil", false},
      {std::nullopt, std::nullopt, "  poste.local.local\n", "poste", true},
      {std::nullopt, std::nullopt, "poste.locale\n", "poste.locale", true},
      {std::nullopt, std::nullopt, "\n", "cet appareil", true},
      {std::nullopt, std::nullopt, std::string("po\xff", 3), "cet appareil", true},
      {std::nullopt, std::nullopt, std::nullopt, "cet appareil", true},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto name = device_name_from(c.hostname, c.computername, [&] {
      ran = true;
      return c.command;
    });
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ran, c.command_run) << c.name;
  }
}

// device_name() in a child process with its own environment.
std::string device_name_with(const std::map<std::string, std::optional<std::string>>& env) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The child sets or unsets the variables, writes the name into the pipe and leaves with _exit,
  // so it runs none of the test process's exit handlers.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const auto& [k, v] : env) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    std::string name = device_name();
    (void)!write(fds[1], name.data(), name.size());
    _exit(0);
  }
  // Closing the parent's write end lets read see end of file once the child exits, which ends the
  // loop below.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The fake hostname pads its output and exits with status 3, yet its name is still used. With
// HOSTNAME empty or COMPUTERNAME set, its output is not used at all.
TEST(DeviceNameTest, RunsTheHostnameCommandFoundOnThePath) {
  TempDir bin;
  {
    std::ofstream script(bin / "hostname");
    script << "#!/bin/sh\nprintf ' atelier-7.local.local\\n'\nexit 3\n";
  }
  chmod((bin / "hostname").c_str(), 0755);
  EXPECT_EQ(device_name_with({{"HOSTNAME", std::nullopt}, {"COMPUTERNAME", std::nullopt}, {"PATH", bin.path()}}),
            "atelier-7");
  EXPECT_EQ(device_name_with({{"HOSTNAME", ""}, {"COMPUTERNAME", "pc"}, {"PATH", bin.path()}}), "cet appareil");
  EXPECT_EQ(device_name_with({{"HOSTNAME", std::nullopt}, {"COMPUTERNAME", "pc"}, {"PATH", bin.path()}}), "pc");
  EXPECT_EQ(device_name_with({{"HOSTNAME", std::nullopt}, {"COMPUTERNAME", std::nullopt}, {"PATH", bin / "none"}}),
            "cet appareil");
}

}  // namespace
}  // namespace vorlix::app
