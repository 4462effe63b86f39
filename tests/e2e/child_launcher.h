// Child processes for passes that a test kills on purpose.
//
// Executing the test binary again for each child would cost more than the
// pass it runs (every library loaded and relocated anew). Instead a launcher,
// forked once before the first test while the process still has a single
// thread, forks each child: a child starts with the libraries in place and the
// static state of a program that has run nothing yet, shares nothing else with
// the test, and is a process of its own that SIGKILL ends like any other.
//
// Not thread-safe: one child at a time, from the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::e2e {

// What a child runs; it never returns (it ends with _exit or a signal).
using ChildMain = void (*)();

// Starts the launcher whose children run `child_main`. Throws when the process
// already has more than one thread (a fork would copy locks held by the others).
void start_child_launcher(ChildMain child_main);
// Ends the launcher and collects it (with it, the CPU time of every child).
void stop_child_launcher();

// Runs a child whose environment is exactly `env` ("NAME=value" strings) and
// whose standard error goes to `err_file`; answers its wait status, or nullopt
// when it was still running after `limit` (it is then killed and collected).
// Throws when the launcher is not running.
std::optional<int> run_child_process(const std::vector<std::string>& env, const std::filesystem::path& err_file,
                                     std::chrono::milliseconds limit);

}  // namespace vorlix::e2e
