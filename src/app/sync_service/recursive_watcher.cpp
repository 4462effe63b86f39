/*
 * Watches folders through inotify on two threads. The reader polls the inotify descriptor and an
 * eventfd, drains changes from InotifyTree and hands them to the Debouncer, whose own thread
 * delivers paths once they have been quiet long enough. Destroying the watcher writes the eventfd
 * and joins the reader; member destruction then stops and joins the debouncing thread before tree_
 * is freed.
 */
#include "app/sync_service/recursive_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/sync_service/inotify_tree.h"
#include "vorlix/errors.h"

namespace vorlix::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Holds changed paths until they have been quiet for the quiet time and
// delivers them together; errors go out at the next tick.
class Debouncer {
 public:
  Debouncer(const WatcherSettings& settings, WatchHandler handler)
      : settings_(settings), handler_(std::move(handler)), thread_([this] { run(); }) {}

  ~Debouncer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void add(TreeChanges changes) {
    if (changes.paths.empty() && changes.errors.empty()) return;
    auto now = SteadyClock::now();
    {
      std::lock_guard lock(mu_);
      // Keyed by path, so repeats merge and each one refreshes the time: a file written every
      // second with a 2000 ms quiet time is held until the writes stop.
      for (auto& path : changes.paths) last_seen_[std::move(path)] = now;
      for (auto& error : changes.errors) errors_.push_back(std::move(error));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (last_seen_.empty() && errors_.empty()) {
        cv_.wait(lock, [&] { return stop_ || !last_seen_.empty() || !errors_.empty(); });
        continue;
      }
      // Returns true only once stop_ is set; notifications from add() do not cut a tick short.
      if (cv_.wait_for(lock, settings_.tick, [&] { return stop_; })) break;
      auto now = SteadyClock::now();
      std::vector<WatchEvent> events;
      for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        // With quiet 2000 ms and tick 500 ms, a path goes out at the first tick 2000 ms or more
        // after it was last seen, so up to one tick late, each path as its own WatchEvent.
        if (now - it->second >= settings_.quiet) {
          events.push_back(WatchEvent{{it->first}});
          it = last_seen_.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<std::string> errors = std::exchange(errors_, {});
      // The handler runs unlocked so the reader can keep adding; only this thread calls it, so
      // batches never overlap.
      lock.unlock();
      if (!errors.empty()) handler_(WatchBatch(std::move(errors)));
      if (!events.empty()) handler_(WatchBatch(std::move(events)));
      lock.lock();
    }
  }

  WatcherSettings settings_;
  WatchHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, SteadyClock::time_point> last_seen_;
  std::vector<std::string> errors_;
  std::thread thread_;  // last: starts once everything above exists
};

class RecursiveWatcher final : public FolderWatcher {
 public:
  RecursiveWatcher(std::unique_ptr<InotifyTree> tree, store::UniqueFd stop_fd, const WatcherSettings& settings,
                   WatchHandler handler)
      : tree_(std::move(tree)),
        stop_fd_(std::move(stop_fd)),
        debouncer_(settings, std::move(handler)),
        reader_([this] { read_loop(); }) {}

  ~RecursiveWatcher() override {
    std::uint64_t one = 1;
    (void)!write(stop_fd_.get(), &one, sizeof one);
    reader_.join();
  }

  std::expected<void, std::string> watch(const std::string& folder) override { return tree_->add_root(folder); }

 private:
  void read_loop() {
    pollfd fds[2] = {{tree_->fd(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A stop request wins over pending records; any poll failure other than EINTR also ends the
      // reader.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) debouncer_.add(tree_->read_pending());
    }
  }

  std::unique_ptr<InotifyTree> tree_;
  store::UniqueFd stop_fd_;
  Debouncer debouncer_;
  std::thread reader_;  // last: starts once everything above exists
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> create_recursive_watcher(const WatcherSettings& settings,
                                                                                     WatchHandler handler) {
  auto tree = InotifyTree::create();
  if (!tree) return std::unexpected(tree.error());
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return std::unexpected(os_error_text(errno));
  // std::thread reports a thread that cannot start as std::system_error; members already built are
  // destroyed on the way out, joining the debouncing thread if it had started.
  try {
    return std::make_unique<RecursiveWatcher>(std::move(*tree), store::UniqueFd(stop_fd), settings,
                                              std::move(handler));
  } catch (const std::system_error& e) {  // a thread that cannot start
    return std::unexpected(os_error_text(e.code().value()));
  }
}

}  // namespace vorlix::app
