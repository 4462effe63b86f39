#include "vorlix/durable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlix/fault_point.h"
#include "vorlix/random.h"

namespace vorlix {
namespace {

// Removes the temporary after a failure; the failure is what the caller learns.
FileResult<void> drop_temporary(int dir, const std::string& temporary, FileCalls& calls, FileError failure) {
  (void)calls.unlinkat(dir, temporary.c_str(), 0);
  return std::unexpected(std::move(failure));
}

}  // namespace

int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
int FileCalls::linkat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}
int FileCalls::unlinkat(int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); }
int FileCalls::mkdirat(int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); }
int FileCalls::statx(int dir, const char* name, int flags, unsigned mask, struct statx* out) {
  return ::statx(dir, name, flags, mask, out);
}
int FileCalls::fstatat(int dir, const char* name, struct stat* out, int flags) {
  return ::fstatat(dir, name, out, flags);
}
int FileCalls::openat(int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); }
// The request is declared for a long: a disk file system writes an int at its
// start, a FUSE daemon may answer with the whole long. Either way the
// generation is the int there.
int FileCalls::get_version(int fd, int* version) {
  long answer = 0;
  const int rc = ::ioctl(fd, FS_IOC_GETVERSION, &answer);
  std::memcpy(version, &answer, sizeof *version);
  return rc;
}

FileCalls& system_file_calls() {
  static FileCalls calls;
  return calls;
}

FileResult<void> rename_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                          FileCalls& calls) {
  if (calls.renameat(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(FileError::os(errno));
  struct stat source {};
  if (::fstatat(from_dir, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(FileError::os(errno));
  }
  if (!S_ISDIR(source.st_mode)) {
    // A link never replaces its target; only once it stands does the old name go.
    if (calls.linkat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(FileError::os(errno));
    if (calls.unlinkat(from_dir, from.c_str(), 0) != 0) return std::unexpected(FileError::os(errno));
    return {};
  }
  // A folder cannot be linked: the narrow window between this look and the
  // rename is the best such a file system allows.
  struct stat occupant {};
  if (::fstatat(to_dir, to.c_str(), &occupant, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(FileError::os(EEXIST));
  if (errno != ENOENT) return std::unexpected(FileError::os(errno));
  if (calls.renameat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

FileResult<void> commit_file(int dir, int file, const std::string& temporary, const std::string& name,
                             Publish publish, FileCalls& calls) {
  // The content first: a name published before its bytes are on disk could
  // come back from a crash naming an empty or partial file.
  if (calls.fsync(file) != 0) return drop_temporary(dir, temporary, calls, FileError::os(errno));
  fault_point("durable_file.flushed");
  if (publish == Publish::Replace) {
    if (calls.renameat(dir, temporary.c_str(), dir, name.c_str(), 0) != 0) {
      return drop_temporary(dir, temporary, calls, FileError::os(errno));
    }
  } else if (auto published = rename_without_replacing(dir, temporary, dir, name, calls); !published) {
    // When only the unlink after a link failed, the target stands already; the temporary goes all the same.
    return drop_temporary(dir, temporary, calls, published.error());
  }
  fault_point("durable_file.published");
  // The folder last: until its entries are flushed, a crash may bring back the old name.
  if (calls.fsync(dir) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

namespace {

// A new file "<name>.<32 hex>.tmp" of `dir` holding `bytes` (created
// exclusively, never through a link); none is left behind on failure.
struct Temporary {
  std::string name;
  UniqueFd file;
};
FileResult<Temporary> write_temporary(int dir, const std::string& name, std::string_view bytes, const NewFile& how,
                                      FileCalls& calls) {
  Temporary t{name + "." + random_hex(16) + ".tmp", {}};
  t.file = UniqueFd(::openat(dir, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!t.file.valid()) return std::unexpected(FileError::os(errno));
  FileResult<void> written = write_all(t.file.get(), bytes);
  if (written && how.exact_mode && ::fchmod(t.file.get(), how.mode) != 0) written = std::unexpected(FileError::os(errno));
  if (!written) {
    (void)drop_temporary(dir, t.name, calls, written.error());
    return std::unexpected(written.error());
  }
  return t;
}

}  // namespace

FileResult<void> write_file_durably(int dir, const std::string& name, std::string_view bytes, const NewFile& how,
                                    FileCalls& calls) {
  auto t = write_temporary(dir, name, bytes, how, calls);
  if (!t) return std::unexpected(t.error());
  return commit_file(dir, t->file.get(), t->name, name, how.publish, calls);
}

FileResult<void> replace_file_atomically(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                                         FileCalls& calls) {
  auto t = write_temporary(dir, name, bytes, NewFile{.mode = mode}, calls);
  if (!t) return std::unexpected(t.error());
  if (calls.renameat(dir, t->name.c_str(), dir, name.c_str(), 0) != 0) {
    return drop_temporary(dir, t->name, calls, FileError::os(errno));
  }
  return {};
}

}  // namespace vorlix
