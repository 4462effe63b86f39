#include "vorlix/store/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <span>

#include "vorlix/durable_file.h"
#include "vorlix/errors.h"
#include "vorlix/time.h"
#include "vorlix/unicode.h"

namespace vorlix::store {

namespace {

constexpr std::size_t kOwnerReadLimit = 1024;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kVorlixDir = ".vorlix";
constexpr const char* kOwnerPath = ".vorlix/owner";

// A name for the system; one holding a NUL byte is EINVAL, as the system
// would answer for a path it cannot represent.
FileResult<const char*> c_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::unexpected(FileError::os(EINVAL));
  return name.c_str();
}

FileType type_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::Regular;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFBLK: return FileType::BlockDevice;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    default: return FileType::Unknown;
  }
}

Metadata to_metadata(const struct stat& st) {
  return Metadata{type_of(st.st_mode),
                  static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                  static_cast<std::uint32_t>(st.st_mode & 07777)};
}

// The parts of a path between '/', without empty parts and ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Opens `name` in `dir` without following a link and without blocking on a
// FIFO or device, and keeps it only when it is a regular file.
FileResult<UniqueFd> open_regular_at(int dir, const std::string& name, int flags, mode_t mode,
                                     FileCalls& calls = system_file_calls()) {
  auto cname = c_name(name);
  if (!cname) return std::unexpected(cname.error());
  UniqueFd fd(calls.openat(dir, *cname, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd.valid()) return std::unexpected(FileError::os(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::other(std::string(kRegularFileRequiredText)));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(FileError::os(errno));
  return fd;
}

FileResult<void> unlink_at(int dir, const std::string& name, int flags, FileCalls& calls) {
  auto cname = c_name(name);
  if (!cname) return std::unexpected(cname.error());
  if (calls.unlinkat(dir, *cname, flags) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

// Makes the folder `name` in `dir` and flushes `dir`, so that what is later
// placed in the new folder and flushed there cannot lose its way up in a
// crash. EEXIST: an entry stands there already, nothing flushed.
FileResult<void> make_folder(int dir, const char* name, FileCalls& calls) {
  if (calls.mkdirat(dir, name, 0777) != 0 || calls.fsync(dir) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

// The marker in `dir` must hold exactly `owner`. Only its first 1024 bytes are read.
FileResult<void> check_owner_marker(int dir, std::string_view owner) {
  auto fd = Mirror::open_file_at(dir, "owner");
  if (!fd) return std::unexpected(fd.error());
  std::string bytes(kOwnerReadLimit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::os(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (!is_valid_utf8(bytes)) return std::unexpected(FileError::invalid_utf8());
  if (bytes != owner) return std::unexpected(FileError::other(std::string(kForeignOwnerText)));
  return {};
}

// Opens the folder reached through `names` from `dir` one name at a time, each
// without following a link; with `create`, missing folders are made (mode
// 0777 before umask) through `calls`.
FileResult<UniqueFd> walk_names(int dir, std::span<const std::string> names, bool create, FileCalls& calls) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(FileError::os(errno));
  for (const std::string& name : names) {
    auto cname = c_name(name);
    if (!cname) return std::unexpected(cname.error());
    if (create) {
      if (auto made = make_folder(current.get(), *cname, calls); !made && !made.error().is_already_exists()) {
        return std::unexpected(made.error());
      }
    }
    UniqueFd next(::openat(current.get(), *cname, kOpenDirFlags));
    if (!next.valid()) return std::unexpected(FileError::os(errno));
    current = std::move(next);
  }
  return current;
}

// Cleared for good the first time the system answers that it has no openat2
// (an older kernel, a sandbox that filters the call).
std::atomic<bool> kernel_walks_beneath{true};

// One openat2 call with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS: the kernel
// walks `path` from `dir` and refuses any link or escape on the way, as
// walk_names does a name at a time, in one call instead of one per name.
// nullopt: the call is not available, or the walk must be done by hand.
std::optional<FileResult<UniqueFd>> open_beneath_once(int dir, const std::string& path) {
  if (!kernel_walks_beneath.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = kOpenDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  switch (errno) {
    case ENOSYS:
    case EPERM:
    case E2BIG:
    case EINVAL:
      kernel_walks_beneath.store(false, std::memory_order_relaxed);
      return std::nullopt;
    case EAGAIN:     // a rename raced the walk
    case EXDEV:      // cannot happen without ".." or a link: the walk by hand decides
      return std::nullopt;
    case ELOOP:      // a link on the way: the same answer as opening the link as a folder
      return std::unexpected(FileError::os(ENOTDIR));
    default:
      return std::unexpected(FileError::os(errno));
  }
}

// The folder reached through `names` from `dir`, nothing created: paths of up
// to PATH_MAX bytes in one call each where the kernel can walk beneath a
// folder, else (or for a name it cannot carry) a name at a time.
FileResult<UniqueFd> open_beneath(int dir, std::span<const std::string> names) {
  UniqueFd current;
  int from = dir;
  std::size_t done = 0;
  while (done < names.size()) {
    std::string path;
    std::size_t end = done;
    for (; end < names.size(); ++end) {
      const std::string& name = names[end];
      if (name.find('\0') != std::string::npos) return std::unexpected(FileError::os(EINVAL));
      if (name.find('/') != std::string::npos || name == "." || name == "..") break;
      if (path.size() + name.size() + 1 >= PATH_MAX) break;
      if (!path.empty()) path += '/';
      path += name;
    }
    std::optional<FileResult<UniqueFd>> opened;
    if (end > done) opened = open_beneath_once(from, path);
    if (!opened) return walk_names(from, names.subspan(done), false, system_file_calls());
    if (!*opened) return std::unexpected(opened->error());
    current = std::move(**opened);
    from = current.get();
    done = end;
  }
  if (current.valid()) return current;
  return walk_names(dir, {}, false, system_file_calls());  // a duplicate of `dir`
}

}  // namespace

// ---- Mirror: opening and paths ----------------------------------------------

FileResult<Mirror> Mirror::open(const std::string& root, FileCalls& calls) {
  const bool absolute = !root.empty() && root.front() == '/';
  std::vector<std::string_view> parts = components(root);
  if (parts.empty() || parts.back() == "..") return std::unexpected(FileError::other(std::string(kVolumeRootText)));
  const std::string name(parts.back());
  parts.pop_back();
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  if (parent.empty()) parent.push_back('.');
  auto cparent = c_name(parent);
  if (!cparent) return std::unexpected(cparent.error());
  UniqueFd parent_fd(::open(*cparent, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return std::unexpected(FileError::os(errno));
  auto cname = c_name(name);
  if (!cname) return std::unexpected(cname.error());
  UniqueFd root_fd(::openat(parent_fd.get(), *cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid()) return std::unexpected(FileError::os(errno));
  return Mirror(root, std::make_shared<UniqueFd>(std::move(root_fd)), calls);
}

FileResult<std::vector<std::string>> Mirror::split_path(std::string_view path) const {
  std::vector<std::string> names;
  if (!path.empty() && path.front() == '/') {
    const bool root_absolute = !root_path_.empty() && root_path_.front() == '/';
    const auto root_parts = components(root_path_);
    const auto parts = components(path);
    if (!root_absolute || parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return std::unexpected(FileError::other(std::string(kOutsideMirrorText)));
    }
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
      if (parts[i] == "..") return std::unexpected(FileError::other(std::string(kInvalidSyncPathText)));
      names.emplace_back(parts[i]);
    }
    return names;
  }
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return std::unexpected(FileError::other(std::string(kInvalidSyncPathText)));
    if (part == ".") {
      if (first) return std::unexpected(FileError::other(std::string(kInvalidSyncPathText)));
    } else {
      names.emplace_back(part);
    }
    first = false;
  }
  return names;
}

// ---- Mirror: descriptor-level operations ------------------------------------

FileResult<UniqueFd> Mirror::open_dirs(int dir, const std::vector<std::string>& names, bool create,
                                       FileCalls& calls) {
  const std::span<const std::string> all(names);
  if (!create || names.empty()) return open_beneath(dir, all);
  // Made one folder at a time from the longest part of the path that already
  // exists, looked for from the parent up: a folder is usually made where its
  // parent stands.
  for (std::size_t found = names.size() - 1;; --found) {
    auto start = open_beneath(dir, all.first(found));
    if (start) return walk_names(start->get(), all.subspan(found), true, calls);
    if (!start.error().is_not_found() || found == 0) return start;
  }
}

FileResult<UniqueFd> Mirror::open_file_at(int dir, const std::string& name) {
  return open_regular_at(dir, name, O_RDONLY, 0);
}

FileResult<UniqueFd> Mirror::open_read_write_at(int dir, const std::string& name) {
  return open_regular_at(dir, name, O_RDWR | O_CREAT, 0666);
}

FileResult<UniqueFd> Mirror::open_private_read_write_at(int dir, const std::string& name, FileCalls& calls) {
  auto fd = open_read_write_at(dir, name);
  if (!fd) return fd;
  // Judged on the open descriptor, so no swap between a look and the open can pass.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(FileError::os(errno));
  if (st.st_nlink == 1 && st.st_uid == ::geteuid()) return fd;
  fd->reset();
  if (auto removed = unlink_at(dir, name, 0, calls); !removed && !removed.error().is_not_found()) {
    return std::unexpected(removed.error());
  }
  return open_regular_at(dir, name, O_RDWR | O_CREAT | O_EXCL, 0666);
}

FileResult<Metadata> Mirror::metadata_at(int dir, const std::string& name, FileCalls& calls) {
  auto cname = c_name(name);
  if (!cname) return std::unexpected(cname.error());
  struct stat st {};
  if (calls.fstatat(dir, *cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(FileError::os(errno));
  return to_metadata(st);
}

FileResult<Metadata> Mirror::metadata_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError::os(errno));
  return to_metadata(st);
}

FileResult<std::vector<DirEntry>> Mirror::read_dir_fd(int dir, const std::atomic<bool>* stop, FileCalls& calls) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(FileError::os(errno));
  DIR* stream = ::fdopendir(dup);
  if (stream == nullptr) {
    int saved = errno;
    ::close(dup);
    return std::unexpected(FileError::os(saved));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  ::rewinddir(stream);  // the duplicate shares its position with `dir`
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(stream);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(FileError::os(errno));
      return entries;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (stop != nullptr && stop->load()) return std::unexpected(FileError::os(EINTR));
    auto metadata = metadata_at(::dirfd(stream), name, calls);
    if (!metadata) return std::unexpected(metadata.error());
    entries.push_back({name, *metadata});
  }
}

FileResult<void> Mirror::sync_fd(int fd, FileCalls& calls) {
  if (calls.fsync(fd) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

// ---- Mirror: path-level operations ------------------------------------------

FileResult<void> Mirror::create_dir_all(std::string_view path) const {
  auto names = split_path(path);
  if (!names) return std::unexpected(names.error());
  auto dir = open_dirs(root_fd(), *names, true, calls());
  if (!dir) return std::unexpected(dir.error());
  return {};
}

FileResult<void> Mirror::create_dir(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto cname = c_name(parent->name);
  if (!cname) return std::unexpected(cname.error());
  return make_folder(parent->dir.get(), *cname, calls());
}

FileResult<ParentDir> Mirror::open_parent(std::string_view path) const {
  auto names = split_path(path);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(FileError::other(std::string(kRootForbiddenText)));
  std::string last = std::move(names->back());
  names->pop_back();
  auto dir = open_dirs(root_fd(), *names, false);
  if (!dir) return std::unexpected(dir.error());
  return ParentDir{std::move(*dir), std::move(last)};
}

FileResult<UniqueFd> Mirror::open_file(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return open_regular_at(parent->dir.get(), parent->name, O_RDONLY, 0, *calls_);
}

FileResult<UniqueFd> Mirror::open_read_write(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return open_read_write_at(parent->dir.get(), parent->name);
}

FileResult<void> Mirror::remove_file(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return unlink_at(parent->dir.get(), parent->name, 0, calls());
}

FileResult<void> Mirror::remove_dir(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return unlink_at(parent->dir.get(), parent->name, AT_REMOVEDIR, calls());
}

namespace {

// Both ends of a rename, each resolved to its open parent folder.
struct RenameEnds {
  ParentDir source;
  ParentDir target;
};

FileResult<RenameEnds> open_rename_ends(const Mirror& mirror, std::string_view from, std::string_view to) {
  auto source = mirror.open_parent(from);
  if (!source) return std::unexpected(source.error());
  auto target = mirror.open_parent(to);
  if (!target) return std::unexpected(target.error());
  if (auto ok = c_name(source->name); !ok) return std::unexpected(ok.error());
  if (auto ok = c_name(target->name); !ok) return std::unexpected(ok.error());
  return RenameEnds{std::move(*source), std::move(*target)};
}

}  // namespace

FileResult<void> Mirror::rename(std::string_view from, std::string_view to) const {
  auto ends = open_rename_ends(*this, from, to);
  if (!ends) return std::unexpected(ends.error());
  const auto& [source, target] = *ends;
  if (calls().renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), 0) != 0) {
    return std::unexpected(FileError::os(errno));
  }
  return {};
}

FileResult<void> Mirror::rename_noreplace(std::string_view from, std::string_view to) const {
  auto ends = open_rename_ends(*this, from, to);
  if (!ends) return std::unexpected(ends.error());
  const auto& [source, target] = *ends;
  return rename_without_replacing(source.dir.get(), source.name, target.dir.get(), target.name, calls());
}

FileResult<std::vector<DirEntry>> Mirror::read_dir(std::string_view path) const {
  auto names = split_path(path);
  if (!names) return std::unexpected(names.error());
  auto dir = open_dirs(root_fd(), *names, false);
  if (!dir) return std::unexpected(dir.error());
  return read_dir_fd(dir->get(), nullptr, calls());
}

FileResult<Metadata> Mirror::symlink_metadata(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return metadata_at(parent->dir.get(), parent->name, calls());
}

FileResult<Identity> Mirror::identity(std::string_view path) const {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto cname = c_name(parent->name);
  if (!cname) return std::unexpected(cname.error());
  struct statx stx {};
  if (calls().statx(parent->dir.get(), *cname, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0) {
    return std::unexpected(FileError::os(errno));
  }
  Identity identity{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
  if (const auto birth = timespec_to_ns(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
      (stx.stx_mask & STATX_BTIME) && birth && *birth) {
    identity.stamp = Identity::Stamp::Birth;
    identity.value = *birth;
    return identity;
  }
  // No birth time kept (ext4 with 128-byte inodes): a folder's generation
  // number, drawn anew for each inode, tells it from an earlier one.
  auto dir = open_dirs(parent->dir.get(), {parent->name}, false);
  int version = 0;
  if (dir && calls().get_version(dir->get(), &version) == 0) {
    identity.stamp = Identity::Stamp::Generation;
    identity.value = static_cast<std::uint32_t>(version);
  }
  return identity;
}

FileResult<void> Mirror::sync_dir(std::string_view path) const {
  auto names = split_path(path);
  if (!names) return std::unexpected(names.error());
  auto dir = open_dirs(root_fd(), *names, false);
  if (!dir) return std::unexpected(dir.error());
  return sync_fd(dir->get(), calls());
}

// ---- Owner marker -----------------------------------------------------------

FileResult<void> ensure_owner_marker(const Mirror& mirror, std::string_view owner) {
  if (auto made = mirror.create_dir_all(kVorlixDir); !made) return made;
  auto parent = mirror.open_parent(kOwnerPath);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->dir.get();
  if (auto checked = check_owner_marker(dir, owner); checked || !checked.error().is_not_found()) return checked;

  // Absent: the marker appears whole or not at all, and never over one that
  // another writer put there meanwhile.
  auto written =
      write_file_durably(dir, "owner", owner, {.mode = 0666, .publish = Publish::NoReplace}, mirror.calls());
  // EEXIST: another writer was first.
  if (!written && written.error().is_already_exists()) return check_owner_marker(dir, owner);
  return written;
}

}  // namespace vorlix::store
