// Local scan and planning on a large unchanged tree, and hashing of new files,
// each measured against a system tool over the same bytes in the same run.
//
//   sync_scan_plan_bench [work-dir]
//
// Prints wall times (best of 5), their ratios, and the peak resident memory of
// the process while it scans and plans (the high-water mark is reset first).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "measure.h"
#include "vorlix/sync/reconciler.h"
#include "vorlix/sync/scan.h"

namespace fs = std::filesystem;
using vorlix::sync::BaseView;
using vorlix::sync::RemoteView;
using namespace vorlix::bench;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kHashFiles = 16;
constexpr std::size_t kHashFileSize = 64u << 20;  // 16 x 64 MiB = 1 GiB

std::unique_ptr<vorlix::sync::SyncEngine> make_engine(const fs::path& root, const fs::path& db) {
  auto store = vorlix::store::open_store(db.string());
  auto mirror = vorlix::store::Mirror::open(root.string());
  if (!store || !mirror) {
    std::fprintf(stderr, "cannot open the store or the folder\n");
    std::exit(1);
  }
  auto http = std::make_shared<vorlix::api::HttpClient>(vorlix::api::ClientSettings{});
  return std::unique_ptr<vorlix::sync::SyncEngine>(new vorlix::sync::SyncEngine{
      .client = vorlix::api::ApiClient(http, "http://127.0.0.1:9", nullptr),
      .root = root.string(),
      .mirror = *mirror,
      .store = *store,
  });
}

// 1,000 folders of 100 small files; every file tracked with its size and time.
void make_tree(const fs::path& root, BaseView& base, RemoteView& remote) {
  fs::create_directories(root);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = fmt::format("folder-{:04}", d);
    fs::create_directory(root / dir);
    const std::string dir_id = fmt::format("d{:04}", d);
    base[dir] = {std::nullopt, std::nullopt, dir_id, dir, "t", std::nullopt, std::nullopt, true};
    remote[dir_id] = {std::nullopt, true, dir, dir, std::nullopt, "t", std::nullopt, false};
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = fmt::format("file-{:03}.txt", f);
      const std::string rel = dir + "/" + name;
      const std::string content = fmt::format("content of {}\n", rel);
      const int fd = ::open((root / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::exit(1);
      ::close(fd);
      struct stat st{};
      ::stat((root / rel).c_str(), &st);
      // The stat time is joined into one nanosecond count; for example, 1 s and 5 ns gives
      // 1,000,000,005. Recording it after the write makes base match what the scan will see.
      const std::int64_t mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
      const std::string id = fmt::format("f{:04}{:03}", d, f);
      const std::string hash = "h" + id;
      base[rel] = {mtime, static_cast<std::int64_t>(content.size()), id, rel, "t", hash, hash, false};
      remote[id] = {content.size(), false, rel, name, dir_id, "t", hash, false};
    }
  }
}

void make_hash_files(const fs::path& root) {
  fs::create_directories(root);
  std::string block(1 << 20, '\0');
  // Fills one 1 MiB block with a byte pattern that changes along the block. Each file is written
  // from this block 64 times.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int n = 0; n < kHashFiles; ++n) {
    std::ofstream out(root / fmt::format("new-{:02}.bin", n), std::ios::binary);
    for (std::size_t written = 0; written < kHashFileSize; written += block.size()) {
      // The first byte of each block is set to the file's index, so no two of the 16 files have
      // the same bytes.
      block[0] = static_cast<char>(n);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the work folder is a fixed name under the system temporary folder, so runs
  // that share that folder reuse it and delete each other's files.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vorlix-sync-bench";
  // Clears anything left from an earlier run, so the tree holds only the files that make_tree
  // records in base.
  fs::remove_all(work);
  const fs::path tree = work / "tree";
  const fs::path hashed = work / "hashed";

  BaseView base;
  RemoteView remote;
  make_tree(tree, base, remote);
  auto engine = make_engine(tree, work / "tree.db");

  // Prints each entry's size and time, as the scan reads them, and throws the output away, so only
  // the metadata walk is timed.
  const std::string find_cmd = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", tree.string());
  run_shell("sync");    // no write-back of the new tree during the measures
  run_shell(find_cmd);  // warm the metadata cache for both sides
  const double find_s = best_of(5, [&] { run_shell(find_cmd); });
  vorlix::sync::LocalView local;
  const double scan_s = best_of(5, [&] {
    auto view = vorlix::sync::scan_local_tree(*engine, base);
    // The scan must return one entry for each tracked path. Either a failure or a different count
    // stops the run, so a broken scan cannot give a fast time.
    if (!view || view->size() != base.size()) {
      std::fprintf(stderr, "scan failed: %s\n", view ? "unexpected size" : view.error().text().c_str());
      std::exit(1);
    }
    // Keeps the last scan's view, so that the reconcile runs below plan from a real local view.
    local = std::move(*view);
  });
  std::size_t actions = 0;
  // All three views agree, so any actions counted here are the planner's own output on an
  // unchanged tree.
  const double plan_s = best_of(5, [&] { actions = vorlix::sync::reconcile(base, local, remote).size(); });

  // Empties the measured view before the high-water mark is reset, so that the peak below is
  // mostly the views built inside the block.
  local.clear();
  reset_peak_rss();
  const std::uint64_t rss_before = status_kib("VmRSS:");
  {
    auto view = vorlix::sync::scan_local_tree(*engine, base);
    auto plan = vorlix::sync::reconcile(base, *view, remote);
    actions = plan.size();
  }
  const std::uint64_t peak = status_kib("VmHWM:");

  make_hash_files(hashed);
  auto hash_engine = make_engine(hashed, work / "hashed.db");
  const std::string openssl_cmd = fmt::format("openssl dgst -sha256 '{}'/*.bin > /dev/null", hashed.string());
  run_shell(openssl_cmd);  // both read from the page cache
  const double openssl_s = best_of(5, [&] { run_shell(openssl_cmd); });
  const double hash_s = best_of(5, [&] {
    // With an empty base no file is tracked, so every file is new and the scan must hash all 1 GiB
    // of it.
    auto view = vorlix::sync::scan_local_tree(*hash_engine, {});
    if (!view || view->size() != kHashFiles) std::exit(1);
  });

  std::printf("tree: %d folders, %d files, all tracked and unchanged\n", kFolders, kFolders * kFilesPerFolder);
  std::printf("scan_local_tree   %8.1f ms   find -printf %8.1f ms   ratio %.2f (target <= 1.5)\n", scan_s * 1e3,
              find_s * 1e3, scan_s / find_s);
  std::printf("reconcile         %8.1f ms   (%zu actions; goal < 40 ms)\n", plan_s * 1e3, actions);
  std::printf("scan + plan peak  %8.1f MiB resident, whole process with the three views (%.1f MiB before; "
              "target < 150 MiB)\n",
              peak / 1024.0, rss_before / 1024.0);
  // 16 × 67,108,864 bytes ÷ 1,073,741,824 = 1 GiB.
  const double gib = kHashFiles * static_cast<double>(kHashFileSize) / (1u << 30);
  std::printf("hash %.0f GiB       %8.1f ms   openssl dgst %8.1f ms   throughput ratio %.2f (target >= 0.9)\n", gib,
              hash_s * 1e3, openssl_s * 1e3, openssl_s / hash_s);
  // Deletes the whole work folder, including a folder given as the argument.
  fs::remove_all(work);
  return 0;
}
