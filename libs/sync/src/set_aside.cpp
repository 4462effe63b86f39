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
  return row.local_size ? row.local_size : row.size_bytes;
}
const std::optional<std::string>& recorded_hash(const store::Entry& row) {
  return row.local_hash ? row.local_hash : row.remote_hash;
}

}  // namespace

void SetAside::add(std::string place, std::string now, const store::Metadata& seen) {
  places_.push_back(place);
  const std::uint64_t size = seen.is_dir() ? 0 : static_cast<std::uint64_t>(seen.size);
  occupants_.push_back(
      Occupant{.place = std::move(place), .now = std::move(now), .folder = seen.is_dir(), .size = size});
}

void SetAside::add_service_copy(std::string place) { places_.push_back(std::move(place)); }

std::expected<bool, std::string> SetAside::holds_back(const SyncEngine& engine, const store::Entry& row,
                                                      std::span<const std::string> trashed) {
  if (occupants_.empty()) return false;
  const bool at_place = std::ranges::any_of(occupants_, [&](const Occupant& o) {
    return std::ranges::any_of(trashed, [&](const std::string& t) { return is_at_or_under(o.place, t); });
  });
  if (at_place) return true;
  auto files = file_rows(engine, row);
  if (!files) return std::unexpected(files.error());
  return std::ranges::any_of(occupants_, [&](Occupant& o) { return could_be(engine, o, *files); });
}

std::expected<bool, std::string> SetAside::newest_could_be(const SyncEngine& engine, const store::Entry& row) {
  if (occupants_.empty()) return false;
  auto files = file_rows(engine, row);
  if (!files) return std::unexpected(files.error());
  return could_be(engine, occupants_.back(), *files);
}

std::expected<std::vector<store::Entry>, std::string> SetAside::file_rows(const SyncEngine& engine,
                                                                         const store::Entry& row) const {
  std::vector<store::Entry> rows{row};
  if (row.item_type == "folder") {
    auto under = store::entries_under(*engine.store, row.rel_path);
    if (!under) return std::unexpected(under.error().text());
    rows = std::move(*under);
  }
  std::erase_if(rows, [](const store::Entry& e) {
    const auto size = recorded_size(e);
    return e.item_type == "folder" || !size || *size < 0 || !recorded_hash(e);
  });
  return rows;
}

bool SetAside::could_be(const SyncEngine& engine, Occupant& occupant, std::span<const store::Entry> files) {
  if (files.empty()) return false;
  std::vector<File>& inside = files_of(engine, occupant);
  if (occupant.unlisted) return true;
  return std::ranges::any_of(inside, [&](File& f) {
    return std::ranges::any_of(files, [&](const store::Entry& r) {
      return static_cast<std::uint64_t>(*recorded_size(r)) == f.size && same_content(engine, f, r);
    });
  });
}

std::vector<SetAside::File>& SetAside::files_of(const SyncEngine& engine, Occupant& occupant) {
  if (occupant.files) return *occupant.files;
  occupant.files.emplace();
  if (!occupant.folder) {
    occupant.files->push_back(File{occupant.now, occupant.size, std::nullopt});
    return *occupant.files;
  }
  auto listing = walk_folder(engine, occupant.now);
  if (!listing) {
    occupant.unlisted = true;
    return *occupant.files;
  }
  for (const auto& [path, entry] : *listing) {
    if (!entry.is_dir) occupant.files->push_back(File{path, entry.size, std::nullopt});
  }
  return *occupant.files;
}

bool SetAside::same_content(const SyncEngine& engine, File& file, const store::Entry& row) {
  const std::string& wanted = *recorded_hash(row);
  if (!file.hash) {
    auto mirror = require_mirror(engine);
    auto fd = mirror ? mirror->open_file(file.path) : std::unexpected(mirror.error());
    if (!fd) return true;  // unread, it may be that file
    auto hash = api::hash_file(std::move(*fd), engine.cancel_flag);
    if (!hash) return true;
    file.hash = std::move(*hash);
  }
  return *file.hash == wanted;
}

}  // namespace vorlix::sync
