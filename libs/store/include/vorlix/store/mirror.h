// Confined access to a synchronised folder.
//
// A Mirror holds the folder's root path and a descriptor of the root. Every
// path is resolved beneath that descriptor without following any link (in one
// openat2 call with RESOLVE_BENEATH where the kernel has it, else one name at a
// time with O_NOFOLLOW), so a symbolic link or ".." planted in the folder never
// leads outside it; a link on the way answers ENOTDIR either way; a FIFO or
// device found where a file is expected never blocks an open. Operations open
// and close their own descriptors (except those they return), so one Mirror may
// be used from several threads at once. Copies share the root descriptor, which
// closes with the last copy.
// Every change it makes (a rename, a link, a removal, a new folder, a flush)
// goes through the FileCalls given at open (vorlix/durable_file.h), so a test
// can work out what a power cut leaves after each; so does the open of a file
// read by path (open_file), so a test can make a read fail where every file
// can be read. A folder it makes has its name flushed in its parent at once;
// nothing else is flushed unless asked (sync_dir, sync_fd): who records a
// change elsewhere flushes the folders it changed first.
// Errors: FileError values: the system's error with its errno (Os), one of the
// mirror's own texts below (Other), or, reading and writing, InvalidData and WriteZero.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/durable_file.h"
#include "vorlix/files.h"

namespace vorlix::store {

// The descriptor and the error shared with every layer (vorlix/files.h).
using vorlix::FileError;
using vorlix::FileResult;
using vorlix::UniqueFd;

// The mirror's own error texts.
inline constexpr std::string_view kOutsideMirrorText = "chemin hors du miroir";
inline constexpr std::string_view kInvalidSyncPathText = "chemin de synchronisation invalide";
inline constexpr std::string_view kRootForbiddenText = "opération interdite sur la racine";
inline constexpr std::string_view kRegularFileRequiredText = "fichier ordinaire requis";
inline constexpr std::string_view kForeignOwnerText = "ce dossier appartient à un autre compte ou espace Vórlix";
inline constexpr std::string_view kVolumeRootText = "racine de volume interdite";

enum class FileType { Regular, Directory, Symlink, BlockDevice, CharDevice, Fifo, Socket, Unknown };

// Metadata of an entry itself (never of a link's target).
struct Metadata {
  FileType type = FileType::Unknown;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint32_t permissions = 0;  // st_mode & 07777

  bool is_file() const { return type == FileType::Regular; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_symlink() const { return type == FileType::Symlink; }
  // Same st_dev and st_ino.
  bool same_file(const Metadata& other) const { return dev == other.dev && ino == other.ino; }
};

// What tells one file system object from every other for as long as it
// lives: device and inode number, and a stamp that tells it from an earlier
// object given the same number once freed (soon, on ext4): its birth time,
// else the inode's generation number where the file system keeps one. Where
// it keeps neither (some network or FUSE file systems), the number alone
// cannot say it is the same one.
struct Identity {
  enum class Stamp : std::uint8_t { Birth, Generation, None };
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  Stamp stamp = Stamp::None;
  std::int64_t value = 0;  // the birth time in nanoseconds, or the generation; 0 with Stamp::None
  bool operator==(const Identity&) const = default;
  // Whether this may be the very object `earlier` was: the same device and
  // number, and no stamp of the same kind that differs.
  bool may_be(const Identity& earlier) const {
    return dev == earlier.dev && ino == earlier.ino &&
           (stamp != earlier.stamp || stamp == Stamp::None || value == earlier.value);
  }
  // Whether this is surely that object: the same device and number, and the
  // same stamp of one kind. Without one, a number freed may be a new object's.
  bool is(const Identity& earlier) const { return may_be(earlier) && stamp == earlier.stamp && stamp != Stamp::None; }
};

struct DirEntry {
  std::string name;  // raw bytes
  Metadata metadata;
};

// An open parent folder and the last name of a path.
struct ParentDir {
  UniqueFd dir;
  std::string name;
};

class Mirror {
 public:
  // Opens `root` (the parent is resolved following links, the root's own name
  // never is). A root without a normal last name: "racine de volume interdite".
  // `calls` makes every change and outlives every copy.
  [[nodiscard]] static FileResult<Mirror> open(const std::string& root, FileCalls& calls = system_file_calls());

  const std::string& root_path() const { return root_path_; }
  int root_fd() const { return root_->get(); }
  FileCalls& calls() const { return *calls_; }

  // The names of a path relative to the root, or absolute under the root path;
  // empty for the root itself.
  [[nodiscard]] FileResult<std::vector<std::string>> split_path(std::string_view path) const;

  // Descriptor-level operations, relative to an open folder `dir`; each single
  // name is opened without following a link.
  // The folder reached through `names` from `dir` (a duplicate of `dir` when
  // empty); with `create`, missing folders are made (mode 0777 before umask),
  // each flushed into its parent through `calls`.
  [[nodiscard]] static FileResult<UniqueFd> open_dirs(int dir, const std::vector<std::string>& names, bool create,
                                                      FileCalls& calls = system_file_calls());
  // Read-only; anything but a regular file: "fichier ordinaire requis".
  [[nodiscard]] static FileResult<UniqueFd> open_file_at(int dir, const std::string& name);
  // Read-write, created with mode 0666 (before umask) when missing, never
  // truncated; anything but a regular file: "fichier ordinaire requis".
  [[nodiscard]] static FileResult<UniqueFd> open_read_write_at(int dir, const std::string& name);
  // As open_read_write_at, for a file that only this program may reach: when
  // the opened file has another name too (a hard link planted at this name)
  // or another owner, the name is removed and a new empty file created in its
  // place (O_EXCL), so nothing written through it reaches a file elsewhere.
  [[nodiscard]] static FileResult<UniqueFd> open_private_read_write_at(int dir, const std::string& name,
                                                                       FileCalls& calls = system_file_calls());
  [[nodiscard]] static FileResult<Metadata> metadata_at(int dir, const std::string& name,
                                                        FileCalls& calls = system_file_calls());
  [[nodiscard]] static FileResult<Metadata> metadata_of(int fd);
  // Every entry of the open folder except "." and "..", in system order, each
  // with its own metadata (one that vanishes meanwhile fails the read). The
  // folder is read from its start through a duplicate of `dir`. `stop`, when
  // given, is tested before each entry's metadata: once set, the read ends
  // with EINTR. Each metadata is read through `calls`.
  [[nodiscard]] static FileResult<std::vector<DirEntry>> read_dir_fd(int dir,
                                                                     const std::atomic<bool>* stop = nullptr,
                                                                     FileCalls& calls = system_file_calls());
  [[nodiscard]] static FileResult<void> sync_fd(int fd, FileCalls& calls = system_file_calls());  // fsync

  // Path-level operations.
  [[nodiscard]] FileResult<void> create_dir_all(std::string_view path) const;
  // Creates one folder; an existing entry is EEXIST.
  [[nodiscard]] FileResult<void> create_dir(std::string_view path) const;
  // The root itself: "opération interdite sur la racine". Creates nothing.
  [[nodiscard]] FileResult<ParentDir> open_parent(std::string_view path) const;
  [[nodiscard]] FileResult<UniqueFd> open_file(std::string_view path) const;
  [[nodiscard]] FileResult<UniqueFd> open_read_write(std::string_view path) const;
  // Removes a file or a link (never a folder: EISDIR).
  [[nodiscard]] FileResult<void> remove_file(std::string_view path) const;
  // Removes an empty folder.
  [[nodiscard]] FileResult<void> remove_dir(std::string_view path) const;
  // renameat: replaces an existing destination file as the system does.
  [[nodiscard]] FileResult<void> rename(std::string_view from, std::string_view to) const;
  // Renames only when the destination is free (EEXIST otherwise), as
  // rename_without_replacing does (vorlix/durable_file.h).
  [[nodiscard]] FileResult<void> rename_noreplace(std::string_view from, std::string_view to) const;
  [[nodiscard]] FileResult<std::vector<DirEntry>> read_dir(std::string_view path) const;
  [[nodiscard]] FileResult<Metadata> symlink_metadata(std::string_view path) const;
  // The identity of the entry at `path` itself (statx; a folder's generation
  // when its file system keeps no birth time), through the calls.
  [[nodiscard]] FileResult<Identity> identity(std::string_view path) const;
  // fsync of the folder at `path` (the root for the empty path).
  [[nodiscard]] FileResult<void> sync_dir(std::string_view path) const;

 private:
  Mirror(std::string root_path, std::shared_ptr<UniqueFd> root, FileCalls& calls)
      : root_path_(std::move(root_path)), root_(std::move(root)), calls_(&calls) {}
  std::string root_path_;
  std::shared_ptr<UniqueFd> root_;
  FileCalls* calls_;
};

// Ties the folder to `owner` through ".vorlix/owner": creates the marker when
// absent (never leaving a partial one), else checks that it holds exactly
// `owner` ("ce dossier appartient à un autre compte ou espace Vórlix").
[[nodiscard]] FileResult<void> ensure_owner_marker(const Mirror& mirror, std::string_view owner);

}  // namespace vorlix::store
