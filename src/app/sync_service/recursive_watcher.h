// The debounced recursive folder watcher the watcher thread builds: inotify
// watches over whole trees (InotifyTree), one reader thread and one
// debouncing thread that hands over, in one batch, the paths that stayed quiet
// for the quiet time, testing every tick (and sleeping while nothing waits).
//
// FolderWatcher is the seam the watcher thread uses, so tests can give it a
// watcher that refuses folders.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vorlix::app {

struct WatchEvent {
  std::vector<std::string> paths;
};

// One delivery: events, or the texts of errors met while watching.
using WatchBatch = std::variant<std::vector<WatchEvent>, std::vector<std::string>>;
// Called on the watcher's own delivery thread, one batch at a time.
using WatchHandler = std::function<void(const WatchBatch&)>;

struct WatcherSettings {
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds tick{500};
};

// A running watcher. Destroying it stops its threads; nothing is delivered
// after the destructor returns (a delivery under way finishes first, so the
// handler must not destroy its own watcher).
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Watches `folder` and everything below it; an error is the reason as text.
  [[nodiscard]] virtual std::expected<void, std::string> watch(const std::string& folder) = 0;
};

using WatcherFactory =
    std::function<std::expected<std::unique_ptr<FolderWatcher>, std::string>(const WatcherSettings&, WatchHandler)>;

// The inotify watcher; fails with the system error's text when inotify or
// its threads cannot be set up.
[[nodiscard]] std::expected<std::unique_ptr<FolderWatcher>, std::string> create_recursive_watcher(
    const WatcherSettings& settings, WatchHandler handler);

}  // namespace vorlix::app
