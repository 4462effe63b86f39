// Measures, on a real database file: N single upsert_entry calls, then
// load_entries of the N rows in a fresh process, with its peak resident memory
// above the process's level just after open_store. Prints the figures and two
// baselines of the same run: the bare scan of the rows, and a copy of the
// loaded list (the cost of allocating the result on this machine). The load has
// no time or memory goal: no pass or command calls it (a pass reads the rows
// one at a time, with for_each_entry), only tests and tools do.
//
// Usage: store_bench [entries (default 100000)] [folder (default: a new temp folder)]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlix/store/entries.h"
#include "vorlix/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorlix::store::Entry;


// Peak resident set size of this process, in KiB (VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Entry make_entry(int i) {
  const std::string folder = fmt::format("dossier-{:03}", i / 1000);
  const std::string name = fmt::format("fichier-{:06}.txt", i);
  Entry e;
  e.remote_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
  e.item_type = "file";
  e.parent_remote_id = fmt::format("{:08x}-0000-4000-8000-000000000000", i / 1000);
  e.name = name;
  e.rel_path = folder + "/" + name;
  e.size_bytes = 1000 + i;
  e.remote_updated_at = "2026-01-01T12:00:00.123456+00:00";
  e.remote_hash = std::string(64, 'a' + i % 6);
  e.local_mtime_ns = 1767268800000000000 + i;
  e.local_size = 1000 + i;
  e.local_hash = e.remote_hash;
  return e;
}

int populate(const std::string& path, int count) {
  auto store = vorlix::store::open_store(path);
  if (!store) {
    fmt::print(stderr, "open_store: {}\n", store.error().text());
    return 1;
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto r = upsert_entry(**store, make_entry(i)); !r) {
      fmt::print(stderr, "upsert_entry: {}\n", r.error().text());
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("upsert_entry: {} single calls in {:.2f} s = {:.0f} entries/s\n", count, secs, count / secs);
  return 0;
}

// Heap and inline bytes held by a list of entries (strings past the inline buffer counted by capacity).
double held_mib(const std::vector<Entry>& entries) {
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  auto opt = [&](const std::optional<std::string>& s) { return s ? text(*s) : 0; };
  std::size_t bytes = entries.capacity() * sizeof(Entry);
  for (const Entry& e : entries) {
    bytes += text(e.remote_id) + text(e.item_type) + opt(e.parent_remote_id) + text(e.name) + text(e.rel_path) +
             text(e.remote_updated_at) + opt(e.remote_hash) + opt(e.local_hash) + text(e.status) +
             opt(e.last_error);
  }
  return bytes / (1024.0 * 1024.0);
}

// The same rows stepped through without building entries: the database's share of the time.
double raw_scan_ms(vorlix::store::Store& store) {
  const auto start = Clock::now();
  auto stepped = store.with_connection([](vorlix::store::Connection& conn) -> vorlix::store::StoreResult<void> {
    auto stmt = vorlix::store::Statement::prepare(conn, fmt::format("SELECT {} FROM entries",
                                                                     vorlix::store::ENTRY_COLUMNS));
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      for (int i = 0; i < 13; ++i) (void)stmt->optional_text(i);
    }
  });
  return stepped ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// Runs in a fresh process so that the memory figure is the load's alone.
int load(const std::string& path, int count) {
  auto store = vorlix::store::open_store(path);
  if (!store) {
    fmt::print(stderr, "open_store: {}\n", store.error().text());
    return 1;
  }
  const double scan_ms = raw_scan_ms(**store);
  const long before = peak_rss_kib();
  const auto start = Clock::now();
  auto entries = load_entries(**store);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long after = peak_rss_kib();
  if (!entries || static_cast<int>(entries->size()) != count) {
    fmt::print(stderr, "load_entries failed or returned a wrong count\n");
    return 1;
  }
  // Building the same list from memory: what holding the result costs on this machine.
  const auto copy_start = Clock::now();
  const std::vector<Entry> copy = *entries;
  const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count();

  const double extra_mib = (after - before) / 1024.0;
  fmt::print("load_entries: {} rows in {:.1f} ms = {:.0f} entries/s\n", count, ms, count / (ms / 1000.0));
  fmt::print("  same run: raw scan of the rows {:.1f} ms ({:.2f}x), copy of the loaded list {:.1f} ms ({:.2f}x)\n",
             scan_ms, ms / scan_ms, copy_ms, ms / copy_ms);
  fmt::print("load_entries: peak memory +{:.1f} MiB; the list itself holds {:.1f} MiB\n", extra_mib,
             held_mib(*entries));
  return copy.size() == entries->size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--load") return load(argv[2], std::atoi(argv[3]));
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-store-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  const std::string path = folder + "/sync-bench.db";
  if (int rc = populate(path, count); rc != 0) return rc;
  const std::string count_text = std::to_string(count);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--load", path.c_str(), count_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (argc <= 2) std::filesystem::remove_all(folder);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
