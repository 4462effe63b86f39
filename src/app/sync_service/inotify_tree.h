// Recursive inotify watches over a few folder trees, without threads.
//
// Each folder of a tree has its own watch; folders created or moved in later
// get theirs as their events are handled. The walk opens every folder with
// openat(O_NOFOLLOW) from its parent and adds the watch with
// IN_DONT_FOLLOW|IN_ONLYDIR, so it never crosses a symbolic link (a link to /
// or a loop stays a single entry). A queue overflow reports every root as
// changed and walks the trees again for the watches it may have missed.
//
// Thread-safety: add_root() and handle_records()/read_pending() may run on
// different threads (one internal mutex).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vorlix/store/mirror.h"

namespace vorlix::app {

// What a batch of records means to the caller: changed paths (absolute, in
// record order, repeats kept) and the texts of walks that failed meanwhile.
struct TreeChanges {
  std::vector<std::string> paths;
  std::vector<std::string> errors;
};

class InotifyTree {
 public:
  // A new non-blocking inotify descriptor, or the system error's text.
  [[nodiscard]] static std::expected<std::unique_ptr<InotifyTree>, std::string> create();

  // The descriptor to poll for readability.
  int fd() const { return fd_.get(); }

  // Watches `root` and every folder below it. Fails with the system error's
  // text, removing the watches it added, when the root itself cannot be watched
  // (missing, not a folder, a link) or the system runs out of watches
  // (ENOSPC at max_user_watches). Sub-folders that vanish or cannot be opened
  // meanwhile are skipped.
  [[nodiscard]] std::expected<void, std::string> add_root(const std::string& root);

  // Reads and handles every record waiting on the descriptor.
  TreeChanges read_pending();

  // Handles raw inotify records as read from the descriptor.
  TreeChanges handle_records(std::span<const std::byte> records);

  // Number of folders currently watched.
  std::size_t watch_count() const;

 private:
  explicit InotifyTree(store::UniqueFd fd) : fd_(std::move(fd)) {}
  // Adds watches on `path` (open as `dir`) and the folders below it; the new
  // watch descriptors are appended to `added`. Only the first watch's failure
  // and resource exhaustion are errors. Caller holds mu_.
  [[nodiscard]] std::expected<void, std::string> walk(const std::string& path, store::UniqueFd dir,
                                                      std::vector<int>& added);
  [[nodiscard]] std::expected<void, std::string> walk_path(const std::string& path, std::vector<int>& added);
  void forget_subtree(const std::string& path);  // caller holds mu_

  store::UniqueFd fd_;
  mutable std::mutex mu_;
  std::map<int, std::string> paths_;  // watch descriptor -> folder path
  std::vector<std::string> roots_;
};

}  // namespace vorlix::app
