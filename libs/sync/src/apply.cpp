#include "vorlix/sync/apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "nesting.h"
#include "rel_path.h"
#include "sort_by_key.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/conflict.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/local_actions.h"
#include "vorlix/sync/remote_actions.h"
#include "vorlix/sync/transfer_retry.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync {
namespace {

using Stop = std::expected<void, SyncError>;

// One list per bucket, each filled in plan order.
struct Buckets {
  std::vector<MkdirLocal> mkdir_local;
  std::vector<MkdirRemote> mkdir_remote;
  std::vector<MoveLocal> move_local;
  std::vector<MoveRemote> move_remote;
  std::vector<MoveRemote> move_remote_put_off;  // taken out of `move_remote` unsent (put_off_in)
  std::vector<AdoptConverged> adopt;
  std::vector<PlanAction> downloads;  // DownloadNew and DownloadEdit
  std::vector<PlanAction> uploads;    // UploadNew and UploadEdit
  std::vector<Conflict> conflicts;
  std::vector<TrashRemote> trash_remote;
  std::vector<DeleteLocal> delete_local;
  std::vector<ForgetEntry> forget;
  // Where a conflict's local side lies when a local move carried its item's
  // row off the path planned, by the item's id (follow_carried).
  std::map<std::string, std::string> conflict_sides;
};

Buckets sort_into_buckets(std::vector<PlanAction> plan) {
  Buckets b;
  for (auto& action : plan) {
    std::visit(
        [&](auto&& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, MkdirLocal>)
            b.mkdir_local.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, MkdirRemote>)
            b.mkdir_remote.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, MoveLocal>)
            b.move_local.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, MoveRemote>)
            b.move_remote.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, AdoptConverged>)
            b.adopt.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, DownloadNew> || std::is_same_v<A, DownloadEdit>)
            b.downloads.emplace_back(std::move(a));
          else if constexpr (std::is_same_v<A, UploadNew> || std::is_same_v<A, UploadEdit>)
            b.uploads.emplace_back(std::move(a));
          else if constexpr (std::is_same_v<A, Conflict>)
            b.conflicts.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, TrashRemote>)
            b.trash_remote.push_back(std::move(a));
          else if constexpr (std::is_same_v<A, DeleteLocal>)
            b.delete_local.push_back(std::move(a));
          else
            b.forget.push_back(std::move(a));
        },
        std::move(action));
  }
  return b;
}

template <typename A>
void sort_parents_first(std::vector<A>& bucket) {
  stable_sort_by_key(bucket, [](const A& a) { return path_depth(a.rel_path); });
}

// Both download variants carry the same fields.
DownloadNew download_fields(const PlanAction& action) {
  if (const auto* edit = std::get_if<DownloadEdit>(&action)) return {edit->remote_id, edit->rel_path, edit->hash};
  return std::get<DownloadNew>(action);
}

// The retry context of a transfer action, dated by the step's clock.
std::expected<store::TransferRetry, std::string> retry_for(ApplyStep& step, const PlanAction& action) {
  auto retry = build_transfer_retry(step.engine, action, step.remote);
  if (retry) retry->clock = &step.clock;
  return retry;
}

// The paths that actions planned here name for no item of their own, as the
// plan made them from what lay here before this pass's local moves: a new
// file's upload, both ends of a rename made here. Each follows the nearest
// row at or above it, which the local moves carry along.
std::vector<std::string*> loose_paths(Buckets& b) {
  std::vector<std::string*> paths;
  for (auto& a : b.uploads) {
    if (auto* upload = std::get_if<UploadNew>(&a)) paths.push_back(&upload->rel_path);
  }
  for (auto& a : b.move_remote) paths.insert(paths.end(), {&a.from_rel, &a.to_rel});
  return paths;
}

// The items that actions planned here name as their own: an edit's upload,
// an adoption, a conflict (its local side). Such an action follows its own
// row only, never a folder's row above its path: the place another item's
// row held before the moves (the folder of that name, moved away) is none of
// its item's, and would give it the other file's bytes.
std::set<std::string> own_ids(const Buckets& b) {
  std::set<std::string> ids;
  for (const auto& a : b.uploads) {
    if (const auto* edit = std::get_if<UploadEdit>(&a)) ids.insert(edit->remote_id);
  }
  for (const auto& a : b.adopt) ids.insert(a.remote_id);
  for (const auto& a : b.conflicts) ids.insert(a.remote_id);
  return ids;
}

using PlaceOf = std::map<std::string, std::string>;  // remote id -> the path of its row

// A row and where it lay before the local moves.
struct Holder {
  std::string id;
  std::string at;
};

// The rows the planned paths need, read once before the local moves: the
// row nearest each loose path (its own or a folder's holding it), by the path
// as planned, and where each item an action names as its own lay.
struct RowsBefore {
  std::map<std::string, Holder> holders;
  PlaceOf own;
};

// Each row's text of `keys` read by `read` (entry_paths_by_id or
// entry_ids_by_path), by its key; keys of no row are left out.
template <typename Keys, typename Read>
std::expected<std::map<std::string, std::string>, std::string> texts_by_key(store::Store& store, const Keys& keys,
                                                                           Read read) {
  std::map<std::string, std::string> found;
  if (keys.empty()) return found;
  const std::vector<std::string_view> list(keys.begin(), keys.end());
  auto texts = read(store, list);
  if (!texts) return std::unexpected(texts.error().text());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if ((*texts)[i]) found.emplace(list[i], std::move(*(*texts)[i]));
  }
  return found;
}

// The paths of the rows of `ids` and the ids of the rows at `paths`, each
// looked up by its key: an action's few rows never cost a read of them all.
std::expected<std::pair<PlaceOf, std::map<std::string, std::string>>, std::string> read_rows(
    store::Store& store, const std::set<std::string>& ids, const std::set<std::string, std::less<>>& paths) {
  auto place_of = texts_by_key(store, ids, store::entry_paths_by_id);
  if (!place_of) return std::unexpected(place_of.error());
  auto id_at = texts_by_key(store, paths, store::entry_ids_by_path);
  if (!id_at) return std::unexpected(id_at.error());
  return std::pair(std::move(*place_of), std::move(*id_at));
}

// An own item's row lying at or under a place the pass holds back
// (`held_here`) is left out: it took no part in the plan, so the action
// keeps its path as for an item of no row (apply.h, rule 2).
std::expected<RowsBefore, std::string> rows_before_moves(store::Store& store, Buckets& b,
                                                         const std::vector<std::string>& held_here) {
  const std::vector<std::string*> loose = loose_paths(b);
  std::set<std::string> ids = own_ids(b);
  std::set<std::string, std::less<>> climbed;
  for (const std::string* path : loose) {
    for (std::string_view at = *path; !at.empty(); at = parent_path(at)) climbed.emplace(at);
  }
  if (ids.empty() && climbed.empty()) return RowsBefore{};
  auto rows = read_rows(store, ids, climbed);
  if (!rows) return std::unexpected(rows.error());
  auto& [own, id_at] = *rows;
  const std::unordered_set<std::string_view> held(held_here.begin(), held_here.end());
  std::erase_if(own, [&](const auto& row) { return is_at_or_under_any(held, row.second); });
  RowsBefore before{{}, std::move(own)};
  for (const std::string* path : loose) {
    for (std::string_view at = *path; !at.empty(); at = parent_path(at)) {
      const auto row = id_at.find(std::string(at));
      if (row == id_at.end()) continue;
      before.holders.emplace(*path, Holder{row->second, std::string(at)});
      break;
    }
  }
  return before;
}

// Each planned path follows where a local move of this pass carried its row:
// left on the old path, the action would act on what is no longer there. A
// loose path goes with its holder's row. An action naming its own item acts
// where that item's row lies now, so an edit goes up from the file its own
// row leads to; it waits when its row is gone, and an item that had no row
// keeps its path. The rows are read once more, after the moves.
std::expected<void, std::string> follow_carried(ApplyStep& step, Buckets& b, const RowsBefore& before) {
  std::set<std::string> ids;
  for (const auto& [path, holder] : before.holders) ids.insert(holder.id);
  for (const auto& [id, path] : before.own) ids.insert(id);
  if (ids.empty()) return {};
  auto rows = read_rows(*step.engine.store, ids, {});
  if (!rows) return std::unexpected(rows.error());
  const PlaceOf& now = rows->first;

  for (std::string* path : loose_paths(b)) {
    const auto holder = before.holders.find(*path);
    if (holder == before.holders.end()) continue;
    const auto row = now.find(holder->second.id);
    if (row == now.end() || row->second == holder->second.at) continue;
    *path = row->second + path->substr(holder->second.at.size());
  }
  // Where the item `id`, planned at `planned`, lies now: none when its row is gone (it waits).
  const auto own_place = [&](const std::string& id, const std::string& planned) -> std::optional<std::string> {
    if (step.is_deferred(id)) return std::nullopt;
    if (!before.own.contains(id)) return planned;
    if (const auto row = now.find(id); row != now.end()) return row->second;
    step.put_off(id, planned);
    return std::nullopt;
  };
  for (auto& a : b.uploads) {
    auto* edit = std::get_if<UploadEdit>(&a);
    if (!edit) continue;
    if (auto place = own_place(edit->remote_id, edit->rel_path)) edit->rel_path = std::move(*place);
  }
  for (auto& a : b.adopt) {
    if (auto place = own_place(a.remote_id, a.rel_path)) a.rel_path = std::move(*place);
  }
  for (const auto& a : b.conflicts) {
    auto place = own_place(a.remote_id, a.rel_path);
    if (place && *place != a.rel_path) b.conflict_sides.insert_or_assign(a.remote_id, std::move(*place));
  }
  return {};
}

// The path here of the item the action concerns (where a move takes it
// from; none for a forgotten row).
const std::string& path_here(const auto& action) {
  static const std::string none;
  if constexpr (requires { action.from_rel; }) {
    return action.from_rel;
  } else if constexpr (requires { action.rel_path; }) {
    return action.rel_path;
  } else if constexpr (requires { action.valueless_by_exception(); }) {
    return std::visit([](const auto& a) -> const std::string& { return path_here(a); }, action);
  } else {
    return none;
  }
}

// Whether the action names a path here at or under one of `places`.
bool planned_in(const auto& action, const std::vector<std::string>& places) {
  const auto in = [&](std::string_view path) {
    return std::ranges::any_of(places, [&](const std::string& place) { return is_at_or_under(path, place); });
  };
  if constexpr (requires { action.from_rel; }) {
    return in(action.from_rel) || in(action.to_rel);
  } else if constexpr (requires { action.rel_path; }) {
    return in(action.rel_path);
  } else if constexpr (requires { action.valueless_by_exception(); }) {
    return std::visit([&](const auto& a) { return planned_in(a, places); }, action);
  } else {
    return false;
  }
}

// The action's remote id, if it names one.
const std::string* remote_id_of(const auto& action) {
  if constexpr (requires { action.remote_id; }) {
    return &action.remote_id;
  } else if constexpr (requires { action.valueless_by_exception(); }) {
    return std::visit([](const auto& a) { return remote_id_of(a); }, action);
  } else {
    return nullptr;
  }
}

// A place whose occupant this step set aside (a folder made, a local move)
// no longer holds what the plan saw there: an action that would send or
// record what lay at or under it is put off (its id deferred, counted as
// waiting), and the next pass plans it again from what it finds, the
// set-aside copy included. Sent now, it would act on what lies there since: a
// rename made here would move the item into the folder the service's move
// brought there. An item that left a trashed folder before it was cleared
// (conflict.h) is not put off: its row leads to where it lies. Answers the
// actions put off.
template <typename A>
std::vector<A> put_off_in(ApplyStep& step, std::vector<A>& bucket) {
  std::vector<A> put_off;
  const std::vector<std::string>& set_aside = step.set_aside.places();
  if (set_aside.empty()) return put_off;
  std::erase_if(bucket, [&](A& a) {
    if (!planned_in(a, set_aside)) return false;
    const std::string& here = path_here(a);
    const std::string* id = remote_id_of(a);
    if (id && step.set_aside.moved_out_to(*id)) return false;
    if (id) {
      step.put_off(*id, here);
    } else {
      step.report.wait(here, here);
    }
    put_off.push_back(std::move(a));
    return true;
  });
  return put_off;
}

// Folders on both sides, moves on both sides, then adoptions: they run before
// any transfer so each transfer finds its folder and its moved row in place.
Stop run_structure(ApplyStep& step, Buckets& b) {
  sort_parents_first(b.mkdir_local);
  for (const auto& a : b.mkdir_local) {
    if (auto ok = step.advance(a.rel_path); !ok) return ok;
    if (auto ok = mkdir_local(step, a); !ok) return ok;
  }

  sort_parents_first(b.mkdir_remote);
  for (const auto& a : b.mkdir_remote) {
    if (auto ok = step.advance(a.rel_path); !ok) return ok;
    mkdir_remote(step, a);
  }

  std::optional<RowsBefore> before;
  if (!b.move_local.empty()) {
    auto read = rows_before_moves(*step.engine.store, b, step.held_here);
    if (!read) return std::unexpected(read.error());
    before = std::move(*read);
    if (auto ok = apply_local_moves(step.engine, b.move_local, step.remote, step.deferred_ids, step.report,
                                    step.progress, step.set_aside);
        !ok)
      return ok;
  }
  put_off_in(step, b.uploads);
  b.move_remote_put_off = put_off_in(step, b.move_remote);
  put_off_in(step, b.adopt);
  put_off_in(step, b.conflicts);
  if (before) {
    if (auto ok = follow_carried(step, b, *before); !ok) return std::unexpected(ok.error());
  }

  for (const auto& a : b.move_remote) {
    if (auto ok = step.advance(a.to_rel); !ok) return ok;
    move_remote(step, a);
  }

  for (const auto& a : b.adopt) {
    if (step.is_deferred(a.remote_id)) continue;
    if (auto ok = step.advance(a.rel_path); !ok) return ok;
    adopt_converged(step, a);
  }
  return {};
}

// The place still belongs to another tracked item that the service holds
// elsewhere, and something stands here: that item's move away did not happen
// (yet), and the file waits for a later pass rather than set it aside.
std::expected<bool, std::string> held_by_leaving_item(ApplyStep& step, const DownloadNew& d) {
  auto row = store::entry_by_path(*step.engine.store, d.rel_path);
  if (!row) return std::unexpected(row.error().text());
  if (!*row || (*row)->remote_id == d.remote_id) return false;
  const auto held = step.remote.find((*row)->remote_id);
  if (held == step.remote.end() || held->second.deleted || !held->second.rel_path ||
      *held->second.rel_path == d.rel_path)
    return false;
  auto mirror = require_mirror(step.engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  // Only a missing item frees the place; a look that fails keeps the file waiting.
  auto found = mirror->symlink_metadata(d.rel_path);
  return found || !found.error().is_not_found();
}

Stop run_downloads(ApplyStep& step, Buckets& b) {
  for (const auto& a : b.downloads) {
    auto retry = retry_for(step, a);
    if (!retry) return std::unexpected(retry.error());
    if (auto ok = step.advance(path_here(a)); !ok) return ok;
    const DownloadNew d = download_fields(a);
    if (step.is_deferred(d.remote_id)) continue;
    auto held = held_by_leaving_item(step, d);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      step.put_off(d.remote_id, d.rel_path);
      continue;
    }
    if (auto ok = run_download(step, d.remote_id, d.rel_path, d.hash, *retry); !ok) return ok;
  }
  return {};
}

// The transfers once the structure stands: downloads, uploads and conflicts,
// each with its retry record. The rows of the downloaded files are written
// once the bucket has placed them all, even when it was cut short.
Stop run_transfers(ApplyStep& step, Buckets& b) {
  auto downloaded = run_downloads(step, b);
  record_placed_files(step);
  if (!downloaded) return downloaded;
  clear_unwanted_partials(step.engine, step.remote);

  for (const auto& a : b.uploads) {
    auto retry = retry_for(step, a);
    if (!retry) return std::unexpected(retry.error());
    if (auto ok = step.advance(path_here(a)); !ok) return ok;
    const auto* edit = std::get_if<UploadEdit>(&a);
    if (edit && step.is_deferred(edit->remote_id)) continue;
    if (auto ok = run_upload(step, a, *retry); !ok) return ok;
  }

  for (const auto& a : b.conflicts) {
    auto retry = retry_for(step, PlanAction(a));
    if (!retry) return std::unexpected(retry.error());
    if (step.is_deferred(a.remote_id)) continue;
    if (auto ok = step.advance(a.rel_path); !ok) return ok;
    const auto side = b.conflict_sides.find(a.remote_id);
    if (auto ok = resolve_conflict(step, a, side == b.conflict_sides.end() ? a.rel_path : side->second, *retry); !ok)
      return ok;
  }
  return {};
}

// A move of this pass may have carried an item out of a folder deleted here:
// its row names where it lies now, and only there is it nested in another
// deletion or removed. Without a move nothing has shifted.
Stop follow_moved_rows(ApplyStep& step, const Buckets& b, std::vector<DeleteLocal>& deletions) {
  if (b.move_local.empty() && b.move_remote.empty()) return {};
  for (auto& a : deletions) {
    auto row = store::entry_by_id(*step.engine.store, a.remote_id);
    if (!row) return std::unexpected(row.error().text());
    if (*row) a.rel_path = (*row)->rel_path;
  }
  return {};
}

// The deletions of items inside `folder`, covered by its own: once it is
// deleted, their rows go too, also a row the folder's does not reach through
// its parent (one held here under the parent the service gives it), but not
// the rows of what the pass holds back there, which the folder's own deletion
// kept. A folder whose deletion failed here covers nothing: each is replayed
// next pass. Else the row would outlive the folder's and wait for ever for a
// deletion the change feed does not send again.
void settle_covered_deletions(ApplyStep& step, const std::vector<DeleteLocal>& covered, const std::string& folder_id,
                              const std::string& folder) {
  const auto inside = [&](const DeleteLocal& inner) { return is_strictly_under(inner.rel_path, folder); };
  if (std::ranges::none_of(covered, inside)) return;
  const auto kept = rows_held_in(step, folder);
  const bool waits = step.is_deferred(folder_id) || !kept;
  for (const auto& inner : covered) {
    if (!inside(inner)) continue;
    if (waits || !store::delete_entry_subtree(*step.engine.store, inner.remote_id, *kept)) {
      step.deferred_ids.insert(inner.remote_id);
    }
  }
}

// Where the service holds an item as this pass found it, else `planned`.
const std::string& service_path(const ApplyStep& step, const std::string& remote_id, const std::string& planned) {
  const auto it = step.remote.find(remote_id);
  return it != step.remote.end() && it->second.rel_path ? *it->second.rel_path : planned;
}

// Whether the trash of `a`, the item at `path` on the service (deleted here),
// waits for a later pass. A folder is not trashed while an item this pass was
// to move out of it still lies in it there (its move failed or was put off):
// the trash would take the item along. Nor is an item trashed that could lie
// in what this pass set aside (SetAside::holds_back): the pairing of renames
// made here never saw it, and trashed now the item would end in the service's
// trash while its copy here went up again as a new item; the next pass pairs
// it and keeps its id. Only what could be that item holds it back, so a
// stream of unrelated set-asides never keeps a deletion waiting.
std::expected<bool, std::string> trash_waits(ApplyStep& step, const Buckets& b, const TrashRemote& a,
                                             const std::string& path) {
  const auto not_made = [&](const MoveRemote& m) {
    return step.is_deferred(m.remote_id) && is_strictly_under(service_path(step, m.remote_id, m.from_rel), path);
  };
  if (std::ranges::any_of(b.move_remote, not_made) || std::ranges::any_of(b.move_remote_put_off, not_made)) {
    return true;
  }
  auto row = store::entry_by_id(*step.engine.store, a.remote_id);
  if (!row) return std::unexpected(row.error().text());
  // Without a row nothing tells what the item was: only a place can hold it back.
  const store::Entry entry = *row ? **row : store::Entry{.remote_id = a.remote_id, .rel_path = a.rel_path};
  const std::string trashed[] = {a.rel_path, path};
  return step.set_aside.holds_back(step.engine, entry, trashed);
}

// The removals last, once moves and transfers have taken out what must stay:
// remote trash, local deletions, forgotten rows.
Stop run_removals(ApplyStep& step, Buckets& b) {
  // Trashing a folder on the service takes along only what the service still
  // holds inside it: an item moved out there meanwhile is trashed on its own,
  // or it would stay live while its row goes with the folder's.
  auto remote_path = [&](const TrashRemote& a) -> const std::string& {
    return service_path(step, a.remote_id, a.rel_path);
  };
  drop_nested_deepest_first(b.trash_remote, [&](const TrashRemote& a, const TrashRemote& outer) {
    return is_strictly_under(remote_path(a), remote_path(outer));
  });
  for (const auto& a : b.trash_remote) {
    auto waits = trash_waits(step, b, a, remote_path(a));
    if (!waits) return std::unexpected(waits.error());
    if (*waits) {
      step.put_off(a.remote_id, a.rel_path);
      continue;
    }
    if (auto ok = step.advance(a.rel_path); !ok) return ok;
    trash_remote(step, a);
  }

  if (auto ok = follow_moved_rows(step, b, b.delete_local); !ok) return ok;
  const auto covered = drop_nested_deepest_first(b.delete_local, [](const auto&, const auto&) { return true; });
  for (const auto& a : b.delete_local) {
    if (auto ok = delete_local(step, a); !ok) return ok;
    settle_covered_deletions(step, covered, a.remote_id, a.rel_path);
  }

  for (const auto& a : b.forget) forget_entry(step, a);
  return {};
}

// A live item whose row another item took (it was renamed or moved on the
// service while its path here went to someone else) would stay on the service
// untracked for good, since the change feed does not send it again: it is
// replayed next pass and placed afresh, unless it was tracked again meanwhile.
// Only the items this pass received can be replayed; one that moved with its
// folder was not, so the next pass also reads the whole listing.
std::expected<void, std::string> keep_displaced_for_replay(ApplyStep& step) {
  for (const std::string& id : step.displaced_ids) {
    const auto it = step.remote.find(id);
    if (it == step.remote.end() || it->second.deleted) continue;
    auto row = store::entry_by_id(*step.engine.store, id);
    if (!row) return std::unexpected(row.error().text());
    if (*row) continue;
    step.deferred_ids.insert(id);
    if (auto asked = ask_for_full_listing(*step.engine.store); !asked) return asked;
  }
  return {};
}

}  // namespace

std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                 const RemoteView& remote, PassReport& report,
                                                 std::vector<std::string> held_here, RemoteView held_back) {
  return apply_plan(engine, std::move(plan), remote, report, system_clock(), std::move(held_here),
                    std::move(held_back));
}

std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                 const RemoteView& remote, PassReport& report, const Clock& clock,
                                                 std::vector<std::string> held_here, RemoteView held_back) {
  ApplyStep step{engine, remote, report, clock, std::move(held_here), std::move(held_back), {}, {}, {}, {}, {}, {}};
  step.progress.total = plan.size();
  Buckets buckets = sort_into_buckets(std::move(plan));
  for (const TrashRemote& a : buckets.trash_remote) step.trashed_ids.push_back(a.remote_id);
  for (auto run : {run_structure, run_transfers, run_removals}) {
    if (auto ok = run(step, buckets); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = keep_displaced_for_replay(step); !ok) return std::unexpected(ok.error());
  if (cancel_requested(engine)) {
    return std::unexpected(SyncError::cancelled(std::string(kCancelledText)));
  }
  if (engine.progress) engine.progress(SyncProgress{std::nullopt, "done", step.progress.total, step.progress.total});
  return std::move(step.deferred_ids);
}

}  // namespace vorlix::sync
