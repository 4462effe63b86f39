// Measuring helpers for the benchmarks: wall times, this process's resident
// memory, and system tools run as baselines. Single-threaded use; every
// failure ends the process with a message (a benchmark has no way to go on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::bench {

using Steady = std::chrono::steady_clock;

// Prints "<program>: <what>" on standard error and exits with status 1.
[[noreturn]] void die(std::string_view what);

double seconds_since(Steady::time_point start);

// The shortest wall time of `runs` calls of `f`, in seconds.
double best_of(int runs, const std::function<void()>& f);

// Runs a program (searched in PATH), waits for it and answers its wall time in
// seconds; its standard output goes to `out`. A failure to start or a non-zero
// exit ends the benchmark.
double run(const std::vector<std::string>& args, const std::string& out = "/dev/null");
// The same for a shell command line.
double run_shell(const std::string& command);

// A field of /proc/self/status given in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
std::uint64_t status_kib(std::string_view key);
// Resets VmHWM to the current resident size.
void reset_peak_rss();

}  // namespace vorlix::bench
