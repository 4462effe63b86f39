// hold_back (held_places.h): what a pass holds back, and the rows it settles
// on the way.
#include "vorlix/sync/held_places.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "held_copy_identities.h"
#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/base_view.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/name_parts.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kTarget = "vorlix_sync::engine";

// Moves the local copy at `from` to `to`, making the folders that hold `to`,
// when it is a folder or a file and `to` is free; anything else leaves the
// disk as it is. `what` names the copy in the log.
bool move_local_copy(const store::Mirror& mirror, const std::string& from, const std::string& to,
                     std::string_view what) {
  auto meta = mirror.symlink_metadata(from);
  if (!meta || !(meta->is_dir() || meta->is_file())) return false;
  auto moved = create_parent_folders(mirror, to);
  if (moved) moved = mirror.rename_noreplace(from, to);
  if (!moved) {
    logf(LogLevel::Warn, kTarget, "{} laissé à sa place: {} → {} ({})", what, from, to, moved.error().text());
    return false;
  }
  logf(LogLevel::Info, kTarget, "{} déplacé: {} → {}", what, from, to);
  return true;
}

// Where the local copy of an item the service places at `place` goes here:
// into its service parent's folder where that folder lies here (the plan then
// moves the folder itself, when the service moved it too), or at the
// service's path when this device does not track the parent. None while that
// tracked folder is missing where its row lies: moved or deleted here (maybe
// into a held place, where it is held), it is settled first, and making it
// again at its row's path would split it in two.
std::expected<std::optional<std::string>, std::string> local_place(const store::Mirror& mirror, store::Store& store,
                                                                   const RemoteItem& item, const std::string& place) {
  if (!item.parent_id) return place;
  auto parent = store::entry_by_id(store, *item.parent_id);
  if (!parent) return std::unexpected(parent.error().text());
  if (!*parent || (*parent)->status == "ignored") return place;
  if (auto meta = mirror.symlink_metadata((*parent)->rel_path); !meta || !meta->is_dir()) return std::nullopt;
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

// Whether the held copy of `row` is as its rows (`set_aside`) recorded it:
// each row at or under it present, of its kind, a file with the size and time
// placed here, and nothing on disk under it that no row records. Only such a
// copy may leave its excluded folder: anything else under it was made here
// while excluded.
bool copy_as_recorded(const store::Mirror& mirror, const store::Entry& row,
                      const std::vector<store::Entry>& set_aside) {
  std::unordered_set<std::string_view> recorded;
  for (const store::Entry& e : set_aside) {
    if (!is_at_or_under(e.rel_path, row.rel_path)) continue;
    auto meta = mirror.symlink_metadata(e.rel_path);
    const bool as_recorded =
        meta && (e.item_type == "folder" ? meta->is_dir() : meta->is_file() && unchanged_since_row(e, *meta));
    if (!as_recorded) return false;
    recorded.insert(e.rel_path);
  }
  if (row.item_type != "folder") return true;
  std::vector<std::string> folders{row.rel_path};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto entries = mirror.read_dir(folder);
    if (!entries) return false;
    for (const store::DirEntry& d : *entries) {
      if (!(d.metadata.is_dir() || d.metadata.is_file()) || is_ignored_name(d.name)) continue;
      std::string path = child_rel_path(folder, d.name);
      if (!recorded.contains(path)) return false;
      if (d.metadata.is_dir()) folders.push_back(std::move(path));
    }
  }
  return true;
}

// Leaves unplaced every service item at or under one of `places`: the
// service's own place of a held copy that stays, and what it holds there.
// Unplaced, they are queued again and come down once the folder is included.
void unplace_items_at(RemoteView& remote, const std::vector<std::string>& places) {
  if (places.empty()) return;
  for (auto& [id, item] : remote) {
    if (item.rel_path && is_excluded_path(places, *item.rel_path)) item.rel_path.reset();
  }
}

// The service holds `id`, live, at or under one of `excluded`.
bool held_inside(const RemoteView& remote, const std::string& id, const std::vector<std::string>& excluded) {
  const auto it = remote.find(id);
  return it != remote.end() && !it->second.deleted && it->second.rel_path &&
         is_excluded_path(excluded, *it->second.rel_path);
}

// The service holds `id`, or trashed it, in a folder this device has no
// record of: one it made inside an excluded folder, where the item was last
// seen, or inside a folder that is itself under one (the chain of live
// folders placed nowhere reaches an unknown one; a folder a pass received
// inside an excluded one is unknown too: no row records it). Only a place
// held back can hold such a folder: everything else the feed delivers. A
// later pass reads the item from its row and cannot place it; it stays held,
// trashed or not, until a whole listing places that folder.
bool under_an_unknown_folder(const RemoteView& remote, const std::string& id) {
  std::unordered_set<std::string_view> seen;
  for (auto it = remote.find(id); it != remote.end() && seen.insert(it->first).second;) {
    const RemoteItem& item = it->second;
    if ((item.deleted && it->first != id) || item.rel_path || !item.parent_id) return false;
    it = remote.find(*item.parent_id);
    if (it == remote.end()) return true;
  }
  return false;
}

// The excluded folder (one of `exclusions`) that `folder`, or a folder
// holding it, is, by the chain of parents `remote` knows.
std::optional<std::string> excluded_above(const std::optional<std::string>& folder,
                                          const std::vector<std::string>& exclusions, const RemoteView& remote) {
  std::unordered_set<std::string_view> seen;
  for (const std::optional<std::string>* parent = &folder; *parent && seen.insert(**parent).second;) {
    if (std::ranges::find(exclusions, **parent) != exclusions.end()) return **parent;
    const auto up = remote.find(**parent);
    if (up == remote.end()) return std::nullopt;
    parent = &up->second.parent_id;
  }
  return std::nullopt;
}

// The excluded folder inside which `id` lies, held, now the service no longer
// places it (trashed, or placed nowhere): the one its last word on the item
// holds it inside; else the one holding `holder`, the tracked folder held here
// around its copy (the service may have moved the folders between out of it,
// or trashed the item before moving its folder in); else the one its row
// holds it inside: a place the service moved out and trashed before a pass
// saw it outside left held, with what was made in it here.
std::expected<std::optional<std::string>, std::string> trashed_while_held_inside(
    store::Store& store, const std::string& id, const std::optional<std::string>& holder,
    const std::vector<std::string>& exclusions, const RemoteView& remote) {
  const auto it = remote.find(id);
  if (it == remote.end() || (!it->second.deleted && it->second.rel_path)) return std::nullopt;
  if (auto folder = excluded_above(it->second.parent_id, exclusions, remote)) return folder;
  if (auto folder = excluded_above(holder, exclusions, remote)) return folder;
  auto row = store::entry_by_id(store, id);
  if (!row) return std::unexpected(row.error().text());
  return *row ? excluded_above((*row)->parent_remote_id, exclusions, remote) : std::nullopt;
}

// Its copy stays held, rows and all, until `folder` is included again. The
// row of the trashed item names that folder as its parent: the folders
// between them may have no row here, and a later pass, reading the item from
// its row, still finds it inside; the whole listing read at the inclusion
// settles it as the service's deletion (feed.h).
std::expected<void, std::string> keep_trashed_while_held(store::Store& store, const std::string& id,
                                                         const std::string& folder, const RemoteView& remote) {
  if (!remote.at(id).deleted) return {};
  auto row = store::entry_by_id(store, id);
  if (!row) return std::unexpected(row.error().text());
  if (!*row || (*row)->parent_remote_id == folder) return {};
  (*row)->parent_remote_id = folder;
  if (auto w = store::upsert_entry(store, **row); !w) return std::unexpected(w.error().text());
  return {};
}

// Where a received item whose name this device cannot hold lies: in its
// folder's place, or at the bare name when its folder has none.
std::string refused_place(const api::SyncItem& item, const RemoteView& remote) {
  const auto parent = item.parent_id ? remote.find(*item.parent_id) : remote.end();
  const bool placed = parent != remote.end() && parent->second.rel_path;
  return placed ? child_rel_path(*parent->second.rel_path, item.name) : item.name;
}

// Forgets the rows at or under `place` that no tracked item owns; their files
// stay on disk, untouched, held back with the folder recorded there.
std::expected<void, std::string> forget_unowned_rows(store::Store& store, const std::string& place, BaseView& base,
                                                     const RemoteView& remote, const HeldPlaces& held) {
  auto rows = store::entries_under(store, place);
  if (!rows) return std::unexpected(rows.error().text());
  auto at = store::entry_by_path(store, place);
  if (!at) return std::unexpected(at.error().text());
  if (*at) rows->push_back(**at);
  for (const store::Entry& e : *rows) {
    if (owner_of(e.rel_path, base, remote, held) == PlaceOwner::TrackedItem) continue;
    if (auto gone = store::delete_entry(store, e.remote_id); !gone) return std::unexpected(gone.error().text());
    if (auto b = base.find(e.rel_path); b != base.end() && b->second.remote_id == e.remote_id) base.erase(b);
  }
  return {};
}

// A held row whose item this pass receives trashed stays, made its own
// parent: a cycle the remote view places nowhere, nor anything under it, so
// that no later pass, reading the item from its row, holds back what the
// service puts at its old place or fetches what is gone. The copy stays on
// disk, untouched and held, and the row is the record of what lay here when
// it was set aside: the whole listing read at the inclusion settles it as the
// service's deletion (feed.h), so an unchanged copy follows the trash and what
// changed here is sent again. Rows of a folder included again are left to
// the merge, which knows the item is gone.
std::expected<void, std::string> settle_trashed_rows(store::Store& store, const std::vector<api::SyncItem>& processed,
                                                     const std::vector<store::Entry>& held) {
  std::unordered_set<std::string_view> trashed;
  for (const api::SyncItem& s : processed) {
    if (s.trashed_at) trashed.insert(s.id);
  }
  for (store::Entry row : held) {
    if (!trashed.contains(row.remote_id) || row.parent_remote_id == row.remote_id) continue;
    row.parent_remote_id = row.remote_id;
    if (auto w = store::upsert_entry(store, row); !w) return std::unexpected(w.error().text());
  }
  return {};
}

// A set-aside row of an item the service trashed while it was held (its own
// parent), which the service holds nowhere this device can place.
bool trashed_while_held(const store::Entry& row, const RemoteView& remote) {
  const auto it = remote.find(row.remote_id);
  return row.parent_remote_id == row.remote_id && (it == remote.end() || !it->second.rel_path);
}

// Whether the tracked item whose row lies at `path`, held here inside an
// excluded folder (its row still names a parent there) and moved out of it by
// the service, stays held: its copy is not as its rows recorded it.
std::expected<bool, std::string> stays_held_leaving(const SyncEngine& engine, const std::string& path,
                                                    const std::vector<std::string>& exclusions,
                                                    const std::vector<std::string>& excluded,
                                                    const RemoteView& remote) {
  auto row = store::entry_by_path(*engine.store, path);
  if (!row) return std::unexpected(row.error().text());
  if (!*row || !(*row)->parent_remote_id) return false;
  const std::string& parent = *(*row)->parent_remote_id;
  if (std::ranges::find(exclusions, parent) == exclusions.end() && !held_inside(remote, parent, excluded)) {
    return false;
  }
  auto rows = rows_at(*engine.store, {path});
  if (!rows) return std::unexpected(rows.error());
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  return !copy_as_recorded(*mirror, **row, *rows);
}

// A copy included again carries along the copy of a folder still excluded
// inside it, rows and all: that copy is held where its row lies now.
std::expected<void, std::string> follow_carried_copies(store::Store& store, const std::vector<std::string>& exclusions,
                                                       HeldPlaces& held) {
  constexpr auto kHere = static_cast<unsigned>(HeldReason::ExcludedHere);
  for (auto it = held.paths.begin(); it != held.paths.end();) {
    it->second &= ~kHere;
    it = it->second == 0 ? held.paths.erase(it) : std::next(it);
  }
  for (const std::string& id : exclusions) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (*row) held.add((*row)->rel_path, HeldReason::ExcludedHere);
  }
  return {};
}

// Where the copy here of the excluded folder `id`, which has no row, lies: a
// folder of no row on disk holding the rows of its children, as a left-out
// twin's children are placed here under the twin's own name. None when no
// such folder is here.
std::expected<std::optional<std::string>, std::string> unrecorded_copy(const SyncEngine& engine, const std::string& id,
                                                                      const BaseView& base, const RemoteView& remote) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  for (const auto& [path, entry] : base) {
    const auto item = remote.find(entry.remote_id);
    if (item == remote.end() || item->second.parent_id != id) continue;
    const std::string folder(parent_path(path));
    if (folder.empty() || base.contains(folder)) continue;
    if (auto meta = mirror->symlink_metadata(folder); meta && meta->is_dir()) return folder;
  }
  return std::nullopt;
}

// Whether a row of `base` lands at or under `place`, away from its own
// item's place, carried by the nearest tracked folder holding it, which the
// plan moves (a TrackedItem the service placed elsewhere: landing_place).
bool lands_at(const std::string& place, const BaseView& base, const RemoteView& remote, const HeldPlaces& held) {
  return std::ranges::any_of(base, [&](const auto& row) {
    const std::string landed = landing_place(row.first, base, remote);
    if (landed == row.first || !is_at_or_under(landed, place)) return false;
    const auto item = remote.find(row.second.remote_id);
    if (item != remote.end() && item->second.rel_path == landed) return false;
    const auto folder =
        nearest_folder_where(row.first, [&](std::string_view f) { return base.contains(std::string(f)); });
    return folder && owner_of(*folder, base, remote, held) == PlaceOwner::TrackedItem;
  });
}

// An excluded item this device has no row for is recorded, set aside, where
// its copy lies here (unrecorded_copy), else where the service places it now:
// a pass that does not receive it again still knows where it is, and what
// lies in its copy is held with the rows there. Not at or under another
// excluded folder's copy, whose rows it would take over: that copy holds the
// place, and its inclusion reads the whole listing, which brings the item
// again. Nor where the row of an item the service still holds stands (a
// tracked item the plan moves away, a held one its item's move frees) or
// lands with the tracked folder the plan moves holding it (a held copy stays
// in the pass's folder move): the two rows would claim one path. Then the item
// is left unplaced, received again until a pass records it: a pass that
// neither records nor receives it forgets it, and what is made here at its
// place would go up against its name on every pass. At the service's place,
// the rows no tracked item owns are forgotten: what lies there is its copy.
// Answers the path recorded, if any.
std::expected<std::optional<std::string>, std::string> record_excluded_row(const SyncEngine& engine,
                                                                          const std::string& id, BaseView& base,
                                                                          RemoteView& remote,
                                                                          const HeldPlaces& held) {
  const auto it = remote.find(id);
  if (it == remote.end() || it->second.deleted || !it->second.rel_path) return std::nullopt;
  const RemoteItem& item = it->second;
  auto here = unrecorded_copy(engine, id, base, remote);
  if (!here) return std::unexpected(here.error());
  const std::string place = here->value_or(*item.rel_path);
  if (is_excluded_path(held.with(HeldReason::ExcludedHere), place)) return std::nullopt;
  const bool live_row_there = base.contains(place) && owner_of(place, base, remote, held) != PlaceOwner::GoneItem;
  if (live_row_there || lands_at(place, base, remote, held)) {
    it->second.rel_path.reset();
    return std::nullopt;
  }
  store::Store& store = *engine.store;
  if (!*here) {
    if (auto forgotten = forget_unowned_rows(store, place, base, remote, held); !forgotten) {
      return std::unexpected(forgotten.error());
    }
  }
  store::Entry row{.remote_id = id,
                   .item_type = item.is_dir ? "folder" : "file",
                   .parent_remote_id = item.parent_id,
                   .name = item.name,
                   .rel_path = place,
                   .size_bytes = item.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*item.size))
                                           : std::nullopt,
                   .remote_updated_at = item.updated_at,
                   .remote_hash = item.hash,
                   .status = "ignored"};
  if (auto written = store::upsert_entry(store, row); !written) return std::unexpected(written.error().text());
  return place;
}

// For each outermost row of `ignored` (rows set aside) outside the excluded
// folders' copies, or of an item `leaving` them (the service moved it out of
// every excluded folder) whose copy is as recorded (copy_as_recorded), whose
// item the service now places elsewhere,
// outside every excluded place, moves its local copy there when the place is free on disk:
// into the service parent's folder where it lies here, or, when this device
// does not track that parent, at the service's path, whose folders are made.
// A tracked item owning the place is moved on by the plan first, and this
// copy, its rows kept, follows its own item as any tracked one does; a copy
// bound for a held place waits where it lies. The rows
// follow the copy, still set aside, so that the inclusion merges it with the
// service's item instead of making the old name again. A copy that cannot
// move (something new at the place, a refused rename) keeps its rows where it
// lies: included, it rejoins the base there and the plan's own move carries
// it (an untracked occupant becomes a conflict copy); never is it forgotten
// and sent as a new item. A leaving copy changed here stays held where it
// lies, rows and all, and the service's place of its item goes into
// `kept_places`. Updates `ignored` to match; answers whether
// anything moved on disk.
std::expected<bool, std::string> follow_included_items(const SyncEngine& engine, std::vector<store::Entry>& ignored,
                                                       const HeldPlaces& held, const BaseView& base,
                                                       const RemoteView& remote,
                                                       const std::unordered_set<std::string_view>& leaving,
                                                       std::vector<std::string>& kept_places) {
  const std::vector<std::string> copies = held.with(HeldReason::ExcludedHere);
  const std::vector<std::string> excluded = held.with(HeldReason::ExcludedOnService);
  std::ranges::sort(ignored, {}, &store::Entry::rel_path);  // a folder before what it holds
  bool any_moved = false;
  std::vector<std::string> followed;
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const store::Entry row = ignored[i];
    const bool excluded_copy = is_excluded_path(copies, row.rel_path);
    if ((excluded_copy && !leaving.contains(row.remote_id)) ||
        is_excluded_path(followed, row.rel_path)) {
      continue;  // a copy still excluded, or one that goes (or stays) with its folder
    }
    const auto it = remote.find(row.remote_id);
    if (it == remote.end() || it->second.deleted || !it->second.rel_path || *it->second.rel_path == row.rel_path) {
      continue;
    }
    const std::string& place = *it->second.rel_path;
    auto mirror = require_mirror(engine);
    if (!mirror) return std::unexpected(mirror.error().text());
    auto found = local_place(*mirror, *engine.store, it->second, place);
    if (!found) return std::unexpected(found.error());
    const std::optional<std::string>& to = *found;
    if (to == row.rel_path) continue;
    followed.push_back(row.rel_path);
    if (is_excluded_path(excluded, place)) continue;
    if (excluded_copy && !copy_as_recorded(*mirror, row, ignored)) {
      kept_places.push_back(place);
      continue;
    }
    if (!to) continue;  // its service parent's folder is not where its row lies: wait
    // A tracked item's own turn comes first; a held place (another copy, or
    // the one around this copy) stays as it is: the copy waits where it lies.
    if (owner_of(*to, base, remote, held) != PlaceOwner::LocalFile) continue;
    if (!move_local_copy(*mirror, row.rel_path, *to, "dossier ré-inclus")) continue;
    any_moved = true;
    // The rows follow the copy and keep what both sides held when it was set aside.
    store::Entry own = row;  // where the service holds it now: a later pass reads its place from the row
    own.rel_path = *to;
    own.name = it->second.name;
    own.parent_remote_id = it->second.parent_id;
    if (auto kept = store::rename_entry_subtree(*engine.store, row.rel_path, *to, own); !kept) {
      return std::unexpected(kept.error().text());
    }
    followed.push_back(*to);
    ignored[i] = own;
    for (store::Entry& e : ignored) {
      if (is_at_or_under(e.rel_path, row.rel_path)) e.rel_path = *to + e.rel_path.substr(row.rel_path.size());
    }
  }
  return any_moved;
}

// Each row of `ignored` (rows set aside) outside every one of `copies` (the
// excluded folders' local copies) belongs to a folder included again. When
// its local copy is still here, of its kind (and, for a file, placed here
// once), it rejoins `base` and the store as it was recorded: the plan then
// merges the copy with the service's item knowing what both held when it was
// set aside, so an unchanged copy takes the service's version, a copy whose
// item the service moved follows it as any tracked item does, and only a
// change on both sides makes a conflict copy. The row of an item trashed
// while held (carried out by a folder the service moved out, in whatever
// pass) is settled as the service's deletion, as the inclusion's whole
// listing does: an unchanged copy follows the trash, what changed here stays
// and goes up. Any other such row is forgotten: its item comes down again as
// new. The row keeps the name and parent it holds: where its copy lies at
// the service's place, follow_held_items gives it the service's; elsewhere
// the plan's move does, or, failed, keeps the item's change for replay.
std::expected<void, std::string> rejoin_included_rows(const SyncEngine& engine, std::vector<store::Entry> ignored,
                                                      const std::vector<std::string>& copies, const RemoteView& remote,
                                                      BaseView& base) {
  if (ignored.empty()) return {};
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  std::erase_if(ignored, [&](const store::Entry& row) { return is_excluded_path(copies, row.rel_path); });
  const auto trashed = std::ranges::stable_partition(ignored, [&](const store::Entry& row) {
    return !trashed_while_held(row, remote) || !copy_still_here(*mirror, row);
  });
  std::ranges::sort(trashed, {}, &store::Entry::rel_path);  // a folder before what it holds
  if (auto settled = settle_trashed_while_held(engine, {trashed.begin(), trashed.end()}); !settled) return settled;
  ignored.erase(trashed.begin(), trashed.end());
  for (store::Entry& row : ignored) {
    if (!copy_still_here(*mirror, row)) {
      if (auto gone = store::delete_entry(*engine.store, row.remote_id); !gone) {
        return std::unexpected(gone.error().text());
      }
      if (auto b = base.find(row.rel_path); b != base.end() && b->second.remote_id == row.remote_id) base.erase(b);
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

// Gives the rows of the items this pass received the service's name and
// parent, their paths unchanged, where no action of the plan will: rows set
// aside, rows of tracked items the service placed at or under one of
// `places` (held back where they lie here), and rows already at the service's
// place (a held item the service brought back to where it lies here). Later
// passes, which read these items from the rows, then see where the service
// holds them.
std::expected<void, std::string> follow_held_items(store::Store& store, const std::vector<api::SyncItem>& processed,
                                                   const std::vector<store::Entry>& set_aside,
                                                   const std::vector<std::string>& places, const BaseView& base,
                                                   const RemoteView& remote) {
  std::unordered_set<std::string_view> aside;
  for (const store::Entry& e : set_aside) aside.insert(e.remote_id);
  std::vector<store::HeldPlace> held;
  for (const api::SyncItem& s : processed) {
    if (s.trashed_at) continue;
    const auto it = remote.find(s.id);
    const std::string* place = it != remote.end() && it->second.rel_path ? &*it->second.rel_path : nullptr;
    const auto row = place ? base.find(*place) : base.end();
    const bool in_place = row != base.end() && row->second.remote_id == s.id;
    if (!aside.contains(s.id) && !in_place && !(place && is_excluded_path(places, *place))) continue;
    held.push_back({s.id, s.name, s.parent_id ? std::optional<std::string_view>(*s.parent_id) : std::nullopt});
  }
  if (auto followed = store::follow_held_places(store, held); !followed) {
    return std::unexpected(followed.error().text());
  }
  return {};
}

// Adds `ids`, whose rows were just set aside, to the exclusion list recorded
// as applied, at once rather than at the pass's commit: were the folder
// included again before any pass commits, the next pass must still read the
// whole listing to settle those rows.
std::expected<void, std::string> note_set_aside(store::Store& store, const std::vector<std::string>& ids) {
  auto read = read_applied_exclusions(store);
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> applied = std::move(*read);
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

// Where the tracked items that stay in the pass are to move: the service's
// place of each one the service holds elsewhere than its row, outside every
// excluded place.
std::unordered_set<std::string_view> wanted_places(const BaseView& base, const RemoteView& remote,
                                                   const std::vector<std::string>& excluded) {
  std::unordered_set<std::string_view> wanted;
  for (const auto& [path, entry] : base) {
    const auto it = remote.find(entry.remote_id);
    if (it == remote.end() || it->second.deleted || !it->second.rel_path || *it->second.rel_path == path ||
        is_excluded_path(excluded, *it->second.rel_path)) {
      continue;
    }
    wanted.insert(*it->second.rel_path);
  }
  return wanted;
}

// Moves the entries of `view` (a base or a local view) at or under `from` to
// the same places under `to`.
template <typename View>
void rekey_subtree(View& view, const std::string& from, const std::string& to) {
  std::vector<typename View::node_type> moved;
  if (auto at = view.find(from); at != view.end()) moved.push_back(view.extract(at));
  const std::string prefix = from + "/";
  for (auto b = view.lower_bound(prefix); b != view.end() && b->first.starts_with(prefix);) {
    moved.push_back(view.extract(b++));
  }
  for (auto& node : moved) {
    node.key() = to + node.key().substr(from.size());
    if constexpr (requires { node.mapped().rel_path; }) node.mapped().rel_path = node.key();
    view.insert(std::move(node));
  }
}

// The held copy at `at` stands where a tracked item is to go: at its place
// or over it, now or once a tracked folder holding it moves. Landing with
// that folder on a tracked row that leaves its place is no obstacle: the
// plan settles that row without taking the copy for its item.
bool in_the_way(const std::string& at, const std::unordered_set<std::string_view>& wanted, const BaseView& base,
                const RemoteView& remote) {
  const std::string landed = landing_place(at, base, remote);
  return std::ranges::any_of(wanted, [&](std::string_view w) { return is_at_or_under(w, at) || w == landed; });
}

// Whether the folder `row` records lies at its path here: a folder, and for
// an excluded folder's copy, the one last seen there. The person may have
// renamed the copy away (found only after the scan, follow_copies_moved_here)
// or made another folder at its name: a held place moved in there was carried
// off with the copy's rows, and went up from where it lay as new.
std::expected<bool, std::string> lies_at_its_row(store::Store& store, const store::Mirror& mirror,
                                                 const store::Entry& row) {
  if (auto meta = mirror.symlink_metadata(row.rel_path); !meta || !meta->is_dir()) return false;
  auto last_seen = load_held_copy_identities(store);
  if (!last_seen) return std::unexpected(last_seen.error());
  const auto last = last_seen->find(row.remote_id);
  if (last == last_seen->end()) return true;
  auto here = mirror.identity(row.rel_path);
  return here && here->may_be(last->second);
}

// Where a held copy at `at` may make room to, in order: into the folder where
// its own item's service parent lies here, when no tracked item is there or
// goes there; beside itself under a temporary name. Nothing when it has no row.
std::expected<std::optional<std::pair<store::Entry, std::vector<std::string>>>, std::string> room_for(
    store::Store& store, const store::Mirror& mirror, const std::string& at,
    const std::unordered_set<std::string_view>& wanted, const BaseView& base, const RemoteView& remote) {
  auto row = store::entry_by_path(store, at);
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::nullopt;
  std::vector<std::string> places;
  const auto item = remote.find((*row)->remote_id);
  if (item != remote.end() && !item->second.deleted && item->second.parent_id) {
    auto parent = store::entry_by_id(store, *item->second.parent_id);
    if (!parent) return std::unexpected(parent.error().text());
    auto lies = *parent ? lies_at_its_row(store, mirror, **parent) : std::expected<bool, std::string>(false);
    if (!lies) return std::unexpected(lies.error());
    if (*lies) {
      std::string to = child_rel_path((*parent)->rel_path, item->second.name);
      if (!is_at_or_under(to, at) && !wanted.contains(to) && !base.contains(to)) places.push_back(std::move(to));
    }
  }
  places.push_back(child_rel_path(parent_path(at), temporary_name(last_name(at))));
  return std::pair{std::move(**row), std::move(places)};
}

// A held copy makes room for a tracked item it stands in the way of (room_for),
// and its rows follow; a copy that cannot move stays, and so does the
// tracked item, whose move waits. Updates `held`, `copies` (the excluded
// folders' own copies) and `base`; answers whether anything moved on disk.
std::expected<bool, std::string> make_room(const SyncEngine& engine, HeldPlaces& held,
                                           std::vector<std::string>& copies, BaseView& base,
                                           const RemoteView& remote) {
  // Only a held copy can stand in the way: without one, the places wanted
  // (one per tracked item the service moved, every file of a renamed folder)
  // are not gathered.
  const std::vector<std::string> copies_here = held.with(HeldReason::ExcludedHere);
  if (copies_here.empty()) return false;
  const auto wanted = wanted_places(base, remote, held.with(HeldReason::ExcludedOnService));
  if (wanted.empty()) return false;
  store::Store& store = *engine.store;
  bool any_moved = false;
  for (const std::string& at : copies_here) {
    if (!in_the_way(at, wanted, base, remote)) continue;
    auto mirror = require_mirror(engine);
    if (!mirror) return std::unexpected(mirror.error().text());
    auto room = room_for(store, *mirror, at, wanted, base, remote);
    if (!room) return std::unexpected(room.error());
    if (!*room) continue;
    auto& [row, places] = **room;
    // A copy no longer here (moved or removed by the user) leaves only its rows to move.
    const bool here = mirror->symlink_metadata(at).has_value();
    const auto to_it = std::ranges::find_if(places, [&](const std::string& to) {
      return !here || move_local_copy(*mirror, at, to, "copie retenue, pour libérer la place d’un élément suivi");
    });
    if (to_it == places.end()) continue;
    const std::string& to = *to_it;
    store::Entry own = row;  // its name and parent stay the service's
    own.rel_path = to;
    if (auto moved = store::rename_entry_subtree(store, at, to, own); !moved) {
      return std::unexpected(moved.error().text());
    }
    rekey_subtree(base, at, to);
    const unsigned reasons = held.paths.at(at) & ~static_cast<unsigned>(HeldReason::ExcludedHere);
    if (reasons) {
      held.paths[at] = reasons;
    } else {
      held.paths.erase(at);
    }
    held.add(to, HeldReason::ExcludedHere);
    std::ranges::replace(copies, at, to);
    any_moved = true;
  }
  return any_moved;
}

// Leaves unplaced each set-aside item that lies outside every excluded place
// on the service although this pass did not receive it: its record here is
// older than the service's (what the feed brought while it was held is not in
// it). Answers whether there was one: the next pass must then read the whole
// listing.
bool unplace_stale_records(const HoldBackInput& in, const std::vector<store::Entry>& set_aside,
                           const std::vector<std::string>& excluded, RemoteView& remote) {
  std::unordered_set<std::string_view> received;
  for (const api::SyncItem& s : in.processed) received.insert(s.id);
  bool stale = false;
  for (const store::Entry& row : set_aside) {
    if (received.contains(row.remote_id) ||
        std::ranges::find(in.exclusions, row.remote_id) != in.exclusions.end()) {
      continue;
    }
    const auto it = remote.find(row.remote_id);
    if (it == remote.end() || it->second.deleted || !it->second.rel_path ||
        is_excluded_path(excluded, *it->second.rel_path)) {
      continue;
    }
    it->second.rel_path.reset();
    stale = true;
  }
  return stale;
}

// Sets aside the rows at or under the excluded folders' copies and takes them
// out of `base`. Only their own rows: another item's row may stand where the
// service now places one.
std::expected<void, std::string> set_aside_copies(store::Store& store, const std::vector<std::string>& copies,
                                                  const std::vector<std::string>& exclusions, BaseView& base) {
  if (copies.empty()) return {};
  if (auto m = store::mark_entries_ignored(store, copies); !m) return std::unexpected(m.error().text());
  if (auto noted = note_set_aside(store, exclusions); !noted) return std::unexpected(noted.error());
  std::erase_if(base, [&](const auto& item) { return is_excluded_path(copies, item.first); });
  return {};
}
}  // namespace

std::expected<std::vector<store::Entry>, std::string> rows_at(store::Store& store,
                                                              const std::vector<std::string>& copies) {
  std::vector<store::Entry> rows;
  for (const std::string& copy : copies) {
    auto at = store::entry_by_path(store, copy);
    if (!at) return std::unexpected(at.error().text());
    if (*at) rows.push_back(**at);
    auto under = store::entries_under(store, copy);
    if (!under) return std::unexpected(under.error().text());
    std::ranges::move(*under, std::back_inserter(rows));
  }
  return rows;
}

std::expected<HeldBack, std::string> hold_back(const SyncEngine& engine, HoldBackInput in, BaseView& base,
                                               RemoteView& remote) {
  store::Store& store = *engine.store;
  HeldBack out;
  HeldPlaces& held = out.places;
  held.exclusions = in.exclusions;
  for (std::string& place : excluded_paths(in.exclusions, remote)) held.add(std::move(place), HeldReason::ExcludedOnService);
  {
    // A name inside an excluded folder is not synchronised, so it collides with nothing.
    RemoteView inside = take_items_at(remote, held.with(HeldReason::ExcludedOnService));
    out.left_out = find_name_collisions(remote, in.tracked);
    remote.merge(inside);
  }
  for (const CollisionRecord& c : out.left_out) held.add(c.rel_path, HeldReason::LeftOutTwin);
  for (const api::SyncItem& item : in.refused) held.add(refused_place(item, remote), HeldReason::RefusedName);

  std::vector<std::string> unrecorded;  // excluded items with no row yet
  for (const std::string& id : in.exclusions) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (*row) {
      held.add((*row)->rel_path, HeldReason::ExcludedHere);
    } else {
      unrecorded.push_back(id);
    }
  }
  // Items the service moved out of every excluded folder leave the copies
  // here as if included again, when nothing of them changed here: received
  // now, their place is known afresh. The others stay held where they lie.
  std::unordered_set<std::string_view> leaving;
  const std::vector<std::string> service_places = held.with(HeldReason::ExcludedOnService);
  for (const api::SyncItem& s : in.processed) {
    const auto it = remote.find(s.id);
    if (s.trashed_at || it == remote.end() || !it->second.rel_path ||
        is_excluded_path(service_places, *it->second.rel_path) ||
        std::ranges::find(in.exclusions, s.id) != in.exclusions.end()) {
      continue;
    }
    leaving.insert(s.id);
  }
  // Before recording: a copy moved away may free the place an excluded item goes to.
  std::vector<std::string> kept_places;
  auto moved = follow_included_items(engine, in.ignored, held, base, remote, leaving, kept_places);
  if (!moved) return std::unexpected(moved.error());
  out.moved_copies = *moved;
  if (*moved) {
    if (auto carried = follow_carried_copies(store, in.exclusions, held); !carried) {
      return std::unexpected(carried.error());
    }
  }
  // The service's place of a copy that stays held is held as an excluded
  // folder's is: what lies here there is not sent against the item's name.
  for (const std::string& place : kept_places) held.add(place, HeldReason::ExcludedOnService);
  std::vector<std::string> recorded_now;
  for (const std::string& id : unrecorded) {
    auto recorded = record_excluded_row(engine, id, base, remote, held);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) continue;
    held.add(std::move(**recorded), HeldReason::ExcludedHere);
    recorded_now.push_back(id);
  }
  // Unticked with no row (forgotten by a reset), the copy was not known at
  // the untick: which folder it is is remembered now that its place is.
  if (!recorded_now.empty()) {
    auto mirror = require_mirror(engine);
    if (!mirror) return std::unexpected(mirror.error().text());
    if (auto kept = remember_excluded_copies(store, *mirror, recorded_now); !kept) return std::unexpected(kept.error());
  }
  std::vector<std::string> copies = held.with(HeldReason::ExcludedHere);  // the excluded folders' own
  if (auto rejoined = rejoin_included_rows(engine, std::move(in.ignored), copies, remote, base); !rejoined) {
    return std::unexpected(rejoined.error());
  }
  // A tracked item the service moved into an excluded folder is held back
  // where it lies here, and so is one the service trashes there, and one it
  // moves out again while its copy holds what was made here meanwhile.
  const std::vector<std::string> excluded = held.with(HeldReason::ExcludedOnService);
  if (!in.exclusions.empty()) {
    std::vector<std::string> moved_in;
    for (const auto& [path, entry] : base) {
      if (is_excluded_path(copies, path)) {
        // Not set aside yet (excluded since the last pass): what the service
        // moved out leaves the copy only as recorded, as it would once set
        // aside. Changed here, it went into the quarantine as the service's
        // item came down at its new place: an edit made before the untick, lost.
        if (!leaving.contains(entry.remote_id)) continue;
        auto kept = stays_held_leaving(engine, path, in.exclusions, excluded, remote);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) kept_places.push_back(*remote.at(entry.remote_id).rel_path);
        continue;
      }
      // A row under a place already held is held with it, but one trashed
      // there still names the excluded folder as its parent (the one holding
      // that place, when the item's own chain reaches none): else a later
      // pass reads it from its row as live wherever its folder goes next, and
      // fetches what is gone.
      const auto holder = std::ranges::find_if(moved_in, [&](const std::string& m) { return is_at_or_under(path, m); });
      const bool inside_held = holder != moved_in.end();
      const auto holder_id = inside_held ? std::optional<std::string>(base.at(*holder).remote_id) : std::nullopt;
      const auto folder = trashed_while_held_inside(store, entry.remote_id, holder_id, in.exclusions, remote);
      if (!folder) return std::unexpected(folder.error());
      if (*folder) {
        if (auto kept = keep_trashed_while_held(store, entry.remote_id, **folder, remote); !kept) {
          return std::unexpected(kept.error());
        }
        if (!inside_held) moved_in.push_back(path);
        continue;
      }
      if (inside_held) continue;
      if (excluded.empty()) continue;  // no excluded place on the service to hold it
      if (held_inside(remote, entry.remote_id, excluded) || under_an_unknown_folder(remote, entry.remote_id)) {
        moved_in.push_back(path);
        continue;
      }
      if (!leaving.contains(entry.remote_id)) continue;
      auto kept = stays_held_leaving(engine, path, in.exclusions, excluded, remote);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) {
        kept_places.push_back(*remote.at(entry.remote_id).rel_path);
        moved_in.push_back(path);
      }
    }
    for (std::string& path : moved_in) held.add(std::move(path), HeldReason::ExcludedHere);
    for (const std::string& place : kept_places) held.add(place, HeldReason::ExcludedOnService);
  }
  unplace_items_at(remote, kept_places);
  auto room = make_room(engine, held, copies, base, remote);
  if (!room) return std::unexpected(room.error());
  out.moved_copies = out.moved_copies || *room;
  if (auto marked = set_aside_copies(store, copies, in.exclusions, base); !marked) {
    return std::unexpected(marked.error());
  }
  auto set_aside = rows_at(store, copies);
  if (!set_aside) return std::unexpected(set_aside.error());
  for (const store::Entry& row : *set_aside) held.set_aside.emplace(row.rel_path, base_entry_of(store::Entry(row)));
  if (auto settled = settle_trashed_rows(store, in.processed, *set_aside); !settled) return std::unexpected(settled.error());
  if (auto f = follow_held_items(store, in.processed, *set_aside, excluded, base, remote); !f) {
    return std::unexpected(f.error());
  }
  if (unplace_stale_records(in, *set_aside, excluded, remote)) {
    if (auto asked = ask_for_full_listing(store); !asked) return std::unexpected(asked.error());
  }
  return out;
}

namespace {

// The copy found standing where a tracked row lies, whose item left that
// place (moved or deleted here), or where a tracked item is to go, steps
// aside beside itself under a temporary name, the local view following: its
// rows cannot share the row's place, and the row then reads as missing
// there, its item found where it went; the item coming would wait on it, and
// the plan read what the copy holds as that item's.
std::optional<std::string> step_aside(const store::Mirror& mirror, const std::string& at, LocalView& local) {
  std::string to = child_rel_path(parent_path(at), temporary_name(last_name(at)));
  if (!move_local_copy(mirror, at, to, "copie retenue, pour libérer la place d’un élément suivi")) return std::nullopt;
  rekey_subtree(local, at, to);
  return to;
}

// Moves the rows and held places of the copy at `copy` to `there`, where it lies now.
std::expected<void, std::string> follow_copy(store::Store& store, store::Entry own, const std::string& there,
                                             HeldPlaces& held, BaseView& set_aside) {
  constexpr auto kHere = static_cast<unsigned>(HeldReason::ExcludedHere);
  const std::string copy = own.rel_path;
  own.rel_path = there;  // its name and parent stay the service's
  if (auto moved = store::rename_entry_subtree(store, copy, there, own); !moved) {
    return std::unexpected(moved.error().text());
  }
  rekey_subtree(held.set_aside, copy, there);
  rekey_subtree(set_aside, copy, there);
  std::vector<std::string> carried;  // the places held here at or under the copy
  for (auto& [path, reasons] : held.paths) {
    if ((reasons & kHere) && is_at_or_under(path, copy)) carried.push_back(path);
  }
  for (const std::string& path : carried) {
    if ((held.paths[path] &= ~kHere) == 0) held.paths.erase(path);
    held.add(there + path.substr(copy.size()), HeldReason::ExcludedHere);
  }
  logf(LogLevel::Info, kTarget, "copie retenue suivie là où elle a été déplacée: {} → {}", copy, there);
  held.copies_moved_here.emplace_back(copy, there);
  return {};
}

}  // namespace

std::expected<void, std::string> follow_copies_moved_here(store::Store& store, const store::Mirror& mirror,
                                                          const BaseView& base, LocalView& local,
                                                          const RemoteView& remote, HeldPlaces& held,
                                                          BaseView& set_aside) {
  constexpr auto kHere = static_cast<unsigned>(HeldReason::ExcludedHere);
  auto last_seen = load_held_copy_identities(store);
  if (!last_seen) return std::unexpected(last_seen.error());
  const IdentityOf identity_of = [&](const std::string& path) -> std::optional<store::Identity> {
    auto identity = mirror.identity(path);
    if (!identity) return std::nullopt;  // gone meanwhile: not the copy
    return *identity;
  };
  HeldCopyIdentities seen;  // of the folders excluded now: found anew, or kept until found
  for (const std::string& id : held.exclusions) {
    const auto recorded = last_seen->find(id);
    if (recorded != last_seen->end()) seen.insert(*recorded);
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (!*row || (*row)->status != "ignored" || (*row)->item_type != "folder") continue;
    std::string lies = (*row)->rel_path;
    const auto last = recorded == last_seen->end() ? std::nullopt : std::optional(recorded->second);
    const auto at = local.find(lies);
    const bool folder_here = at != local.end() && at->second.is_dir;
    // A folder at the copy's place that is not the one last seen there was
    // made at its name once the copy left: the copy is where it went.
    const auto here_now = folder_here && last ? identity_of(lies) : std::nullopt;
    if (!folder_here || (here_now && !here_now->may_be(*last))) {
      if (!(held.paths.contains(lies) && held.paths.at(lies) & kHere)) continue;
      const auto found = where_copy_lies(lies, held, base, local, last, identity_of);
      std::optional<std::string> there;
      if (found) there = found->path;
      if (there && (base.contains(*there) ||
                    in_the_way(*there, wanted_places(base, remote, held.with(HeldReason::ExcludedOnService)), base,
                               remote))) {
        there = step_aside(mirror, *there, local);
      }
      if (!there && !folder_here) {
        // A number alone, its folder gone, would take the next folder made
        // that is given it: not kept beyond the first pass that finds none.
        if (!found && last && last->stamp == store::Identity::Stamp::None) seen.erase(id);
        continue;
      }
      if (there && found->guessed) {
        // Perhaps a new folder given the copy's freed number: held where it
        // lies while the folder is excluded, the copy's rows staying where
        // the copy lay, so that the inclusion brings the service's folder
        // down there and this one goes up as a folder of its own.
        held.add(*there, HeldReason::ExcludedHere);
        logf(LogLevel::Info, kTarget, "dossier retenu, peut-être la copie retenue de {} : {}", lies, *there);
        continue;
      }
      if (there) {
        if (auto followed = follow_copy(store, std::move(**row), *there, held, set_aside); !followed) return followed;
        lies = *there;
      }
    }
    if (auto identity = identity_of(lies)) seen.insert_or_assign(id, *identity);
  }
  if (seen == *last_seen) return {};
  return save_held_copy_identities(store, seen);
}

}  // namespace vorlix::sync
