// The three views a pass compares: base (last agreed state), local (the folder
// as scanned) and remote (the service as known now). Plain values, owned by the
// pass; every map is ordered by the byte order of its keys.
// Types only: base_view.h and remote_view.h build the base and remote views,
// scan.h the local one, and pass_views.h chains the three into the plan.
// Errors: none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vorlix::sync {

// One tracked item as both sides last agreed on it.
struct BaseEntry {
  std::optional<std::int64_t> local_mtime_ns;
  std::optional<std::int64_t> local_size;
  std::string remote_id;
  std::string rel_path;
  std::string remote_updated_at;
  std::optional<std::string> remote_hash;
  std::optional<std::string> local_hash;
  bool is_folder = false;
  // The row was written too soon after the file's time for size and time to
  // prove the content unchanged: the scan hashes the file whatever its stat says.
  bool racily_clean = false;
};

// Relative path -> tracked item.
using BaseView = std::map<std::string, BaseEntry>;

// One folder or file found in the space folder. `hash` is present only for a
// file hashed by the scan (new or changed), carried over from its tracked
// entry by the presence check, or from the set-aside row of an excluded
// folder's copy that recorded it as it is.
struct LocalEntry {
  std::optional<std::string> hash;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir = false;
  // Its inode number as the scan read it (0: not read), so that a folder is
  // looked up by its identity without reading every folder again.
  std::uint64_t ino = 0;
};

// Relative path (exactly as the file system spells it) -> local item.
using LocalView = std::map<std::string, LocalEntry>;

// The engine's record of one remote item. `rel_path` is absent when the item
// cannot be placed on this device (deleted, unknown or invalid ancestor, cycle,
// left out by a name collision).
struct RemoteItem {
  std::optional<std::uint64_t> size;
  bool is_dir = false;
  std::optional<std::string> rel_path;
  std::string name;
  std::optional<std::string> parent_id;
  std::string updated_at;
  std::optional<std::string> hash;
  bool deleted = false;
};

// Fixed one-line debug rendering ("RemoteItem { size: Some(3), ... }"); it is
// part of the transfer-retry fingerprints, so its form never changes.
std::string remote_item_debug(const RemoteItem& item);
// "None" or "Some(<remote_item_debug>)".
std::string remote_item_debug(const std::optional<RemoteItem>& item);

// Remote id -> remote item.
using RemoteView = std::map<std::string, RemoteItem>;

}  // namespace vorlix::sync
