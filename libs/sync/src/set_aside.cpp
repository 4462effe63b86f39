/*
 * Decides whether a service row's removal must wait because a local item set aside might hold the
 * same content. Each occupant records where an item stood and where it is now, and holds_back
 * first checks whether any occupant stood at or under a trashed path. Otherwise it reduces the row
 * to file rows that have both a size and a hash, and compares them with each occupant's files.
 * Those files are grouped by size and hashed lazily. An occupant's listing is built on first use
 * and reused by later calls, and each size group hashes its files at most once.
 */
#include "vorlix/sync/set_aside.h"

#include <algorithm>
#include <utility>

#include "rel_path.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

// What the row recorded of its content here (else on the service).
std::optional<std::int64_t> recorded_size(const store::Entry& row) {
  // The local size takes precedence. The service size is used only when no local size was
  // recorded.
  return row.local_size ? row.local_size : row.size_bytes;
}
const std::optional<std::string>& recorded_hash(const store::Entry& row) {
  return row.local_hash ? row.local_hash : row.remote_hash;
}

}  // namespace

void SetAside::add(std::string place, std::string now, const store::Metadata& seen) {
  places_.push_back(place);
  // Folders store size 0 because files_of never reads the size of a folder occupant; it walks the
  // folder instead.
  const std::uint64_t size = seen.is_dir() ? 0 : static_cast<std::uint64_t>(seen.size);
  occupants_.push_back(
      Occupant{.place = std::move(place), .now = std::move(now), .folder = seen.is_dir(), .size = size});
}

void SetAside::add_service_copy(std::string place) { places_.push_back(std::move(place)); }

std::expected<bool, std::string> SetAside::holds_back(const SyncEngine& engine, const store::Entry& row,
                                                      std::span<const std::string> trashed) {
  // With no occupants nothing can be held back, so the store is not queried.
  if (occupants_.empty()) return false;
  const bool at_place = std::ranges::any_of(occupants_, [&](const Occupant& o) {
    return std::ranges::any_of(trashed, [&](const std::string& t) { return is_at_or_under(o.place, t); });
  });
  if (at_place) return true;
  auto files = file_rows(engine, row);
  if (!files) return std::unexpected(files.error());
  // The lambda takes a non-const Occupant because could_be fills the occupant's file cache.
  return std::ranges::any_of(occupants_, [&](Occupant& o) { return could_be(engine, o, *files); });
}

std::expected<bool, std::string> SetAside::newest_could_be(const SyncEngine& engine, const store::Entry& row) {
  if (occupants_.empty()) return false;
  auto files = file_rows(engine, row);
  if (!files) return std::unexpected(files.error());
  // Only the most recently added occupant is compared.
  return could_be(engine, occupants_.back(), *files);
}

std::expected<std::vector<store::Entry>, std::string> SetAside::file_rows(const SyncEngine& engine,
                                                                         const store::Entry& row) const {
  std::vector<store::Entry> rows{row};
  // For a folder row, the row itself is replaced by the store entries under its path, so only the
  // files below it are matched.
  if (row.item_type == "folder") {
    auto under = store::entries_under(*engine.store, row.rel_path);
    if (!under) return std::unexpected(under.error().text());
    rows = std::move(*under);
  }
  std::erase_if(rows, [](const store::Entry& e) {
    const auto size = recorded_size(e);
    // Rows without a size or hash cannot be matched and are dropped. Negative sizes are dropped
    // too, which keeps the unsigned cast in could_be from wrapping.
    return e.item_type == "folder" || !size || *size < 0 || !recorded_hash(e);
  });
  return rows;
}

bool SetAside::could_be(const SyncEngine& engine, Occupant& occupant, std::span<const store::Entry> files) {
  // Returns before files_of, so an empty row set never walks or hashes anything.
  if (files.empty()) return false;
  FilesBySize& sizes = files_of(engine, occupant);
  // A folder that could not be walked might hold any file, so it counts as a possible match.
  if (occupant.unlisted) return true;
  return std::ranges::any_of(files, [&](const store::Entry& r) {
    // Dereferencing is valid because file_rows kept only rows with a non-negative size and a hash.
    const auto group = sizes.find(static_cast<std::uint64_t>(*recorded_size(r)));
    return group != sizes.end() && group->second.could_hold(engine, *recorded_hash(r));
  });
}

SetAside::FilesBySize& SetAside::files_of(const SyncEngine& engine, Occupant& occupant) {
  // The map is built once per occupant and reused by every later holds_back or newest_could_be
  // call.
  if (occupant.files) return *occupant.files;
  occupant.files.emplace();
  if (!occupant.folder) {
    (*occupant.files)[occupant.size].unread.push_back(occupant.now);
    return *occupant.files;
  }
  auto listing = walk_folder(engine, occupant.now);
  if (!listing) {
    // The map is left empty, and the unlisted flag makes could_be answer true.
    occupant.unlisted = true;
    return *occupant.files;
  }
  for (const auto& [path, entry] : *listing) {
    // For example, files of 10, 10 and 20 bytes give a group for 10 holding two paths and a group
    // for 20 holding one.
    if (!entry.is_dir) (*occupant.files)[entry.size].unread.push_back(path);
  }
  return *occupant.files;
}

// The first call hashes every unread file in the group and then clears the unread list. Later
// calls only look the hash up. Once unreadable is set, every later call returns true.
bool SetAside::SameSize::could_hold(const SyncEngine& engine, const std::string& hash) {
  auto mirror = require_mirror(engine);
  for (const std::string& path : unread) {
    auto fd = mirror ? mirror->open_file(path) : std::unexpected(mirror.error());
    // A failed open, a failed hash or a cancellation all leave the result empty.
    auto read = fd ? api::hash_file(std::move(*fd), engine.cancel_flag).value_or("") : "";
    if (read.empty()) {
      unreadable = true;  // unread, it may be that file
    } else {
      hashes.insert(std::move(read));
    }
  }
  unread.clear();
  return unreadable || hashes.contains(hash);
}

}  // namespace vorlix::sync
