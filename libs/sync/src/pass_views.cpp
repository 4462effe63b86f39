#include "vorlix/sync/pass_views.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/base_view.h"
#include "vorlix/sync/collisions.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/reconciler.h"
#include "vorlix/sync/remote_view.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kTarget = "vorlix_sync::engine";

// Folder path on disk -> the writing it was re-keyed to; the keys are views
// into the scanned view.
using FolderRenames = std::unordered_map<std::string_view, std::string>;

// `path` under the renamed folder that holds it most closely (the longest
// `from`), or `path` itself when no renamed folder holds it.
std::string renamed_path(const FolderRenames& renames, const std::string& path) {
  if (renames.empty()) return path;
  FolderRenames::const_iterator renamed = renames.end();
  const auto folder = nearest_folder_where(path, [&](std::string_view f) {
    renamed = renames.find(f);
    return renamed != renames.end();
  });
  return folder ? renamed->second + path.substr(folder->size()) : path;
}

// The paths the entries and the service write that are not on disk as written:
// a path is re-keyed only to one of these, so when there are none no path is.
std::vector<const std::string*> writings_missing_on_disk(const LocalView& scanned, const BaseView& base,
                                                         const RemoteView& remote) {
  std::vector<const std::string*> missing;
  auto on_disk = scanned.begin();
  for (const auto& [path, entry] : base) {
    // Both maps are in path order: one forward walk finds each path.
    while (on_disk != scanned.end() && on_disk->first < path) ++on_disk;
    if (on_disk == scanned.end() || on_disk->first != path) missing.push_back(&path);
  }
  for (const auto& [id, item] : remote) {
    if (!item.deleted && item.rel_path && !scanned.contains(*item.rel_path)) missing.push_back(&*item.rel_path);
  }
  return missing;
}

// Which paths can share a collision key with a scanned path and with a
// missing writing at once. Keys are equal only when the keys of their folders
// are, so a path can only when its folder's key is both a missing writing's
// folder's and a scanned path's folder's; a folder's key is computed once,
// so a pass keys each folder and not each of its files. The texts viewed
// must outlive this.
class KeyCandidates {
 public:
  KeyCandidates(const LocalView& scanned, const std::vector<const std::string*>& missing) {
    std::unordered_set<std::string_view> missing_folders;
    for (const std::string* m : missing) missing_folders.insert(folder_key(*m));
    for (const auto& [p, entry] : scanned) {
      if (const std::string& k = folder_key(p); missing_folders.contains(k)) shared_.insert(k);
    }
  }

  bool contains(std::string_view path) { return shared_.contains(folder_key(path)); }

 private:
  const std::string& folder_key(std::string_view path) {
    auto [it, fresh] = keys_.try_emplace(parent_path(path));
    if (fresh) it->second = collision_key(it->first);
    return it->second;
  }

  std::unordered_map<std::string_view, std::string> keys_;  // folder -> its key; nodes never move
  std::unordered_set<std::string_view> shared_;             // views into keys_
};

void report_collisions(const SyncEngine& engine, const std::vector<CollisionRecord>& collisions,
                       PassReport& report) {
  for (const CollisionRecord& c : collisions) {
    logf(LogLevel::Warn, kTarget, "collision de casse/normalisation: {} ({}) non synchronisé", c.rel_path,
         c.remote_id);
    (void)store::log_activity_if_changed(*engine.store, "error", c.rel_path, std::string("down"),
                                         std::string("collision de casse/normalisation — non synchronisé"));
    ++report.errors;
  }
}

// Reported once each: the row is written again only after another one for the path.
void report_held_back(const SyncEngine& engine, const std::vector<std::string>& held) {
  for (const std::string& path : held) {
    (void)store::log_activity_if_changed(*engine.store, "blocked", path, std::string("up"),
                                         std::string("collision de casse/normalisation — non envoyé"));
  }
}

// One "error" row for each name this device cannot hold, where it lies; a failed write is ignored.
void report_refused_names(const SyncEngine& engine, const HeldPlaces& held) {
  for (const std::string& path : held.with(HeldReason::RefusedName)) {
    (void)store::log_activity_if_changed(*engine.store, "error", path, std::string("down"),
                                         std::string("nom intranslatable sur cet appareil — non synchronisé"));
  }
}

// The rows set aside at or under the excluded folders' copies (`held`), by path.
std::expected<BaseView, std::string> set_aside_rows(store::Store& store, const HeldPlaces& held) {
  auto rows = rows_at(store, held.with(HeldReason::ExcludedHere));
  if (!rows) return std::unexpected(rows.error());
  BaseView aside;
  for (store::Entry& row : *rows) {
    if (row.status != "ignored") continue;
    std::string path = row.rel_path;
    aside.try_emplace(std::move(path), base_entry_of(std::move(row)));
  }
  return aside;
}

// Writes the row of each folder that folders_without_rows finds, at the local
// folder standing for it, and adds it to the base view. One the service holds
// at or under an excluded place is held where it lies, as any tracked item
// there, or what is made in it here would go up into the excluded folder.
// Not for a folder that has a row already (an excluded one recorded, set
// aside, where the service places it): one row per id, or the set-aside row
// would become a tracked one at a local folder that is not its copy, and its
// turn would delete that folder here and the exclusion's record with it.
std::expected<void, std::string> restore_folder_rows(const SyncEngine& engine, PassViews& views,
                                                     const std::function<bool(const std::string&)>& tracked,
                                                     HeldPlaces& held) {
  const std::vector<std::string> excluded = held.with(HeldReason::ExcludedOnService);
  for (auto& [id, path] : folders_without_rows(views.base, views.local, views.remote, tracked)) {
    auto recorded = store::entry_by_id(*engine.store, id);
    if (!recorded) return std::unexpected(recorded.error().text());
    if (*recorded) continue;
    const RemoteItem& item = views.remote.at(id);
    if (is_excluded_path(excluded, *item.rel_path)) held.add(path, HeldReason::ExcludedHere);
    store::Entry row;
    row.remote_id = id;
    row.item_type = "folder";
    row.parent_remote_id = item.parent_id;
    row.name = std::string(last_name(path));  // where it stands here; the move brings the service's name
    row.rel_path = std::move(path);
    row.remote_updated_at = item.updated_at;
    if (auto w = store::upsert_entry(*engine.store, row); !w) return std::unexpected(w.error().text());
    add_base_entry(views.base, std::move(row));
  }
  return {};
}

}  // namespace

SameFile same_file_in(store::Mirror mirror) {
  return [mirror = std::move(mirror)](const std::string& on_disk, const std::string& other) {
    auto a = mirror.symlink_metadata(on_disk);
    auto b = mirror.symlink_metadata(other);
    return a && b && a->same_file(*b);
  };
}

LocalView align_local_paths(LocalView scanned, const BaseView& base, const RemoteView& remote,
                            const SameFile& same_file) {
  const std::vector<const std::string*> missing = writings_missing_on_disk(scanned, base, remote);
  if (missing.empty()) return scanned;  // the usual case, without a key computed
  KeyCandidates candidates(scanned, missing);
  // Collision key -> how the service (first) or the entries write it; the views outlive the map.
  // A path that is no candidate has a key that no scanned path has or that
  // only writings on disk have: it would re-key nothing.
  std::unordered_map<std::string, const std::string*> writing;
  for (const auto& [path, entry] : base) {
    if (candidates.contains(path)) writing.insert_or_assign(collision_key(path), &path);
  }
  for (const auto& [id, item] : remote) {
    if (!item.deleted && item.rel_path && candidates.contains(*item.rel_path)) {
      writing.insert_or_assign(collision_key(*item.rel_path), &*item.rel_path);
    }
  }

  FolderRenames renames;
  std::unordered_map<std::string_view, std::string> rekeyed;  // scanned path -> its other writing
  for (const auto& [p, entry] : scanned) {
    std::string q = renamed_path(renames, p);
    // A re-keyed folder keeps its key, so q's key is p's.
    auto it = candidates.contains(p) ? writing.find(collision_key(q)) : writing.end();
    // When both writings exist on disk they are two items; an unproven match keeps the disk's writing.
    if (it != writing.end() && *it->second != q && !scanned.contains(*it->second) && same_file(p, *it->second)) {
      q = *it->second;
    }
    if (q == p) continue;
    if (entry.is_dir) renames.emplace(p, q);
    rekeyed.emplace(p, std::move(q));
  }
  if (rekeyed.empty()) return scanned;  // the usual case: no path changes its writing

  LocalView result;
  for (auto& [p, entry] : scanned) {
    auto q = rekeyed.find(p);
    result.insert_or_assign(q == rekeyed.end() ? p : std::move(q->second), std::move(entry));
  }
  return result;
}

namespace {

// One reading of the views (prepare_views), the collisions found left for the caller to report.
std::expected<PassViews, SyncError> read_views(SyncEngine& engine, const ReceivedItems& received,
                                               const std::vector<std::string>& exclusions,
                                               std::vector<CollisionRecord>& left_out) {
  // The folder is walked meanwhile on a thread of its own; it only reads the
  // folder, so nothing it does is seen before the scan's checkpoint below.
  std::optional<std::expected<LocalWalk, SyncError>> walked;
  std::jthread walker([&] { walked = walk_local_tree(engine); });

  // Each row goes straight into both views: the whole table is never held as rows.
  PassViews views;
  std::vector<store::Entry> forgotten;  // rows under an ignored name
  std::vector<store::Entry> ignored;    // rows set aside by an exclusion
  auto read = store::for_each_entry(*engine.store, [&](store::Entry& e) {
    if (holds_ignored_name(e.rel_path)) {
      forgotten.push_back(e);
      return;
    }
    if (e.status == "ignored") ignored.push_back(e);
    views.remote.insert_or_assign(e.remote_id, remote_record_of(e));
    add_base_entry(views.base, std::move(e));
  });
  if (!read) return std::unexpected(read.error().text());
  for (const store::Entry& e : forgotten) (void)forget_ignored_entry(engine, e);  // the store's lock is free now

  std::unordered_set<std::string_view> untracked;  // ids only the feed brings
  for (const api::SyncItem& s : received.processed) {
    if (!views.remote.contains(s.id)) untracked.insert(s.id);
  }
  if (auto completed = complete_remote_view(views.remote, received.processed); !completed) {
    return std::unexpected(completed.error());
  }
  auto tracked = [&](const std::string& id) { return !untracked.contains(id); };
  auto held = hold_back(engine, {exclusions, received.processed, received.refused, std::move(ignored), tracked},
                        views.base, views.remote);
  if (!held) return std::unexpected(held.error());
  left_out = std::move(held->left_out);
  auto set_aside = set_aside_rows(*engine.store, held->places);
  if (!set_aside) return std::unexpected(set_aside.error());
  views.set_aside = std::move(*set_aside);
  if (auto marked = mark_racily_clean(*engine.store, views.base, views.set_aside); !marked) {
    return std::unexpected(marked.error());
  }

  if (auto c = checkpoint(engine, "scan", std::nullopt, 0, 0); !c) return std::unexpected(c.error());
  walker.join();
  if (held->moved_copies) walked = walk_local_tree(engine);  // the walk may have seen a folder before it moved
  if (!*walked) return std::unexpected(walked->error());
  auto scanned = finish_local_scan(engine, views.base, std::move(**walked), views.set_aside,
                                  held->places.with(HeldReason::ExcludedHere));
  if (!scanned) return std::unexpected(scanned.error());
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  views.local = align_local_paths(std::move(*scanned), views.base, views.remote, same_file_in(*mirror));
  if (auto restored = restore_folder_rows(engine, views, tracked, held->places); !restored) {
    return std::unexpected(restored.error());
  }
  if (auto followed = follow_copies_moved_here(*engine.store, *mirror, views.base, views.local, views.remote,
                                                 held->places, views.set_aside);
      !followed) {
    return std::unexpected(followed.error());
  }
  views.held = std::move(held->places);
  return views;
}

}  // namespace

std::expected<PassViews, SyncError> prepare_views(SyncEngine& engine, const ReceivedItems& received,
                                                  const std::vector<std::string>& exclusions, PassReport& report) {
  std::vector<CollisionRecord> left_out;
  auto views = read_views(engine, received, exclusions, left_out);
  if (views && !views->held.copies_moved_here.empty()) {
    // The rows of a copy the person moved here only now lie where it does:
    // what was judged from them before it was found (an item the service
    // moved out of it, unchanged, read as missing where its row lay and so
    // kept held) is judged again from there in this pass, not the next one.
    auto moved_here = std::move(views->held.copies_moved_here);
    views = read_views(engine, received, exclusions, left_out);
    if (views) {
      std::ranges::move(views->held.copies_moved_here, std::back_inserter(moved_here));
      views->held.copies_moved_here = std::move(moved_here);
    }
  }
  if (!views) return views;
  report_collisions(engine, left_out, report);
  report_refused_names(engine, views->held);
  return views;
}

namespace {

// The rows the exclusions keep out of the pass: those narrowed out of the base
// (`taken`) and, when the plan trashes something, the set-aside rows of the
// excluded folders' copies. Their items still lie on the service, where a
// trash may take them along.
BaseView rows_kept_out(const std::vector<PlanAction>& plan, BaseView set_aside, BaseView taken) {
  if (std::ranges::none_of(plan, [](const PlanAction& a) { return std::holds_alternative<TrashRemote>(a); })) {
    return taken;
  }
  taken.merge(set_aside);
  return taken;
}

}  // namespace

std::expected<CheckedPlan, SyncError> plan_pass(SyncEngine& engine, PassViews views,
                                                const std::set<std::string>& read_only_ids, PassReport& report) {
  auto excluded = load_selective_exclusions(*engine.store);
  if (!excluded) return std::unexpected(SyncError(excluded.error()));
  if (auto since = hold_back_excluded_since(*engine.store, views.held, *excluded, views.remote); !since) {
    return std::unexpected(SyncError(since.error()));
  }
  NarrowedPass narrowed = narrow_held(views.held, std::move(views.base), std::move(views.local), std::move(views.remote));
  report_held_back(engine, narrowed.untracked_here);

  std::vector<PlanAction> plan = reconcile(narrowed.views.base, narrowed.views.local, narrowed.views.remote,
                                            narrowed.on_service);
  plan = filter_read_only_actions(std::move(plan), read_only_ids, narrowed.views.remote, *engine.store, report.errors);
  const BaseView kept_out = rows_kept_out(plan, std::move(views.set_aside), std::move(narrowed.views.taken));
  if (auto guard = check_mass_deletion(*engine.store, plan, narrowed.views.base, narrowed.views.local,
                                       narrowed.views.remote, narrowed.removed, kept_out);
      !guard) {
    return std::unexpected(guard.error());
  }
  return CheckedPlan{std::move(plan), std::move(narrowed.views.remote), std::move(narrowed.held_here),
                     std::move(narrowed.removed), std::move(narrowed.trashed_held)};
}

}  // namespace vorlix::sync
