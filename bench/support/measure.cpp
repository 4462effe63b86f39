/*
 * Benchmark helpers built on the steady clock, posix_spawn and /proc/self. run starts a program
 * with its standard output sent to a file, then waits for it and times it; run_shell passes a
 * command line through sh -c. status_kib reads KiB fields of the status file, and reset_peak_rss
 * resets the peak field. Every failure goes through die, which ends the process.
 */
#include "measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace vorlix::bench {

void die(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()), what.data());
  std::exit(1);
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Starts at 1e300 so the first run always sets the best.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

double run(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is `out`, created or truncated with mode 0600.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Steady::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The time covers starting, running and reaping the child.
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return elapsed;
}

double run_shell(const std::string& command) { return run({"sh", "-c", command}); }

std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the spaces and stops at " kB": "VmHWM:   123456 kB" gives 123456.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// Writing 5 to clear_refs resets the peak resident size to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vorlix::bench
