#include "vorlix/sync/excluded_folders.h"

#include <algorithm>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/filters.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kTarget = "vorlix_sync::engine";

// Moves the local copy at `from` to `to` when it is a folder and `to` is free;
// anything else leaves the disk as it is (the copy then joins the service as a
// new folder, so nothing is lost).
bool move_local_copy(const store::Mirror& mirror, const std::string& from, const std::string& to) {
  auto meta = mirror.symlink_metadata(from);
  if (!meta || !meta->is_dir()) return false;
  if (auto moved = mirror.rename_noreplace(from, to); !moved) {
    logf(LogLevel::Warn, kTarget, "dossier ré-inclus laissé à sa place: {} → {} ({})", from, to, moved.error().text());
    return false;
  }
  logf(LogLevel::Info, kTarget, "dossier ré-inclus suivi à sa nouvelle place: {} → {}", from, to);
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> excluded_places(store::Store& store,
                                                                     const std::vector<std::string>& ids,
                                                                     const RemoteView& remote) {
  std::vector<std::string> places = excluded_paths(ids, remote);
  for (const std::string& id : ids) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (*row && std::ranges::find(places, (*row)->rel_path) == places.end()) places.push_back((*row)->rel_path);
  }
  return places;
}

RemoteView take_excluded_items(RemoteView& remote, const std::vector<std::string>& excluded) {
  RemoteView taken;
  if (excluded.empty()) return taken;
  for (auto it = remote.begin(); it != remote.end();) {
    const auto& path = it->second.rel_path;
    if (path && is_excluded_path(excluded, *path)) {
      taken.insert(remote.extract(it++));
    } else {
      ++it;
    }
  }
  return taken;
}

std::expected<bool, std::string> follow_included_folders(const SyncEngine& engine, std::vector<IgnoredFolder> ignored,
                                                         const std::vector<std::string>& excluded,
                                                         const RemoteView& remote) {
  std::ranges::sort(ignored, {}, &IgnoredFolder::second);  // a folder before what it holds
  bool moved = false;
  std::vector<std::string> followed;
  for (const auto& [id, path] : ignored) {
    if (is_excluded_path(excluded, path) || is_excluded_path(followed, path)) continue;
    const auto it = remote.find(id);
    if (it == remote.end() || it->second.deleted || !it->second.rel_path || *it->second.rel_path == path) continue;
    const std::string& place = *it->second.rel_path;
    if (!is_excluded_path(excluded, place)) {
      auto mirror = require_mirror(engine);
      if (!mirror) return std::unexpected(mirror.error().text());
      moved = move_local_copy(*mirror, path, place) || moved;
    }
    // The rows would keep the old name taken in the store; the service's full
    // listing, read again for the inclusion, brings every item they knew.
    if (auto forgotten = store::delete_entries_at(*engine.store, path); !forgotten) {
      return std::unexpected(forgotten.error().text());
    }
    followed.push_back(path);
  }
  return moved;
}

}  // namespace vorlix::sync
