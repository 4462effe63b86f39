// Files that appear whole or not at all and, once written, outlast a power
// cut. The new content is written under a temporary name in the target's own
// folder and flushed; only then is it put in place, by a rename over the
// target or by one that never replaces it; then the folder is flushed so
// that the new name itself is on disk.
//
// What it guarantees, on a local file system that honours fsync:
// - until a commit returns, a crash at any instant leaves the target as it was
//   (absent if it was absent) or holding the whole new content, never a part;
// - once a commit has returned success, the new content survives a crash.
// What it does not:
// - the folder's own entry in its parent is not flushed: a folder created just
//   before may still vanish in a crash, with what it holds;
// - a temporary left by a crash ("<name>.<32 hex>.tmp") stays where it is;
// - nothing of the replaced file (permissions, owner, attributes) is kept;
// - of two writers of one target, the last rename wins (Replace) or the
//   first (NoReplace);
// - when the last folder flush fails, the error is returned but the new
//   content is already in place, only not yet sure to outlast a crash.
// Errors: FileError, the system's errno as Os. Thread-safe: no shared state
// besides the FileCalls object given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "vorlix/files.h"

namespace vorlix {

// The calls that change which names a folder holds or decide what a crash
// keeps, the two reads that tell a folder from an earlier one given the
// same inode number, the metadata read that gives that number, and the open
// of a file the mirror reads by path. The durable commits here, every change
// the mirror makes in a synchronised folder, the flush of a download's
// partial, the mirror's identity reads, the scan's metadata reads and its
// path-level reads go through them. Each answers as the system call of
// the same name (-1 with errno on failure; renameat as renameat2 with its
// flags; get_version as ioctl FS_IOC_GETVERSION, the inode's generation
// number). Production passes system_file_calls(); a test may substitute an
// object that performs each call, records it and works out what a power cut
// right after it would leave, dropping whatever was never flushed, one that
// answers as a file system keeping no birth time or no generation, or one
// that refuses to open a file the process may not read.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int fsync(int fd);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlinkat(int dir, const char* name, int flags);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  virtual int statx(int dir, const char* name, int flags, unsigned mask, struct statx* out);
  virtual int fstatat(int dir, const char* name, struct stat* out, int flags);
  virtual int get_version(int fd, int* version);
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
};

// The system's own calls; stateless.
FileCalls& system_file_calls();

// How a flushed temporary takes the target's name.
enum class Publish {
  Replace,    // rename over the target (a link at the target is replaced, never followed)
  NoReplace,  // rename_without_replacing: an existing target is EEXIST, left as it is
};

// Renames `from` (in `from_dir`) to `to` (in `to_dir`) only while `to` is
// free, EEXIST otherwise. Where the file system refuses RENAME_NOREPLACE
// (EINVAL), a non-folder is linked to the new name then unlinked from the old
// one, and a folder is checked free just before a plain rename. Flushes
// nothing.
[[nodiscard]] FileResult<void> rename_without_replacing(int from_dir, const std::string& from, int to_dir,
                                                        const std::string& to, FileCalls& calls = system_file_calls());

// Puts `temporary`, a file of the folder `dir` already written through `file`
// (or by anyone, `file` then open on it), in place as `name`: fsync of the
// file, then the publish, then fsync of `dir`. When the flush or the publish
// fails, the temporary is removed. Fault points "durable_file.flushed" and
// "durable_file.published" follow the first two steps.
[[nodiscard]] FileResult<void> commit_file(int dir, int file, const std::string& temporary, const std::string& name,
                                           Publish publish, FileCalls& calls = system_file_calls());

// The new file's permissions and how it is put in place.
struct NewFile {
  mode_t mode = 0600;       // given to open, so the umask removes bits from it
  bool exact_mode = false;  // then set `mode` itself (fchmod), whatever the umask
  Publish publish = Publish::Replace;
};

// Writes `bytes` to a new file of `dir` named "<name>.<32 hex>.tmp" (created
// exclusively, never through a link) and commits it as `name`. A failure
// leaves no temporary behind.
[[nodiscard]] FileResult<void> write_file_durably(int dir, const std::string& name, std::string_view bytes,
                                                  const NewFile& how, FileCalls& calls = system_file_calls());

// For a cache that is written again whenever it is wanted: the same new file
// (mode `mode`, before the umask) renamed over `name` at once, with no flush.
// Readers see the old content or the whole new one, never a part; after a
// power cut the file may hold the old content, or be empty. A failure leaves
// no temporary behind.
[[nodiscard]] FileResult<void> replace_file_atomically(int dir, const std::string& name, std::string_view bytes,
                                                       mode_t mode, FileCalls& calls = system_file_calls());

}  // namespace vorlix
