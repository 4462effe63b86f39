// The recursive folder watcher on a large tree, measured in the same run
// against a bare walk of that tree (openat + readdir, no watch).
//
//   app_watcher_bench [folders] [idle-seconds] [work-dir]
//
// Defaults: 100000 folders (fewer when max_user_watches is lower), 60 s idle,
// the system's temporary folder. Prints the set-up time and its ratio to the
// bare walk, the resident memory the watcher adds, its CPU use while idle
// (as a share of one core) and the write-to-signal latency as a ratio to the
// 2 s quiet time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/sync_service/recursive_watcher.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Finds the "VmRSS:" line; strtol skips the spaces and stops at " kB", so "VmRSS:   51234 kB"
// gives 51234. It answers 0 when the line is missing.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// User plus system time of the whole process, all threads included, so the watcher's own threads
// count.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Answers 0 when the file cannot be read, which leaves the folder count uncapped.
std::size_t max_user_watches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t n = 0;
  in >> n;
  return n;
}

// 100 top folders, each with its share of sub-folders: `total` folders in all.
void build_tree(const fs::path& root, std::size_t total) {
  // For 100000 folders, each of the 100 top folders gets 999 sub-folders, 100 × 1000 in all. The
  // division rounds down, so 250 makes only 200.
  const std::size_t top = 100;
  std::size_t made = 0;
  for (std::size_t t = 0; t < top && made < total; ++t, ++made) {
    fs::path dir = root / fmt::format("d{:03}", t);
    fs::create_directory(dir);
    for (std::size_t s = 0; s < (total / top) - 1 && made + 1 < total; ++s, ++made)
      fs::create_directory(dir / fmt::format("s{:04}", s));
  }
}

// Takes ownership of `dir`, which closedir closes, and answers 1 for it plus every folder below.
// Entries whose type the file system leaves as DT_UNKNOWN are not entered. With 100000 folders
// built, the walk from the root answers 100001.
std::size_t bare_walk(int dir) {
  std::size_t folders = 1;
  DIR* d = fdopendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR || !std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    int child = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) folders += bare_walk(child);
  }
  closedir(d);
  return folders;
}

// Shared by the watcher's callback and the main thread, always under mu: count grows by one per
// event batch, and last holds that batch's arrival time.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  Steady::time_point last;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t folders = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  std::size_t limit = max_user_watches();
  // Keeps 1000 watches under the limit: with 65536, folders is cut to 64536. A limit of 1000 or
  // less, or 0, leaves the count unchanged.
  if (limit > 1000 && folders > limit - 1000) folders = limit - 1000;

  // The process id keeps concurrent runs apart.
  fs::path root = work / fmt::format("vorlix-watcher-bench-{}", getpid());
  fs::create_directories(root);
  build_tree(root, folders);

  auto t0 = Steady::now();
  std::size_t walked = bare_walk(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  double walk_s = std::chrono::duration<double>(Steady::now() - t0).count();

  Signals signals;
  long rss_before = rss_kib();
  auto watcher = vorlix::app::create_recursive_watcher({}, [&](const vorlix::app::WatchBatch& batch) {
    // Batches that are not event lists are not counted as signals.
    if (!std::holds_alternative<std::vector<vorlix::app::WatchEvent>>(batch)) return;
    std::lock_guard lock(signals.mu);
    ++signals.count;
    signals.last = Steady::now();
    signals.cv.notify_all();
  });
  if (!watcher) {
    fmt::print(stderr, "watcher: {}\n", watcher.error());
    return 1;
  }
  // Only watch() is timed, not the watcher's creation.
  t0 = Steady::now();
  if (auto ok = (*watcher)->watch(root.string()); !ok) {
    fmt::print(stderr, "watch: {}\n", ok.error());
    return 1;
  }
  double setup_s = std::chrono::duration<double>(Steady::now() - t0).count();
  long rss_added = rss_kib() - rss_before;

  fmt::print("folders: {} (walk found {}), max_user_watches {}\n", folders, walked, limit);
  fmt::print("set-up: {:.3f} s; bare walk: {:.3f} s; ratio {:.2f}\n", setup_s, walk_s, setup_s / walk_s);
  // For example, 20000 KiB added over 100000 folders is 204.8 bytes each.
  fmt::print("resident memory added by the watcher: {} KiB ({:.1f} bytes per folder; kernel watch memory not included)\n",
             rss_added, rss_added * 1024.0 / static_cast<double>(folders));

  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double idle_cpu = cpu_seconds() - cpu0;
  // 0.06 CPU s over 60 s idle prints 0.00100 of one core.
  fmt::print("idle {} s: {:.4f} CPU s, {:.5f} of one core\n", idle_seconds, idle_cpu, idle_cpu / idle_seconds);

  double worst = 0, total = 0;
  const int writes = 5;
  for (int i = 0; i < writes; ++i) {
    int before;
    {
      std::lock_guard lock(signals.mu);
      // The count is read before the write, so only a batch arriving after this point ends the
      // wait.
      before = signals.count;
    }
    auto written = Steady::now();
    // Files go into d000/s0000 to d004/s0000, one per top folder.
    std::ofstream(root / fmt::format("d{:03}", i) / "s0000" / "f.txt") << i;
    std::unique_lock lock(signals.mu);
    signals.cv.wait_for(lock, std::chrono::seconds(10), [&] { return signals.count > before; });
    // Latency runs to the latest batch's time, not to the wait's return.
    double latency = std::chrono::duration<double>(signals.last - written).count();
    worst = std::max(worst, latency);
    total += latency;
  }
  // A mean of 2.2 s gives a ratio of 1.10 to the 2 s quiet time.
  fmt::print("write -> signal: mean {:.3f} s, worst {:.3f} s; ratio to the 2 s quiet time {:.2f} / {:.2f}\n",
             total / writes, worst, total / writes / 2.0, worst / 2.0);

  // The watcher is released before its tree is removed.
  watcher->reset();
  fs::remove_all(root);
  return 0;
}
