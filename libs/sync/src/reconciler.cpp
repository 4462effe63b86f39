#include "vorlix/sync/reconciler.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rel_path.h"
#include "vorlix/sync/held_places.h"

namespace vorlix::sync {
namespace {

using Plan = std::vector<PlanAction>;

bool same_size(const std::optional<std::int64_t>& tracked, std::uint64_t size) {
  return tracked && *tracked >= 0 && static_cast<std::uint64_t>(*tracked) == size;
}

bool both_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

bool remote_changed(const BaseEntry& b, const RemoteItem& r) {
  if (r.hash && b.remote_hash) return *r.hash != *b.remote_hash;
  return r.updated_at != b.remote_updated_at && !b.is_folder;
}

// Whether a new local file is a tracked file missing locally, renamed: the
// same size and hash, or the same file time when the scan computed no hash.
bool rename_match(const BaseEntry& d, const LocalEntry& l) {
  if (!same_size(d.local_size, l.size) || !d.local_hash) return false;
  if (l.hash) return *d.local_hash == *l.hash;
  return d.local_mtime_ns && *d.local_mtime_ns == l.mtime_ns;
}

}  // namespace

// A hash the scan computed outweighs a matching size and time: a write in the
// same file-time tick as the row leaves both as they were.
bool local_unchanged(const BaseEntry& b, const LocalEntry& l) {
  if (l.hash && b.local_hash) return *l.hash == *b.local_hash;
  return same_size(b.local_size, l.size) && b.local_mtime_ns && *b.local_mtime_ns == l.mtime_ns;
}

namespace {

class Reconciler {
 public:
  Reconciler(const BaseView& base, const LocalView& local, const RemoteView& remote, const HeldOnService& held)
      : base_(base), local_(local), remote_(remote), held_(held) {}

  Plan run() {
    auto next_local = local_.begin();
    for (const auto& [path, entry] : base_) {
      // Both maps are in path order: one forward walk finds each local item.
      while (next_local != local_.end() && next_local->first < path) ++next_local;
      const bool here = next_local != local_.end() && next_local->first == path;
      tracked_entry(path, entry, here ? &next_local->second : nullptr);
    }
    std::ranges::sort(handled_);
    new_remote_items();
    new_local_items();
    local_renames();
    return std::move(plan_);
  }

 private:
  const LocalEntry* local_at(const std::string& path) const {
    auto it = local_.find(path);
    return it == local_.end() ? nullptr : &it->second;
  }

  // Which live remote item holds `path`. The index is built on first use (a
  // pass where nothing is gone and nothing is new never needs it): live
  // placeable paths -> id; on a shared path the greatest id wins.
  const std::string* path_owner(const std::string& path) {
    if (!path_index_built_) {
      path_index_.reserve(remote_.size());
      for (const auto& [id, item] : remote_) {
        if (!item.deleted && item.rel_path) path_index_.emplace_back(*item.rel_path, &id);
      }
      // Stable by path, so equal paths keep id order and the last one wins.
      std::ranges::stable_sort(path_index_, {}, &PathOwner::first);
      path_index_built_ = true;
    }
    auto it = std::ranges::upper_bound(path_index_, std::string_view(path), {}, &PathOwner::first);
    if (it == path_index_.begin() || std::prev(it)->first != path) return nullptr;
    return std::prev(it)->second;
  }

  // Remote items a tracked entry already settled, by node address, so the
  // walk over new remote items skips them (sorted once every entry is seen).
  void handle(const RemoteView::value_type* node) { handled_.push_back(node); }
  bool handled(const RemoteView::value_type* node) const { return std::ranges::binary_search(handled_, node); }

  bool is_base_id(std::string_view id) {
    if (!base_ids_built_) {
      base_ids_.reserve(base_.size());
      for (const auto& [path, entry] : base_) base_ids_.insert(entry.remote_id);
      base_ids_built_ = true;
    }
    return base_ids_.contains(id);
  }

  // One tracked entry: whether its remote item is gone or moved and whether a
  // local item stands at its path decide its actions, by kind below.
  void tracked_entry(const std::string& p, const BaseEntry& b, const LocalEntry* l) {
    auto rit = remote_.find(b.remote_id);
    if (rit != remote_.end()) handle(&*rit);
    const RemoteItem* r = rit == remote_.end() ? nullptr : &rit->second;
    const bool gone = r == nullptr || r->deleted;

    if (gone) {
      const std::string* taken = path_owner(p);
      if (taken != nullptr && *taken != b.remote_id) {
        taken_path(p, b, l, *taken);
        return;
      }
    }
    const bool moved = !gone && r->rel_path && *r->rel_path != p;
    if (b.is_folder) {
      tracked_folder(p, b, l, r, gone, moved);
    } else if (l && !l->is_dir) {
      tracked_file_present(p, b, *l, r, gone, moved);
    } else {
      tracked_file_missing(p, b, l, r, gone, moved);
    }
  }

  // The tracked item is gone and another live item holds its path: the row is
  // forgotten, and an untracked newcomer of the same kind takes over the local
  // item (a folder adopted, an unchanged file given the newcomer's content)
  // rather than being planned as new beside it.
  void taken_path(const std::string& p, const BaseEntry& b, const LocalEntry* l, const std::string& x) {
    plan_.push_back(ForgetEntry{b.remote_id});
    if (is_base_id(x)) return;
    const auto& node = *remote_.find(x);
    const RemoteItem& r2 = node.second;
    if (l && l->is_dir && b.is_folder && r2.is_dir) {
      plan_.push_back(MkdirLocal{x, p});
      handle(&node);
    } else if (l && !l->is_dir && !b.is_folder && local_unchanged(b, *l) && !r2.is_dir) {
      plan_.push_back(DownloadEdit{x, p, r2.hash});
      handle(&node);
    }
  }

  // `q` holds a local item of the wanted kind that nothing tracks.
  bool untracked_local_at(const std::string& q, bool is_dir) const {
    const LocalEntry* at_q = local_at(q);
    return at_q && at_q->is_dir == is_dir && !base_.contains(q);
  }

  // A tracked folder. Present here, it follows the service (deleted when gone,
  // moved when moved). Missing here, it is forgotten when gone there, follows
  // an untracked local folder at its new place (here_before_moves), or is
  // trashed there unless it holds something this device never received.
  void tracked_folder(const std::string& p, const BaseEntry& b, const LocalEntry* l, const RemoteItem* r, bool gone,
                      bool moved) {
    if (l && l->is_dir) {
      if (gone) {
        plan_.push_back(DeleteLocal{b.remote_id, p});
      } else if (moved) {
        plan_.push_back(MoveLocal{b.remote_id, p, *r->rel_path});
      }
    } else if (gone) {
      plan_.push_back(ForgetEntry{b.remote_id});
      // A file made here in place of the folder the service let go of is new:
      // sent in this same pass, or a pass that only forgets the row would look
      // quiet while the file is still missing on the service.
      if (l) replaced_.push_back(&p);
    } else if (const std::string to = moved ? here_before_moves(*r->rel_path) : p; moved && untracked_local_at(to, true)) {
      plan_.push_back(MoveLocal{b.remote_id, p, to});
    } else if (r->rel_path && holds_held(*r->rel_path)) {
      around_held(p, b, *r->rel_path);
    } else if (r->rel_path && holds_unreceived(*r->rel_path)) {
      // The service holds something in the folder that this device never
      // received: trashed, it would live only in the service's trash. The
      // folder stays and comes back here; what this device knew inside it
      // is trashed item by item.
      plan_.push_back(MkdirLocal{b.remote_id, *r->rel_path});
    } else {
      plan_.push_back(TrashRemote{b.remote_id, p});
    }
  }

  // The service holds, strictly under `folder`, something this device holds back.
  bool holds_held(const std::string& folder) const {
    return std::ranges::any_of(held_.items, [&](const auto& item) { return is_strictly_under(item.path, folder); });
  }

  // A tracked folder missing here at `p`, whose service folder `q` holds
  // something this device holds back: trashed, it would take that along.
  // Renamed or moved here, each outermost such item is carried by id to its
  // place in the folder's new one, and the emptied folder goes (the apply
  // step trashes no folder a failed move leaves something in). Not when it
  // holds an item this device has no row of, which nothing carries: trashed,
  // that would live only in the service's trash. Then, or when the folder
  // was not found elsewhere, it stands and comes back here, what it tracks
  // trashed item by item, and what it holds back stays in it: the folder is
  // not renamed there, so a carry would move a held item nobody moved. Under
  // a folder that carries, the folders holding such an item go with it.
  void around_held(const std::string& p, const BaseEntry& b, const std::string& q) {
    if (std::ranges::any_of(carrying_, [&](const std::string* f) { return is_strictly_under(p, *f); })) return;
    if (auto carries = holds_unknown(q) ? std::nullopt : carried_to(p, q)) {
      std::ranges::move(*carries, std::back_inserter(plan_));
      carrying_.push_back(&p);
      plan_.push_back(TrashRemote{b.remote_id, p});
      return;
    }
    plan_.push_back(MkdirLocal{b.remote_id, q});
  }

  // The moves that carry what the service folder `q` holds back to the place
  // here of the tracked folder `p`, renamed or moved: each item by id, into
  // a folder that lies there here, at a place nothing takes, and outside `q`
  // on the service (moved here into a folder the service moved into it, `p`
  // lies there inside itself: carried so, the item would go with the trash
  // of the folder it was to leave), nor where `p`'s own row lands once this
  // plan moves the folders holding it (found there, the folder was carried
  // by them, not renamed: the move would resolve that place to `p` itself,
  // and the item would go with its trash). None when the folder was not
  // found elsewhere or one item cannot be carried so.
  std::optional<Plan> carried_to(const std::string& p, const std::string& q) {
    const auto there = held_.renamed_here.find(p);
    if (there == held_.renamed_here.end()) return std::nullopt;
    const std::string row_lands = row_after_planned_moves(p);
    Plan moves;
    for (const auto& item : held_.items) {
      if (!is_strictly_under(item.path, q) ||
          std::ranges::any_of(held_.items, [&](const auto& o) { return is_strictly_under(item.path, o.path); })) {
        continue;
      }
      std::string to = there->second + item.path.substr(q.size());
      const LocalEntry* folder = local_at(std::string(parent_path(to)));
      if (!item.id || !folder || !folder->is_dir || local_at(to) || path_owner(to) ||
          is_at_or_under(landing_place(to, base_, remote_), q) || is_at_or_under(to, row_lands)) {
        return std::nullopt;
      }
      moves.push_back(MoveRemote{*item.id, item.path, std::move(to)});
    }
    return moves;
  }

  // Where the row at `p` lies once the local moves this plan holds so far
  // have carried the folders holding it (a row follows its folder's move).
  std::string row_after_planned_moves(const std::string& p) const {
    std::string at = p;
    for (const auto& action : plan_) {
      const auto* move = std::get_if<MoveLocal>(&action);
      if (move && is_strictly_under(at, move->from_rel)) at = move->to_rel + at.substr(move->from_rel.size());
    }
    return at;
  }

  // Where the service's `path` lies here before this pass's local moves: below
  // the nearest tracked folder present here, which carries what lies under it
  // to its place on the service (built on first use). A tracked item found
  // missing here may lie there already, moved here as the service moved it:
  // its row follows it, or it would wait for a folder that waits for its row.
  std::string here_before_moves(const std::string& path) {
    if (!placed_folders_built_) {
      for (const auto& [p, entry] : base_) {
        const LocalEntry* l = local_at(p);
        const auto r = remote_.find(entry.remote_id);
        if (entry.is_folder && l && l->is_dir && r != remote_.end() && !r->second.deleted && r->second.rel_path) {
          placed_folders_.emplace(*r->second.rel_path, &p);
        }
      }
      placed_folders_built_ = true;
    }
    std::string here = path;
    nearest_folder_where(path, [&](std::string_view folder) {
      const auto it = placed_folders_.find(folder);
      if (it == placed_folders_.end()) return false;
      here = *it->second + path.substr(folder.size());
      return true;
    });
    return here;
  }

  // Some live item lies under `folder` in the remote view whose id no row of
  // the base knows: no move of this plan carries it out of the folder (the
  // folders holding such items built on first use).
  bool holds_unknown(const std::string& folder) {
    if (!unknown_holders_built_) {
      for (const auto& [id, item] : remote_) {
        if (item.deleted || !item.rel_path || is_base_id(id)) continue;
        outermost_folder_where(*item.rel_path, [&](std::string_view holder) {
          unknown_holders_.emplace(holder);
          return false;
        });
      }
      unknown_holders_built_ = true;
    }
    return unknown_holders_.contains(folder);
  }

  // Some live item lies under `folder` in the remote view that has no base
  // row at that place and version (built on first use).
  bool holds_unreceived(const std::string& folder) {
    if (!holders_built_) {
      std::unordered_map<std::string_view, const BaseEntry*> by_id;
      by_id.reserve(base_.size());
      for (const auto& [path, entry] : base_) by_id.emplace(entry.remote_id, &entry);
      for (const auto& [id, item] : remote_) {
        if (item.deleted || !item.rel_path) continue;
        const auto known = by_id.find(id);
        const bool received = known != by_id.end() && known->second->rel_path == *item.rel_path &&
                              known->second->remote_updated_at == item.updated_at;
        if (received) continue;
        // Every folder that holds it: none stops the walk.
        outermost_folder_where(*item.rel_path, [&](std::string_view folder) {
          holders_.emplace(folder);
          return false;
        });
      }
      holders_built_ = true;
    }
    return holders_.contains(folder);
  }

  // A tracked file present here. Gone there, it is deleted here unless edited
  // here (then sent again as new). Otherwise it follows a move there, and a
  // change on one side travels to the other; changed on both, equal contents
  // converge and different ones are a conflict.
  void tracked_file_present(const std::string& p, const BaseEntry& b, const LocalEntry& l, const RemoteItem* r,
                            bool gone, bool moved) {
    const bool unchanged = local_unchanged(b, l);
    if (gone) {
      if (unchanged) {
        plan_.push_back(DeleteLocal{b.remote_id, p});
      } else {
        plan_.push_back(ForgetEntry{b.remote_id});
        plan_.push_back(UploadNew{p});
      }
      return;
    }
    const bool changed = remote_changed(b, *r);
    if (unchanged && !changed) {
      if (moved) {
        plan_.push_back(MoveLocal{b.remote_id, p, *r->rel_path});
      } else if (r->updated_at != b.remote_updated_at) {
        // Same content in the same place under a new version: the row must
        // name that version, or the next local edit is refused (412) on
        // every pass, the change feed never sending the item again.
        plan_.push_back(AdoptConverged{b.remote_id, p});
      }
      return;
    }
    const std::string& t = moved ? *r->rel_path : p;
    if (moved) plan_.push_back(MoveLocal{b.remote_id, p, t});
    if (unchanged) {
      plan_.push_back(DownloadEdit{b.remote_id, t, r->hash});
    } else if (!changed) {
      plan_.push_back(UploadEdit{b.remote_id, t, r->updated_at});
    } else if (both_equal(l.hash, r->hash)) {
      plan_.push_back(AdoptConverged{b.remote_id, t});
    } else {
      plan_.push_back(Conflict{b.remote_id, t, r->hash});
    }
  }

  // A tracked file missing here (`l`: a folder made in its place). Gone there
  // too, its row is forgotten; changed there, it comes down again (following
  // a move onto an untracked local file at its new place). Unchanged there,
  // its row follows an untracked local file at its new place
  // (here_before_moves), or it waits for the rename pairing, which decides
  // between a move and a trash on the service.
  void tracked_file_missing(const std::string& p, const BaseEntry& b, const LocalEntry* l, const RemoteItem* r,
                            bool gone, bool moved) {
    if (gone) {
      plan_.push_back(ForgetEntry{b.remote_id});
      // As a file made in place of a folder the service let go of (tracked_folder).
      if (l) replaced_.push_back(&p);
      return;
    }
    const bool changed = remote_changed(b, *r);
    // Changed there, it comes down where the service holds it: only an
    // unchanged one is looked for before the moves, its row alone to follow.
    const std::string to = !moved ? p : changed ? *r->rel_path : here_before_moves(*r->rel_path);
    if (moved && untracked_local_at(to, false)) {
      plan_.push_back(MoveLocal{b.remote_id, p, to});
      if (changed) plan_.push_back(DownloadEdit{b.remote_id, *r->rel_path, r->hash});
    } else if (changed) {
      plan_.push_back(DownloadNew{b.remote_id, r->rel_path ? *r->rel_path : p, r->hash});
    } else {
      deferred_.push_back(&b);
    }
  }

  // Live remote items no tracked entry settled are new to this device: they
  // come down, converge with an equal local file, or conflict with a local
  // item of the same name.
  void new_remote_items() {
    for (const auto& node : remote_) {
      const auto& [id, item] = node;
      if (item.deleted || !item.rel_path || handled(&node)) continue;
      const std::string& s = *item.rel_path;
      if (item.is_dir) {
        plan_.push_back(MkdirLocal{id, s});
        continue;
      }
      const LocalEntry* l = local_at(s);
      if (l == nullptr) {
        plan_.push_back(DownloadNew{id, s, item.hash});
      } else if (leaves_for_elsewhere(s)) {
        // The tracked item here leaves for another place on the service: its
        // own turn moves it (or its row) away before the downloads, and the
        // file then takes the freed name; what lies here is that item's, never
        // a version of this one to adopt or set aside (a folder made here under
        // that name goes aside under a conflict-copy name). While the tracked
        // item still holds the name, the file waits for a later pass.
        plan_.push_back(DownloadNew{id, s, item.hash});
      } else if (!l->is_dir) {
        if (both_equal(l->hash, item.hash)) {
          plan_.push_back(AdoptConverged{id, s});
        } else {
          plan_.push_back(Conflict{id, s, item.hash});
        }
      } else if (!live_tracked_at(s)) {
        // A folder made here against a file made there under one name: the
        // folder goes aside under a conflict-copy name (sent next pass with
        // its content) and the file comes down, or the folder's creation
        // would be refused on every pass and the file never arrive.
        plan_.push_back(Conflict{id, s, item.hash});
        set_aside_folders_.push_back(&s);
      }
    }
  }

  // The tracked item at `path` is live on the service at another path.
  bool leaves_for_elsewhere(const std::string& path) const {
    const auto b = base_.find(path);
    if (b == base_.end()) return false;
    const auto r = remote_.find(b->second.remote_id);
    return r != remote_.end() && !r->second.deleted && r->second.rel_path && *r->second.rel_path != path;
  }

  // A tracked item the service still holds stands at `path`: its own turn settles the place.
  bool live_tracked_at(const std::string& path) const {
    const auto b = base_.find(path);
    if (b == base_.end()) return false;
    const auto r = remote_.find(b->second.remote_id);
    return r != remote_.end() && !r->second.deleted;
  }

  // Inside a local folder that this pass sets aside: its content travels with it.
  bool inside_set_aside_folder(const std::string& path) const {
    return std::ranges::any_of(set_aside_folders_, [&](const std::string* folder) {
      return is_strictly_under(path, *folder);
    });
  }

  // The list follows the base view's path order, as the walk over it fills it.
  bool replaced(const std::string& path) const {
    return std::ranges::binary_search(replaced_, std::string_view(path), {},
                                      [](const std::string* p) { return std::string_view(*p); });
  }

  // Local items neither tracked (a file standing where a tracked folder went
  // from both sides, or a folder where a tracked file went, counts as
  // untracked) nor on a live remote item's path are new here: folders are
  // created on the service; files wait for the rename pairing.
  void new_local_items() {
    auto next_base = base_.begin();
    for (const auto& item : local_) {
      while (next_base != base_.end() && next_base->first < item.first) ++next_base;
      if (next_base != base_.end() && next_base->first == item.first && !replaced(item.first)) continue;
      if (path_owner(item.first) != nullptr || inside_set_aside_folder(item.first)) continue;
      if (item.second.is_dir) {
        plan_.push_back(MkdirRemote{item.first});
      } else {
        new_files_.push_back(&item);
      }
    }
  }

  // A new local file with the size and hash of a tracked file that is missing
  // locally (and unchanged remotely) is that file, renamed: it is moved on the
  // service instead of uploaded again. Unpaired new files are uploaded;
  // unpaired missing files are trashed on the service.
  void local_renames() {
    std::vector<bool> matched(deferred_.size(), false);
    for (const auto* file : new_files_) {
      bool found = false;
      for (std::size_t i = 0; i < deferred_.size() && !found; ++i) {
        if (matched[i] || !rename_match(*deferred_[i], file->second)) continue;
        matched[i] = found = true;
        plan_.push_back(MoveRemote{deferred_[i]->remote_id, deferred_[i]->rel_path, file->first});
      }
      if (!found) plan_.push_back(UploadNew{file->first});
    }
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
      if (!matched[i]) plan_.push_back(TrashRemote{deferred_[i]->remote_id, deferred_[i]->rel_path});
    }
  }

  const BaseView& base_;
  const LocalView& local_;
  const RemoteView& remote_;
  const HeldOnService& held_;
  Plan plan_;
  std::vector<const std::string*> carrying_;  // tracked folders whose held items this plan carries, in path order
  using PathOwner = std::pair<std::string_view, const std::string*>;
  std::vector<PathOwner> path_index_;
  bool path_index_built_ = false;
  std::vector<const RemoteView::value_type*> handled_;
  std::unordered_set<std::string_view> base_ids_;
  bool base_ids_built_ = false;
  std::vector<const BaseEntry*> deferred_;
  std::vector<const LocalView::value_type*> new_files_;
  std::vector<const std::string*> set_aside_folders_;
  std::vector<const std::string*> replaced_;  // tracked items gone on both sides, one of the other kind here now
  std::unordered_set<std::string> holders_;
  bool holders_built_ = false;
  std::unordered_set<std::string> unknown_holders_;
  bool unknown_holders_built_ = false;
  std::map<std::string, const std::string*, std::less<>> placed_folders_;  // service path -> tracked folder's path here
  bool placed_folders_built_ = false;
};

}  // namespace

std::vector<PlanAction> reconcile(const BaseView& base, const LocalView& local, const RemoteView& remote,
                                  const HeldOnService& held) {
  return Reconciler(base, local, remote, held).run();
}

}  // namespace vorlix::sync
