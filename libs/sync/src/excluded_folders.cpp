#include "vorlix/sync/excluded_folders.h"

#include <algorithm>
#include <iterator>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/base_view.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kTarget = "vorlix_sync::engine";

// Moves the local copy at `from` to `to`, making the folders that hold `to`,
// when it is a folder or a file and `to` is free; anything else leaves the
// disk as it is (the copy then joins the service as a new item or a conflict
// copy, so nothing is lost).
bool move_local_copy(const store::Mirror& mirror, const std::string& from, const std::string& to) {
  auto meta = mirror.symlink_metadata(from);
  if (!meta || !(meta->is_dir() || meta->is_file())) return false;
  auto moved = create_parent_folders(mirror, to);
  if (moved) moved = mirror.rename_noreplace(from, to);
  if (!moved) {
    logf(LogLevel::Warn, kTarget, "dossier ré-inclus laissé à sa place: {} → {} ({})", from, to, moved.error().text());
    return false;
  }
  logf(LogLevel::Info, kTarget, "dossier ré-inclus suivi à sa nouvelle place: {} → {}", from, to);
  return true;
}

// Where the local copy of an item the service places at `place` goes here:
// into its service parent's folder where that folder lies here (the plan then
// moves the folder itself, when the service moved it too), or at the
// service's path when this device does not track the parent.
std::expected<std::string, std::string> local_place(store::Store& store, const RemoteItem& item,
                                                    const std::string& place) {
  if (!item.parent_id) return place;
  auto parent = store::entry_by_id(store, *item.parent_id);
  if (!parent) return std::unexpected(parent.error().text());
  if (!*parent || (*parent)->status == "ignored") return place;
  return (*parent)->rel_path + "/" + std::string(last_name(place));
}

// Whether the copy a set-aside row recorded is still here, of the row's kind;
// a file row must also hold what was placed here, or there is no base to merge with.
bool copy_still_here(const store::Mirror& mirror, const store::Entry& row) {
  auto meta = mirror.symlink_metadata(row.rel_path);
  if (!meta) return false;
  if (row.item_type == "folder") return meta->is_dir();
  return meta->is_file() && row.local_size.has_value();
}

bool held_by_service(const RemoteView& remote, const std::string& id) {
  const auto it = remote.find(id);
  return it != remote.end() && !it->second.deleted;
}

// The service holds the item outside every excluded place, where the plan can
// follow it. An item it holds inside one is out of every plan, as if gone.
bool held_outside(const RemoteView& remote, const std::string& id, const std::vector<std::string>& places) {
  const auto it = remote.find(id);
  return it != remote.end() && !it->second.deleted &&
         !(it->second.rel_path && is_excluded_path(places, *it->second.rel_path));
}

// Forgets the row at `path` and those under it whose items the service no
// longer holds outside the excluded places; the files stay on disk, untouched.
std::expected<void, std::string> forget_gone_rows(store::Store& store, const store::Entry& row,
                                                  const RemoteView& remote, const std::vector<std::string>& places) {
  auto under = store::entries_under(store, row.rel_path);
  if (!under) return std::unexpected(under.error().text());
  under->push_back(row);
  for (const store::Entry& e : *under) {
    if (held_outside(remote, e.remote_id, places)) continue;
    if (auto gone = store::delete_entry(store, e.remote_id); !gone) return std::unexpected(gone.error().text());
  }
  return {};
}

// An excluded item this device has no row for is recorded, set aside, where
// the service places it now: a pass that does not receive it again still knows
// where it is. A row of an item the service still holds elsewhere keeps that
// path (the plan moves it away first); a row of one it no longer holds, or
// holds inside an excluded folder (a file the service moved into the folder
// made at its name), gives way, so the local copy there is held back with the
// excluded folder and meets it again when the folder is included. Answers the
// row, if any.
std::expected<std::optional<store::Entry>, std::string> record_excluded_item(store::Store& store, const std::string& id,
                                                                             const RemoteView& remote,
                                                                             const std::vector<std::string>& places) {
  if (!held_by_service(remote, id) || !remote.at(id).rel_path) return std::nullopt;
  const RemoteItem& item = remote.at(id);
  auto taken = store::entry_by_path(store, *item.rel_path);
  if (!taken) return std::unexpected(taken.error().text());
  if (*taken && held_outside(remote, (*taken)->remote_id, places)) return std::nullopt;
  if (*taken) {
    if (auto forgotten = forget_gone_rows(store, **taken, remote, places); !forgotten) {
      return std::unexpected(forgotten.error());
    }
  }
  store::Entry row{.remote_id = id,
                   .item_type = item.is_dir ? "folder" : "file",
                   .parent_remote_id = item.parent_id,
                   .name = item.name,
                   .rel_path = *item.rel_path,
                   .size_bytes = item.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*item.size))
                                           : std::nullopt,
                   .remote_updated_at = item.updated_at,
                   .remote_hash = item.hash,
                   .status = "ignored"};
  if (auto written = store::upsert_entry(store, row); !written) return std::unexpected(written.error().text());
  return row;
}

}  // namespace

std::vector<std::string> ExcludedPlaces::all() const {
  std::vector<std::string> both = local;
  both.insert(both.end(), service.begin(), service.end());
  return both;
}

std::expected<ExcludedPlaces, std::string> excluded_places(store::Store& store, const std::vector<std::string>& ids,
                                                           const RemoteView& remote) {
  ExcludedPlaces places{{}, excluded_paths(ids, remote)};
  for (const std::string& id : ids) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (!*row) {
      auto recorded = record_excluded_item(store, id, remote, places.service);
      if (!recorded) return std::unexpected(recorded.error());
      *row = std::move(*recorded);
    }
    if (*row) places.local.push_back((*row)->rel_path);
  }
  return places;
}

NarrowedViews narrow_excluded(const ExcludedPlaces& places, const RemoteView& inside, BaseView base, LocalView local,
                              RemoteView remote) {
  std::vector<std::string> held_here = places.local;
  for (const auto& [path, entry] : base) {
    if (inside.contains(entry.remote_id) && !is_excluded_path(places.local, path)) held_here.push_back(path);
  }
  NarrowedViews narrowed = narrow_views(held_here, std::move(base), std::move(local), std::move(remote));
  if (places.service.empty()) return narrowed;
  std::erase_if(narrowed.remote, [&](const auto& item) {
    return item.second.rel_path && is_excluded_path(places.service, *item.second.rel_path);
  });
  std::vector<std::string> held;  // service places with no tracked item standing here
  std::ranges::copy_if(places.service, std::back_inserter(held),
                       [&](const std::string& p) { return !narrowed.base.contains(p); });
  std::erase_if(narrowed.local, [&](const auto& entry) { return is_excluded_path(held, entry.first); });
  return narrowed;
}

RemoteView take_excluded_items(RemoteView& remote, const std::vector<std::string>& places) {
  RemoteView taken;
  if (places.empty()) return taken;
  for (auto it = remote.begin(); it != remote.end();) {
    const auto& path = it->second.rel_path;
    if (path && is_excluded_path(places, *path)) {
      taken.insert(remote.extract(it++));
    } else {
      ++it;
    }
  }
  return taken;
}

std::expected<void, std::string> follow_excluded_items(store::Store& store, const std::vector<api::SyncItem>& processed,
                                                       const std::vector<std::string>& places, const RemoteView& remote) {
  if (places.empty()) return {};
  std::vector<store::HeldPlace> inside;
  for (const api::SyncItem& s : processed) {
    const auto it = remote.find(s.id);
    if (s.trashed_at || it == remote.end() || !it->second.rel_path || !is_excluded_path(places, *it->second.rel_path)) {
      continue;
    }
    inside.push_back({s.id, s.name, s.parent_id ? std::optional<std::string_view>(*s.parent_id) : std::nullopt});
  }
  if (auto followed = store::follow_held_places(store, inside); !followed) {
    return std::unexpected(followed.error().text());
  }
  return {};
}

std::expected<void, std::string> note_set_aside(store::Store& store, const std::vector<std::string>& ids) {
  std::vector<std::string> applied = read_applied_exclusions(store);
  const auto before = applied.size();
  for (const std::string& id : ids) {
    if (std::ranges::find(applied, id) == applied.end()) applied.push_back(id);
  }
  if (applied.size() == before) return {};
  auto text = write_text_array(applied);
  if (!text) return std::unexpected(text.error());
  if (auto written = store::set_config(store, "selective_sync_excluded_applied", *text); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

std::expected<bool, std::string> follow_included_items(const SyncEngine& engine, std::vector<store::Entry>& ignored,
                                                       const ExcludedPlaces& excluded, const RemoteView& remote) {
  const std::vector<std::string> places = excluded.all();
  std::ranges::sort(ignored, {}, &store::Entry::rel_path);  // a folder before what it holds
  bool any_moved = false;
  std::vector<std::string> followed;
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const store::Entry row = ignored[i];
    if (row.rel_path.empty() || is_excluded_path(excluded.local, row.rel_path) ||
        is_excluded_path(followed, row.rel_path)) {
      continue;  // forgotten, or a copy still excluded, or followed with its folder
    }
    const auto it = remote.find(row.remote_id);
    if (it == remote.end() || it->second.deleted || !it->second.rel_path || *it->second.rel_path == row.rel_path) {
      continue;
    }
    const std::string& place = *it->second.rel_path;
    auto to = local_place(*engine.store, it->second, place);
    if (!to) return std::unexpected(to.error());
    if (*to == row.rel_path) continue;
    followed.push_back(row.rel_path);
    if (is_excluded_path(places, place)) continue;
    // A tracked item stands there: the plan moves it on, and this copy, its
    // rows kept, follows its own item as any tracked one does.
    auto taken = store::entry_by_path(*engine.store, *to);
    if (!taken) return std::unexpected(taken.error().text());
    if (*taken && (*taken)->status != "ignored") continue;
    auto mirror = require_mirror(engine);
    if (!mirror) return std::unexpected(mirror.error().text());
    const bool moved = move_local_copy(*mirror, row.rel_path, *to);
    any_moved = any_moved || moved;
    // Moved, the rows follow the copy and keep what both sides held when it
    // was set aside; else the copy joins the service as new.
    store::Entry own = row;  // where the service holds it now: a later pass reads its place from the row
    own.rel_path = *to;
    own.name = it->second.name;
    own.parent_remote_id = it->second.parent_id;
    auto kept = moved ? store::rename_entry_subtree(*engine.store, row.rel_path, *to, own)
                      : store::delete_entries_at(*engine.store, row.rel_path);
    if (!kept) return std::unexpected(kept.error().text());
    if (moved) {
      followed.push_back(*to);
      ignored[i] = own;
    }
    for (store::Entry& e : ignored) {
      if (!is_at_or_under(e.rel_path, row.rel_path)) continue;
      e.rel_path = moved ? *to + e.rel_path.substr(row.rel_path.size()) : "";
    }
  }
  std::erase_if(ignored, [](const store::Entry& e) { return e.rel_path.empty(); });
  return any_moved;
}

std::expected<void, std::string> rejoin_included_rows(const SyncEngine& engine, std::vector<store::Entry> ignored,
                                                      const std::vector<std::string>& copies, BaseView& base) {
  if (ignored.empty()) return {};
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  for (store::Entry& row : ignored) {
    if (is_excluded_path(copies, row.rel_path)) continue;
    if (!copy_still_here(*mirror, row)) {
      if (auto gone = store::delete_entry(*engine.store, row.remote_id); !gone) {
        return std::unexpected(gone.error().text());
      }
      continue;
    }
    row.status = "synced";
    if (auto written = store::upsert_entry(*engine.store, row); !written) {
      return std::unexpected(written.error().text());
    }
    add_base_entry(base, std::move(row));
  }
  return {};
}

}  // namespace vorlix::sync
