/*
 * Maps each folder's (device, inode) pair to the number the metadata reads report, handing a new
 * folder the number of the folder removed last on its device. number_of does the work under the
 * mutex: it looks the pair up and opens a descriptor on each folder it meets. For a folder seen
 * for the first time, free_the_removed then uses those descriptors' link counts to move removed
 * folders' numbers to freed_. The table is written to a file after each new entry, so child
 * processes and the parent share it through reload.
 */
#include "folder_numbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace vorlix::e2e {

// A function-local static, built on first use and destroyed at process exit; that destruction runs
// the destructor, which removes the file this process owns.
FolderNumbers& FolderNumbers::shared() {
  static FolderNumbers numbers;
  return numbers;
}

FolderNumbers::FolderNumbers() {
  // A child given a path reads the parent's table and never owns or removes the file; an empty
  // value counts as unset.
  if (const char* named = std::getenv("VORLIX_E2E_FOLDER_NUMBERS_FILE"); named && *named) {
    path_ = named;
    reload();
    return;
  }
  // The process id in the name gives each test process its own file.
  path_ = (temp_parent() / ("vorlix-e2e-folder-numbers-" + std::to_string(::getpid()))).string();
  owner_ = true;
  // Writes the empty table at once, so the file exists before any child is given its path.
  save();
}

FolderNumbers::~FolderNumbers() {
  if (owner_) ::unlink(path_.c_str());
}

// Lines "seen DEV INO NUMBER" and "freed DEV NUMBER", the last freed last.
void FolderNumbers::reload() {
  const std::lock_guard lock(mutex_);
  std::ifstream in(path_);
  // Built fresh, so entries no longer in the file are dropped.
  std::map<Key, Seen> seen;
  freed_.clear();
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    std::uint64_t dev = 0, a = 0, b = 0;
    words >> kind >> dev >> a;
    // A freed line carries only two numbers, and lines keep their file order, so the back of
    // freed_ stays the last removed.
    if (kind == "freed") freed_.emplace_back(dev, a);
    // Unknown kinds, and seen lines without a third number, are skipped.
    if (kind != "seen" || !(words >> b)) continue;
    // A folder this process already holds keeps its descriptor.
    auto known = seen_.find({dev, a});
    seen[{dev, a}] = Seen{b, known == seen_.end() ? UniqueFd() : std::move(known->second.held)};
  }
  seen_ = std::move(seen);  // the folders another process saw removed close here
}

// Callers hold mutex_, or the table is not shared yet. The whole table goes to a .tmp sibling that
// is renamed over the path, so a reader never meets a half-written file.
void FolderNumbers::save() const {
  std::ostringstream out;
  for (const auto& [key, s] : seen_) out << "seen " << key.first << ' ' << key.second << ' ' << s.number << '\n';
  for (const auto& [dev, number] : freed_) out << "freed " << dev << ' ' << number << '\n';
  const std::string temporary = path_ + ".tmp";
  std::ofstream(temporary, std::ios::trunc) << out.str();
  ::rename(temporary.c_str(), path_.c_str());
}

// Each folder held here that no name links any more frees its number.
void FolderNumbers::free_the_removed() {
  for (auto it = seen_.begin(); it != seen_.end();) {
    struct stat st {};
    // An invalid descriptor, from an entry loaded from the file, is never freed here; a link count
    // of zero means the folder was removed while held.
    if (it->second.held.valid() && ::fstat(it->second.held.get(), &st) == 0 && st.st_nlink == 0) {
      freed_.emplace_back(it->first.first, it->second.number);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t FolderNumbers::number_of(std::uint64_t dev, std::uint64_t ino, int dir, const char* name, int flags) {
  const std::lock_guard lock(mutex_);
  auto it = seen_.find({dev, ino});
  const bool first_seen = it == seen_.end();
  // A folder with a live descriptor answers at once; one known only from the file goes on to get a
  // descriptor of its own.
  if (!first_seen && it->second.held.valid()) return it->second.number;
  // Held from now on, to see when it is removed.
  const bool itself = *name == '\0' && (flags & AT_EMPTY_PATH);
  UniqueFd held(itself ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0) : ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // If the name now leads to another object, the descriptor is dropped rather than held on the
  // wrong folder.
  if (held.valid() && (::fstat(held.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)) held.reset();
  if (!first_seen) {
    it->second.held = std::move(held);
    return it->second.number;
  }
  free_the_removed();
  std::uint64_t number = ino;
  // Searching from the back, the number freed last on this device goes first; with none, the
  // folder answers its own inode number. E.g. with freed_ = {(1,50),(2,70),(1,60)}, a new folder
  // on device 1 gets 60, leaving {(1,50),(2,70)}.
  const auto last = std::find_if(freed_.rbegin(), freed_.rend(), [&](const Key& k) { return k.first == dev; });
  if (last != freed_.rend()) {
    number = last->second;
    // std::next(last).base() is the forward iterator to the element the reverse iterator last
    // points at.
    freed_.erase(std::next(last).base());
  }
  seen_.emplace(Key{dev, ino}, Seen{number, std::move(held)});
  // Only a new entry is written; giving a known entry a descriptor changes nothing in the file.
  save();
  return number;
}

}  // namespace vorlix::e2e
