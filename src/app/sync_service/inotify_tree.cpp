/*
 * Keeps a map from inotify watch descriptors to folder paths for a set of root trees, and turns
 * raw inotify records into changed paths. add_root walks a tree and adds one watch per folder;
 * handle_records parses records, drops watches the kernel removed, forgets moved-out subtrees and
 * walks new or moved-in folders; read_pending drains the non-blocking descriptor into
 * handle_records. walk, walk_path and forget_subtree run with mu_ already held.
 */
#include "app/sync_service/inotify_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vorlix/errors.h"

namespace vorlix::app {

namespace {

// IN_EXCL_UNLINK stops events from children once they are unlinked; IN_ONLYDIR makes a watch fail
// on anything that is no longer a folder.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Out of watches or memory: the tree cannot be watched whole.
bool is_exhaustion(int err) { return err == ENOSPC || err == ENOMEM; }

// A folder found but not yet opened; sharing the parent's descriptor keeps it valid for openat
// until the last sibling is popped.
struct Pending {
  std::shared_ptr<store::UniqueFd> parent;  // kept open while its children wait
  std::string name;
  std::string path;
};

// Names of the entries of `dir` that are folders (or of unknown type; their
// opening with O_DIRECTORY|O_NOFOLLOW decides). A link is never listed as one.
std::vector<std::string> subfolder_names(int dir) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed and the caller's `dir` stays open.
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    close(copy);
    return names;
  }
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // DT_UNKNOWN comes from file systems that do not fill in the type; such entries are queued and
    // dropped later if openat with O_DIRECTORY fails.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

}  // namespace

std::expected<std::unique_ptr<InotifyTree>, std::string> InotifyTree::create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return std::unique_ptr<InotifyTree>(new InotifyTree(store::UniqueFd(fd)));
}

std::expected<void, std::string> InotifyTree::add_root(const std::string& root) {
  std::lock_guard lock(mu_);
  std::vector<int> added;
  auto walked = walk_path(root, added);
  // Only descriptors this walk added are rolled back; a folder already watched through an earlier
  // root keeps its watch.
  if (!walked) {
    for (int wd : added) {
      inotify_rm_watch(fd_.get(), wd);
      paths_.erase(wd);
    }
    return walked;
  }
  if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
  return {};
}

std::expected<void, std::string> InotifyTree::walk_path(const std::string& path, std::vector<int>& added) {
  int fd = open(path.c_str(), kDirOpenFlags);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return walk(path, store::UniqueFd(fd), added);
}

std::expected<void, std::string> InotifyTree::walk(const std::string& path, store::UniqueFd dir,
                                                   std::vector<int>& added) {
  // Depth-first with an explicit stack: a pending folder keeps only its
  // parent open, so open descriptors stay bounded by the tree's depth.
  std::vector<Pending> stack;
  auto top = std::make_shared<store::UniqueFd>(std::move(dir));
  bool first = true;
  std::string current = path;
  while (true) {
    int wd = inotify_add_watch(fd_.get(), current.c_str(), kWatchMask);
    if (wd < 0) {
      int err = errno;
      if (first || is_exhaustion(err)) return std::unexpected(os_error_text(err));
    } else {
      // inotify returns the existing descriptor for a folder already watched, so only new ones go
      // into `added`; the stored path is replaced, so a renamed folder is then found under its new
      // name.
      if (paths_.find(wd) == paths_.end()) added.push_back(wd);
      paths_[wd] = current;
      for (auto& name : subfolder_names(top->get())) {
        std::string child = current + "/" + name;
        stack.push_back(Pending{top, std::move(name), std::move(child)});
      }
    }
    first = false;
    // The next folder that opens as a real folder (not a link, still there).
    top.reset();
    while (!stack.empty() && !top) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      // Opened from the parent with O_NOFOLLOW, so a name that became a link or a file since the
      // listing fails here and is skipped.
      int fd = openat(next.parent->get(), next.name.c_str(), kDirOpenFlags);
      if (fd < 0) continue;
      top = std::make_shared<store::UniqueFd>(fd);
      current = std::move(next.path);
    }
    if (!top) return {};
  }
}

void InotifyTree::forget_subtree(const std::string& path) {
  std::string prefix = path + "/";
  for (auto it = paths_.begin(); it != paths_.end();) {
    // The trailing slash in the prefix keeps "/a/bc" from matching "/a/b".
    if (it->second == path || it->second.starts_with(prefix)) {
      inotify_rm_watch(fd_.get(), it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

TreeChanges InotifyTree::handle_records(std::span<const std::byte> records) {
  std::lock_guard lock(mu_);
  TreeChanges changes;
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= records.size()) {
    inotify_event ev;
    std::memcpy(&ev, records.data() + offset, sizeof ev);
    std::size_t name_at = offset + sizeof(inotify_event);
    offset = name_at + ev.len;
    if (offset > records.size()) break;  // a torn record: never from the kernel
    // An overflow record belongs to no watch: every root is reported and walked again, which adds
    // missing watches and keeps existing descriptors.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& root : roots_) {
        changes.paths.push_back(root);
        std::vector<int> added;
        if (auto walked = walk_path(root, added); !walked) changes.errors.push_back(walked.error());
      }
      continue;
    }
    auto it = paths_.find(ev.wd);
    if (it == paths_.end()) continue;
    // IN_IGNORED means the kernel removed the watch, as when the folder was deleted, so its entry
    // goes too.
    if (ev.mask & IN_IGNORED) {
      paths_.erase(it);
      continue;
    }
    std::string path = it->second;
    if (ev.len > 0) {
      const char* name = reinterpret_cast<const char*>(records.data() + name_at);
      path += "/";
      path.append(name, strnlen(name, ev.len));
    }
    // A folder moved out loses the watches of its whole subtree under the old path; if it lands
    // inside a watched tree, the matching IN_MOVED_TO walks it again under the new one.
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) forget_subtree(path);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      std::vector<int> added;
      if (auto walked = walk_path(path, added); !walked) changes.errors.push_back(walked.error());
    }
    changes.paths.push_back(std::move(path));
  }
  return changes;
}

TreeChanges InotifyTree::read_pending() {
  TreeChanges all;
  // Aligned for inotify_event; a read returns whole records, so each batch handed on ends on a
  // record boundary.
  alignas(inotify_event) std::array<std::byte, 64 * 1024> buffer;
  while (true) {
    ssize_t n = read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking: once drained, read fails with EAGAIN and the loop ends.
    if (n <= 0) break;
    TreeChanges some = handle_records(std::span(buffer.data(), static_cast<std::size_t>(n)));
    std::move(some.paths.begin(), some.paths.end(), std::back_inserter(all.paths));
    std::move(some.errors.begin(), some.errors.end(), std::back_inserter(all.errors));
  }
  return all;
}

std::size_t InotifyTree::watch_count() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

}  // namespace vorlix::app
