// Folder inode numbers handed back, as a disk or network file system does:
// the number of a removed folder goes to the next folder made. The memory
// file system the devices live on never hands one back, so a folder made
// after a held copy was removed could never answer the copy's number. This
// table makes the metadata reads answer so: each folder first seen after
// others were removed answers the number removed last, and keeps it.
//
// A folder counts as removed once no name links it (a descriptor held on
// each folder seen tells). Child passes share the table through a file
// (path() in the parent; the child is given it through
// VORLIX_E2E_FOLDER_NUMBERS_FILE): each change is written at once, and the
// parent reads it again once a child ends. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/files.h"

namespace vorlix::e2e {

class FolderNumbers {
 public:
  // The table of this process, read from the file the parent named, if any.
  static FolderNumbers& shared();
  ~FolderNumbers();

  // The number the folder `name` in `dir` (as the read was given it: an empty
  // name with AT_EMPTY_PATH is `dir` itself), of device `dev` and inode
  // number `ino`, answers.
  std::uint64_t number_of(std::uint64_t dev, std::uint64_t ino, int dir, const char* name, int flags);
  // The file the child passes read and write.
  const std::string& path() const { return path_; }
  // Reads the file again (a child pass may have changed it).
  void reload();

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode number as the system gives it
  struct Seen {
    std::uint64_t number = 0;  // the number it answers
    UniqueFd held;             // keeps telling whether a name still links it (invalid: seen by another process)
  };
  FolderNumbers();
  void free_the_removed();
  void save() const;

  std::mutex mutex_;
  std::string path_;
  bool owner_ = false;  // this process made the file, and removes it
  std::map<Key, Seen> seen_;
  std::vector<Key> freed_;  // device and number of each removed folder not handed back yet, the last removed last
};

}  // namespace vorlix::e2e
