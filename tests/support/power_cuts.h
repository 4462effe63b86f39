// File calls that are really made and that keep, beside the real tree, what a
// power cut right now would leave of it, as a fault-injecting file system
// drops whatever was never synced: a folder's entries as of its last fsync
// (none for a folder never flushed), a file's bytes as of its own (nothing
// for a file never flushed). What the tree under the root held when the
// object was made is on disk. Files are told apart by inode: one file system.
// A hook runs before and after each call, so a test can hold what a cut would
// leave against what its program has recorded meanwhile. Not thread-safe.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/durable_file.h"

namespace vorlix::test {

class PowerCuts : public FileCalls {
 public:
  explicit PowerCuts(std::filesystem::path root) : root_(std::move(root)) {
    struct stat st {};
    ::lstat(root_.c_str(), &st);
    root_ino_ = st.st_ino;
    record_tree(root_);
  }

  // Runs with the call's name ("fsync", "renameat", ...) and `done` false
  // before it, true after it.
  std::function<void(std::string_view call, bool done)> hook;
  // Answers EINVAL to a rename without replacement, as some network and FUSE mounts do.
  bool refuse_noreplace = false;

  // The file or folder at `rel` (names joined by '/', empty for the root)
  // after a cut now, or nullopt when a cut loses its name or one on the way.
  std::optional<ino_t> kept(std::string_view rel) const {
    ino_t at = root_ino_;
    for (const auto& name : std::filesystem::path(rel)) {
      if (name.empty() || name == ".") continue;
      const auto folder = entries_.find(at);
      if (folder == entries_.end()) return std::nullopt;
      const auto entry = folder->second.find(name.string());
      if (entry == folder->second.end()) return std::nullopt;
      at = entry->second;
    }
    return at;
  }
  // The bytes a cut now leaves in the file at `rel`; nullopt when its name is lost.
  std::optional<std::string> kept_bytes(std::string_view rel) const {
    const auto ino = kept(rel);
    if (!ino) return std::nullopt;
    const auto flushed = bytes_.find(*ino);
    return flushed != bytes_.end() ? flushed->second : "";
  }

  // The names a cut now leaves in the folder at `rel`.
  std::vector<std::string> kept_names(std::string_view rel) const {
    std::vector<std::string> names;
    const auto ino = kept(rel);
    const auto folder = ino ? entries_.find(*ino) : entries_.end();
    if (folder != entries_.end()) {
      for (const auto& entry : folder->second) names.push_back(entry.first);
    }
    return names;
  }
  // How many times the folder at `path` (as it stands now) was flushed.
  int flushes_of(const std::filesystem::path& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    const auto count = flushes_.find(st.st_ino);
    return count != flushes_.end() ? count->second : 0;
  }

  int fsync(int fd) override {
    return call("fsync", [&] {
      const int done = ::fsync(fd);
      struct stat st {};
      if (done != 0 || ::fstat(fd, &st) != 0) return done;
      if (S_ISDIR(st.st_mode)) {
        entries_[st.st_ino] = entries_of(fd);
        ++flushes_[st.st_ino];
      } else {
        bytes_[st.st_ino] = read_all("/proc/self/fd/" + std::to_string(fd)).value_or("");
      }
      return done;
    });
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    return call("renameat", [&] {
      if (refuse_noreplace && (flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
      }
      return FileCalls::renameat(from_dir, from, to_dir, to, flags);
    });
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to) override {
    return call("linkat", [&] { return FileCalls::linkat(from_dir, from, to_dir, to); });
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return call("unlinkat", [&] { return FileCalls::unlinkat(dir, name, flags); });
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return call("mkdirat", [&] { return FileCalls::mkdirat(dir, name, mode); });
  }

 private:
  template <typename F>
  int call(std::string_view name, F&& perform) {
    if (hook) hook(name, false);
    const int result = perform();
    const int saved = errno;
    if (hook) hook(name, true);
    errno = saved;
    return result;
  }

  static std::optional<std::string> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names of an open folder and the inode each names.
  static std::map<std::string, ino_t> entries_of(int dir) {
    std::map<std::string, ino_t> entries;
    DIR* listing = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing == nullptr) return entries;
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name != "." && name != ".." && ::fstatat(dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entries[name] = st.st_ino;
      }
    }
    ::closedir(listing);
    return entries;
  }

  void record_tree(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const auto entries = entries_of(fd);
    ::close(fd);
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    entries_[st.st_ino] = entries;
    for (const auto& [name, ino] : entries) {
      const auto path = folder / name;
      struct stat child {};
      ::lstat(path.c_str(), &child);
      if (S_ISDIR(child.st_mode)) {
        record_tree(path);
      } else if (S_ISREG(child.st_mode)) {
        bytes_[ino] = read_all(path).value_or("");
      }
    }
  }

  std::filesystem::path root_;
  ino_t root_ino_ = 0;
  std::map<ino_t, std::map<std::string, ino_t>> entries_;  // each folder's entries as of its last fsync
  std::map<ino_t, std::string> bytes_;                      // each file's bytes as of its last fsync
  std::map<ino_t, int> flushes_;                            // fsync calls, by folder
};

}  // namespace vorlix::test
