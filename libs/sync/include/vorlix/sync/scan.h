// The local scan: walks the space folder through the Mirror (never following
// a link, skipping special files and ignored names), hashes only files that
// are new or changed against their tracked entry, and proves that a tracked
// path is really gone before the reconciler may read it as deleted.
//
// Runs on the calling thread, but for the walk alone, which the pass runs on a
// thread of its own while it reads the tracked rows; the cancel flag is
// honoured at every entry and at every checkpoint.
// Errors: display texts ("lecture <path>: ...", "chemin suivi inaccessible
// <path>: ...", a store failure's text(), "SYNC_CANCELLED" when cancelled);
// the mirror walkers return FileError values.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// One folder or regular file as the walk found it (size 0 for a folder).
struct ListedEntry {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // 0 before the epoch
  bool is_dir = false;
  std::uint64_t ino = 0;  // its inode number
  bool operator==(const ListedEntry&) const = default;
};

// Relative path -> entry, for everything the walk reaches below the root.
using Listing = std::map<std::string, ListedEntry>;

// What the walk met: the entries it listed (it leaves out links, special
// files, ignored names and names the service refuses).
struct WalkFindings {
  Listing listing;
  // The paths left out because the service refuses their name (see
  // is_valid_name); nothing below such a folder is walked.
  std::vector<std::string> refused;
};

// The walk's own handle on the folder: the mirror (for its path rules) and a
// duplicate of the root descriptor, closed when the walk ends.
struct WalkHandle {
  store::Mirror mirror;
  store::UniqueFd root;
};

// How much older than the moment its row was written a file's time must be for
// size and time to prove its content: file times advance by the kernel's
// coarse clock, and some file systems keep whole seconds or two.
inline constexpr std::int64_t kRacyMarginSeconds = 2;

// Sets `racily_clean` on every entry of `base` and `set_aside` whose row the
// store finds racily clean (see store::racily_clean_entry_ids); a store
// failure gives its text.
[[nodiscard]] std::expected<void, std::string> mark_racily_clean(store::Store& store, BaseView& base,
                                                                 BaseView& set_aside);

// The scan's view of the folder, with `scan_hashes` refilled and a "blocked"
// activity row for every untracked file of a forbidden type and every
// untracked entry whose name the service refuses (never sent; a tracked one
// keeps its tracked values). A racily clean
// entry's file is hashed even when size and time match; once its content is
// proved and its time lies safely in the past, its row's moment is refreshed
// (a failure there only means hashing it again). Fails with one
// error: Cancelled once the cancel flag stops the walk, a checkpoint or the
// hashing; else Other (mirror reason, "scan: ...", "lecture ...: ...",
// "chemin suivi inaccessible ...: ...", the hashing's text).
[[nodiscard]] std::expected<LocalView, SyncError> scan_local_tree(SyncEngine& engine, const BaseView& base);

// The same in two steps, the walk free to run on a thread of its own while the
// caller builds `base` (it reads the engine's mirror and cancel flag only):
// the walk's listing, with the moment taken before it; then the view.
// `set_aside` holds the rows an exclusion set aside, at the paths of the
// excluded folders' copies here: a file of such a copy is judged by its row as
// a tracked one is (never read again while its size and time are as recorded,
// its row's hash standing for its content), but takes no other part in the
// scan: it is no tracked path. A file under one of `held_copies` (the held
// copies here) that no row records is read only when a tracked file missing
// here, or replaced, has its size, and once per change of its size and time:
// the hash is remembered in the store across passes. Else its view entry has
// no hash: nothing but the search for a tracked item moved into a copy reads it.
struct LocalWalk {
  WalkFindings found;
  std::int64_t proved_before = 0;  // ns since the epoch
};
[[nodiscard]] std::expected<LocalWalk, SyncError> walk_local_tree(const SyncEngine& engine);
[[nodiscard]] std::expected<LocalView, SyncError> finish_local_scan(SyncEngine& engine, const BaseView& base,
                                                                  LocalWalk walk, const BaseView& set_aside = {},
                                                                  const std::vector<std::string>& held_copies = {});

// Fills `found` with everything below `folder` ("" for the root). Each folder
// is reopened from the root one name at a time; its descriptor is closed before
// its subfolders are walked. A failure anywhere ends the whole walk.
[[nodiscard]] store::FileResult<void> scan_mirror_tree(const WalkHandle& walk, const std::string& folder,
                                                       WalkFindings& found, const std::atomic<bool>* cancel);

// Everything the walk reaches below `folder` (a relative path), walked on the
// calling thread; errors: the walk's file failure's text().
[[nodiscard]] std::expected<Listing, std::string> walk_folder(const SyncEngine& engine, const std::string& folder);

// Keep-test over loaded rows: a row whose path holds an ignored name is deleted
// from the store (failure ignored) and answers false.
bool forget_ignored_entry(const SyncEngine& engine, const store::Entry& entry);
// Whether some '/'-separated part of `rel_path` is an ignored name (the keep-test alone).
bool holds_ignored_name(std::string_view rel_path);

// `base` followed by every non-empty '/'-separated part of `rel`, unchanged.
std::string join_rel_path(std::string_view base, std::string_view rel);

// Nanoseconds since the epoch; nothing before the epoch or on overflow.
std::optional<std::int64_t> metadata_mtime_ns(const store::Metadata& metadata);
// Whether the file `metadata` describes is the copy `row` last placed here:
// the size and time the row recorded (a row with no size never matches).
bool unchanged_since_row(const store::Entry& row, const store::Metadata& metadata);
// Nothing when `nanoseconds` >= 1e9, before the epoch, or on overflow.
std::optional<std::int64_t> timespec_to_ns(std::int64_t seconds, std::uint64_t nanoseconds);

}  // namespace vorlix::sync
