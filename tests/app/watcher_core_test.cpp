// The inotify tree and the debounced watcher, on real folders.
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/sync_service/inotify_tree.h"
#include "app/sync_service/recursive_watcher.h"
#include "support/temp_dir.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using test::TempDir;

// Truncates the file and writes `text`, so each call produces inotify records for the path.
void write_file(const std::string& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every record waiting is read and thrown away, as if the queue had
// overflowed before the tree could see them.
void discard_pending(const InotifyTree& tree) {
  // The buffer is aligned for inotify_event. The loop ends only when read returns no bytes or
  // fails, so once the queue is empty the read must not block.
  alignas(inotify_event) std::array<std::byte, 4096> buffer;
  while (read(tree.fd(), buffer.data(), buffer.size()) > 0) {
  }
}

std::unique_ptr<InotifyTree> tree_on(const std::string& root) {
  auto tree = InotifyTree::create();
  EXPECT_TRUE(tree.has_value());
  auto added = (*tree)->add_root(root);
  EXPECT_TRUE(added.has_value()) << added.error();
  return std::move(*tree);
}

TEST(InotifyTreeTest, WatchesNestedFoldersAndFoldersMadeLater) {
  TempDir dir;
  fs::create_directories(dir / "old/inner");
  auto tree = tree_on(dir.path());
  // Three watches: the root, "old" and "old/inner".
  EXPECT_EQ(tree->watch_count(), 3u);

  write_file(dir / "old/inner/f.txt");
  EXPECT_THAT(tree->read_pending().paths, Contains((dir / "old/inner/f.txt").string()));

  // b and c exist before "a" gets its watch, so the events for them never arrive. Only the walk
  // started by the creation record of "a" can find them.
  fs::create_directories(dir / "a/b/c");  // the walk of "a" finds b and c
  // This read handles the creation record, which adds the watches for the new folders.
  tree->read_pending();
  write_file(dir / "a/b/c/new.txt");
  EXPECT_THAT(tree->read_pending().paths, Contains((dir / "a/b/c/new.txt").string()));
}

TEST(InotifyTreeTest, FolderMovedInsideKeepsItsWatchesUnderTheNewName) {
  TempDir dir;
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "outside");
  auto tree = tree_on(dir / "a");
  // A rename inside the root keeps the existing watch, and the tree must record its new path for
  // the next record to be reported under "renamed".
  fs::rename(dir / "a/sub", dir / "a/renamed");
  tree->read_pending();
  write_file(dir / "a/renamed/f");
  EXPECT_THAT(tree->read_pending().paths, Contains((dir / "a/renamed/f").string()));

  fs::rename(dir / "a/renamed", dir / "outside/gone");  // moved out: no longer watched
  tree->read_pending();
  write_file(dir / "outside/gone/f2");
  EXPECT_THAT(tree->read_pending().paths, IsEmpty());
  // Only the root "a" is still watched; the watch of the folder moved away was dropped.
  EXPECT_EQ(tree->watch_count(), 1u);
}

TEST(InotifyTreeTest, NeverCrossesALink) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "root");
  fs::create_directory_symlink(outside.path(), dir / "root/to-outside");
  fs::create_directory_symlink("/", dir / "root/to-slash");
  fs::create_directory_symlink(dir / "root", dir / "root/loop");
  auto tree = tree_on(dir / "root");
  // One watch means none of the three links was followed: not the one outside, not the one to "/",
  // and not the loop back to the root.
  EXPECT_EQ(tree->watch_count(), 1u);

  write_file(outside / "f");
  EXPECT_THAT(tree->read_pending().paths, IsEmpty());

  // A root that is itself a link is refused.
  auto other = InotifyTree::create();
  ASSERT_TRUE(other.has_value());
  auto refused = (*other)->add_root(dir / "root/to-outside");
  ASSERT_FALSE(refused.has_value());
  // Errors read as the system message followed by the errno in parentheses; 20 is ENOTDIR.
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  auto missing = (*other)->add_root(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Neither refused root left a watch behind.
  EXPECT_EQ((*other)->watch_count(), 0u);
}

TEST(InotifyTreeTest, OverflowReportsTheRootAndWalksAgainForMissedFolders) {
  TempDir dir;
  auto tree = tree_on(dir.path());
  fs::create_directories(dir / "late/deep");
  discard_pending(*tree);  // the creation of "late" was lost
  EXPECT_EQ(tree->watch_count(), 1u);

  // A synthetic overflow record with wd -1 is passed straight to handle_records, without going
  // through the descriptor.
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  std::array<std::byte, sizeof overflow> record;
  std::memcpy(record.data(), &overflow, sizeof overflow);
  TreeChanges changes = tree->handle_records(record);
  // The overflow is reported as a change of the whole root. The new walk adds "late" and
  // "late/deep", giving three watches.
  EXPECT_THAT(changes.paths, ElementsAre(dir.path().string()));
  EXPECT_THAT(changes.errors, IsEmpty());
  EXPECT_EQ(tree->watch_count(), 3u);

  write_file(dir / "late/deep/f");
  EXPECT_THAT(tree->read_pending().paths, Contains((dir / "late/deep/f").string()));
}

// Collects delivered batches with the time each arrived.
class Recorder {
 public:
  WatchHandler handler() {
    // Only batches holding events are recorded; any other kind of batch still wakes waiters but
    // adds no time.
    return [this](const WatchBatch& batch) {
      std::lock_guard lock(mu_);
      if (auto* events = std::get_if<std::vector<WatchEvent>>(&batch)) {
        for (const auto& e : *events)
          for (const auto& p : e.paths) paths_.push_back(p);
        times_.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
    };
  }
  bool wait_for_batches(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wake-ups and returns false when the timeout passes
    // first.
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(RecursiveWatcherTest, DeliversOneBatchAboutTwoSecondsAfterTheLastWrite) {
  TempDir dir;
  Recorder recorder;
  auto watcher = create_recursive_watcher(WatcherSettings{}, recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.path()).has_value());

  // Four writes 300 ms apart each land inside the quiet period, which starts again after each one,
  // so a single batch is expected.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    write_file(dir / "f.txt", std::string(i + 1, 'x'));
  }
  auto last_write = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder.wait_for_batches(1, 5s));
  auto delay = recorder.times().front() - last_write;
  // The window of 1900 to 3000 ms around two seconds allows for scheduling jitter.
  EXPECT_GE(delay, 1900ms);
  EXPECT_LE(delay, 3000ms);
  EXPECT_THAT(recorder.paths(), Contains((dir / "f.txt").string()));
  // The extra second shows that no second batch follows.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recorder.times().size(), 1u);
}

TEST(RecursiveWatcherTest, DeliversNothingOnceDropped) {
  TempDir dir;
  Recorder recorder;
  // Two short durations replace the defaults, so the first batch arrives well within the 2-second
  // wait.
  auto watcher = create_recursive_watcher(WatcherSettings{50ms, 10ms}, recorder.handler());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->watch(dir.path()).has_value());
  write_file(dir / "f.txt");
  ASSERT_TRUE(recorder.wait_for_batches(1, 2s));

  write_file(dir / "g.txt");
  // The watcher is destroyed right after g.txt is written. The 200 ms wait is far past the 50 ms
  // setting, so a batch delivered after the drop would show up.
  watcher->reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(recorder.paths(), Not(Contains((dir / "g.txt").string())));
}

}  // namespace
}  // namespace vorlix::app
