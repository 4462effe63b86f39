#include "vorlix/sync/local_moves.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "rel_path.h"
#include "sort_by_key.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/conflict.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/engine.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/sync/local_move.h"
#include "vorlix/sync/move_journal.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/scan.h"
#include "vorlix/sync/quarantine.h"

namespace vorlix::sync {
namespace {

using store::Metadata;
using store::Mirror;
using Text = std::unexpected<std::string>;

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
constexpr std::string_view kOccupiedByTracked =
    "destination occupée par un autre fichier suivi — déplacement suspendu";
constexpr std::string_view kFolderNotThere = "dossier de destination absent de sa place ici — déplacement suspendu";

using Sources = std::unordered_set<std::string_view>;

Sources sources_of(const std::vector<MoveLocal>& bucket) {
  Sources sources;
  sources.reserve(bucket.size());
  for (const MoveLocal& m : bucket) sources.insert(m.from_rel);
  return sources;
}

// Some move's destination is another (or the same) move's source, or lies
// under its own source (a file replaced by a folder holding it: the folder
// cannot be made while the file holds its name, so the file is set aside first).
bool has_chain(const std::vector<MoveLocal>& bucket) {
  const Sources sources = sources_of(bucket);
  return std::ranges::any_of(bucket, [&](const MoveLocal& a) {
    return is_strictly_under(a.to_rel, a.from_rel) || sources.contains(a.to_rel);
  });
}

bool is_marked_deleted(const RemoteView& remote, const std::string& remote_id) {
  const auto it = remote.find(remote_id);
  return it != remote.end() && it->second.deleted;
}

std::unexpected<std::string> file_failure(std::string_view context, const store::FileError& e) {
  return Text(fmt::format("{}: {}", context, e.text()));
}

// Whether the item of `row`, another live item's row at a move's
// destination, still lies there, as far as `dest` (what lies there now, if
// anything) tells. A folder's row needs a folder there: a file in its place,
// or nothing, is not that folder. The row of an item the pass holds elsewhere
// (placed nowhere in its view of the service: moved here into a held copy)
// needs something of its kind there. Any other file's row counts as lying
// there: its file may have left for a move of its own still to come in this
// pass, which frees the path for the next one.
bool lies_there(const store::Entry& row, const Metadata* dest, const RemoteView& remote) {
  const bool folder = row.item_type == "folder";
  const bool of_its_kind = dest != nullptr && dest->is_dir() == folder;
  if (folder) return of_its_kind;
  const auto item = remote.find(row.remote_id);
  const bool placed = item == remote.end() || item->second.rel_path.has_value();
  return placed || of_its_kind;
}

// Whether the row at the destination, another live item's, stands only for
// where that item was (it does not lie there): then it must not refuse the
// move. An excluded folder's set-aside rows at or under the destination always
// refuse: they are its record.
std::expected<bool, std::string> left_behind(SyncEngine& engine, const MoveLocal& action, const store::Entry& row,
                                             const Metadata* dest, const RemoteView& remote) {
  if (lies_there(row, dest, remote)) return false;
  const auto set_aside = [](const store::Entry& e) { return e.status == "ignored"; };
  if (set_aside(row)) return false;
  auto under = store::entries_under(*engine.store, action.to_rel);
  if (!under) return Text(under.error().text());
  return std::ranges::none_of(*under, set_aside);
}

// The rows at and under the destination, of an item that no longer lies there
// (left_behind), step out of the way of the item arriving, whose rows could
// not follow it otherwise. When nothing lies under the destination here
// (`nothing_under`), they follow their item to its place on the service if no
// row stands there, as the rows of a move whose source is gone do, so that its
// own turn finds it missing there. Else (held elsewhere, its place taken, or
// a folder of the person's there) they are dropped and the whole listing asked
// for, which brings back what the service holds of them.
std::expected<void, std::string> step_rows_aside(SyncEngine& engine, const MoveLocal& action, const store::Entry& row,
                                                 const RemoteView& remote, bool nothing_under) {
  store::Store& store = *engine.store;
  const auto item = remote.find(row.remote_id);
  if (nothing_under && item != remote.end() && item->second.rel_path) {
    const RemoteItem& r = item->second;
    auto taken = store::entry_by_path(store, *r.rel_path);
    if (!taken) return Text(taken.error().text());
    // A row under its place refuses the whole follow, and the rows are dropped instead.
    if (!*taken &&
        store::follow_entry_move(store, {row.remote_id, action.to_rel, *r.rel_path, service_place(r)})) {
      return {};
    }
  }
  return drop_rows_at(store, action.to_rel,
                      [&](const store::Entry& e) { return !is_marked_deleted(remote, e.remote_id); });
}

// Makes room at the occupied destination of `action`, and notes in
// `set_aside` what left it. Answers nothing when the destination is
// free afterwards, or an error text.
std::expected<void, std::string> clear_destination(SyncEngine& engine, const Mirror& mirror,
                                                   const MoveLocal& action, const RemoteView& remote,
                                                   const Metadata& dest, SetAside& set_aside) {
  auto row = store::entry_by_path(*engine.store, action.to_rel);
  if (!row) return Text(row.error().text());
  const store::Entry* replaced = nullptr;
  bool stepping_aside = false;
  if (*row && is_marked_deleted(remote, (*row)->remote_id)) {
    replaced = &**row;  // its untouched copy may go to the quarantine
    if (replaced->item_type == "folder" && dest.is_dir()) {
      auto out = move_out_what_the_service_moved_out(engine, mirror, action.to_rel, remote, set_aside);
      if (!out) return out;
    }
  } else if (*row && (*row)->remote_id != action.remote_id) {
    auto behind = left_behind(engine, action, **row, &dest, remote);
    if (!behind) return Text(behind.error());
    if (!*behind) return Text(std::string(kOccupiedByTracked));
    // What stands there is not that item: the person's, set aside below.
    stepping_aside = true;
  }
  if (auto aside = set_occupant_aside(engine, mirror, action.to_rel, replaced, set_aside); !aside) return aside;
  if (stepping_aside) return step_rows_aside(engine, action, **row, remote, !dest.is_dir());
  // The occupant left whole, and the rows of what lies in it went along. The
  // rows left at the place go too, or the moving item's rows could not follow
  // into the place they still name: its own row, of a deleted item or of this
  // one, and those of items no longer there, which the service may still hold
  // (moved elsewhere meanwhile).
  return drop_rows_at(*engine.store, action.to_rel, [&](const store::Entry& e) {
    return e.rel_path != action.to_rel && !is_marked_deleted(remote, e.remote_id);
  });
}

// A destination free on disk may still be the tracked path of another item
// whose file left it here, its own change still to come: moved now, this file
// would keep its old row (the path's row refuses the new one) and the next
// pass would take it for an edit of that other item. A row that only stands
// for where its item was (left_behind) steps aside instead.
std::expected<void, std::string> check_tracked_destination(SyncEngine& engine, const MoveLocal& action,
                                                           const RemoteView& remote) {
  auto row = store::entry_by_path(*engine.store, action.to_rel);
  if (!row) return Text(row.error().text());
  if (!*row || (*row)->remote_id == action.remote_id) return {};
  if (!is_marked_deleted(remote, (*row)->remote_id)) {
    auto behind = left_behind(engine, action, **row, nullptr, remote);
    if (!behind) return Text(behind.error());
    if (*behind) return step_rows_aside(engine, action, **row, remote, true);
  }
  return Text(std::string(kOccupiedByTracked));
}

// Where the item of `action` lands. Its destination lies in the folder the
// service holds it in; when that folder's row is to lie elsewhere here
// (`parent_at`: where a row lies once the moves before this one are made),
// carried there by another folder's move or its own move not made, the item
// follows it: the same name inside that folder, whose own move carries it
// later. Landing at its destination, it would make a folder of no row there,
// which that move then sets aside as a conflict copy, the item inside.
// Nothing when that folder is not on disk where its row lies (moved here, its
// move not yet sent): made again there, it would hide that move; the item
// waits for it.
std::expected<std::optional<std::string>, std::string> landing(
    SyncEngine& engine, const Mirror& mirror, const MoveLocal& action, const RemoteView& remote,
    const std::function<std::string(const std::string&)>& parent_at) {
  const auto item = remote.find(action.remote_id);
  if (item == remote.end() || !item->second.parent_id) return action.to_rel;
  auto parent = store::entry_by_id(*engine.store, *item->second.parent_id);
  if (!parent) return Text(parent.error().text());
  if (!*parent || (*parent)->status == "ignored" || (*parent)->item_type != "folder") return action.to_rel;
  const std::string at = parent_at((*parent)->rel_path);
  if (at == parent_path(action.to_rel)) return action.to_rel;
  auto folder = mirror.symlink_metadata((*parent)->rel_path);
  if (!folder || !folder->is_dir()) return std::nullopt;
  return child_rel_path(at, last_name(action.to_rel));
}

// Where the row at `path` lies once the batch's moves are made: at its own
// move's destination, or carried by the deepest moving folder holding it.
std::string after_batch(const std::string& path, const std::vector<MoveLocal>& bucket) {
  const MoveLocal* by = nullptr;
  for (const MoveLocal& m : bucket) {
    if (is_at_or_under(path, m.from_rel) && (!by || m.from_rel.size() > by->from_rel.size())) by = &m;
  }
  return by ? by->to_rel + path.substr(by->from_rel.size()) : path;
}

// The rows of the item and everything below it follow it to `to_rel` (those
// of an item a folder's move `carried` there already lie there); the item's
// own row takes the name and folder the service gives it, and its version
// where the content is known to be the row's (store::EntryPlace).
store::EntryMove entry_move(const MoveLocal& action, bool carried, const RemoteView& remote) {
  store::EntryMove m{action.remote_id, carried ? action.to_rel : action.from_rel, action.to_rel, std::nullopt};
  if (const auto item = remote.find(action.remote_id); item != remote.end()) m.place = service_place(item->second);
  return m;
}

// Counts a move done, or logs it and keeps its item's change for replay.
void count_move(const std::expected<void, std::string>& done, const MoveLocal& action,
                std::set<std::string>& deferred_ids, PassReport& report) {
  if (done) {
    report.moved += 1;
    return;
  }
  logf(LogLevel::Warn, kLogTarget, "move local {} → {}: {}", action.from_rel, action.to_rel, done.error());
  deferred_ids.insert(action.remote_id);
  report.errors += 1;
}

// Moves done on disk (or with nothing to do there, their source already gone)
// whose rows are still to follow. A whole run of them is written in one
// transaction, each move's rows all or nothing within it, each followed by its
// activity line: a folder's rename and the moves of everything it carried cost
// one commit, not one each. The run is written before anything reads the rows
// again (a move deciding about its destination's occupant) and at the end,
// once the folders the run changed are flushed (each once): a row never names
// a place a power cut could take back. A crash before the commit leaves the
// files moved and the rows where they were, which the next pass pairs again
// as moves whose source is gone.
class RowFollows {
 public:
  RowFollows(SyncEngine& engine, const RemoteView& remote, std::set<std::string>& deferred_ids, PassReport& report)
      : engine_(engine), remote_(remote), deferred_ids_(deferred_ids), report_(report) {}
  RowFollows(const RowFollows&) = delete;
  RowFollows& operator=(const RowFollows&) = delete;

  // `action` outlives the next write(); `on_disk`: its item was renamed here.
  void add(const MoveLocal& action, bool on_disk) {
    pending_.push_back({&action, false});
    if (on_disk) changed_.insert({std::string(parent_path(action.from_rel)), std::string(parent_path(action.to_rel))});
  }
  // A folder renamed earlier in the run carried the item of `action` to its destination.
  void add_carried(const MoveLocal& action) { pending_.push_back({&action, true}); }
  void fail(const MoveLocal& action, const std::string& text) { count_move(Text(text), action, deferred_ids_, report_); }

  // Writes the pending moves and counts each, done or failed.
  void write() {
    if (pending_.empty()) return;
    if (!flush_changed()) return;
    std::vector<store::EntryMove> moves;
    moves.reserve(pending_.size());
    for (const auto& [action, carried] : pending_) moves.push_back(entry_move(*action, carried, remote_));
    std::vector<store::StoreResult<void>> followed;
    auto written = engine_.store->with_connection([&](store::Connection& conn) {
      return store::transaction(conn, [&](store::Connection& tx) -> store::StoreResult<void> {
        auto outcomes = store::follow_entry_moves(tx, moves);
        if (!outcomes) return std::unexpected(outcomes.error());
        followed = std::move(*outcomes);
        std::vector<store::ActivityLine> lines;
        lines.reserve(pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i) {
          const MoveLocal& action = *pending_[i].first;
          if (followed[i]) lines.push_back({"move", action.to_rel, "down", action.from_rel});
        }
        // As for any activity line, a failure to write one loses the line, not the move.
        (void)store::log_activity_lines(tx, lines);
        return {};
      });
    });
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const auto& outcome = written ? followed[i] : written;
      count_move(outcome ? std::expected<void, std::string>() : Text(outcome.error().text()), *pending_[i].first,
                 deferred_ids_, report_);
    }
    pending_.clear();
  }

 private:
  // Flushes the changed folders; when one fails, every pending move fails
  // with it, its rows left where they were.
  bool flush_changed() {
    if (changed_.empty()) return true;
    auto mirror = require_mirror(engine_);
    const auto failed = mirror ? flush_folders(*mirror, changed_) : std::map<std::string, std::string>{};
    changed_.clear();
    if (mirror && failed.empty()) return true;
    const std::string why = mirror ? failed.begin()->second : mirror.error().text();
    for (const auto& pending : pending_) fail(*pending.first, why);
    pending_.clear();
    return false;
  }

  SyncEngine& engine_;
  const RemoteView& remote_;
  std::set<std::string>& deferred_ids_;
  PassReport& report_;
  std::vector<std::pair<const MoveLocal*, bool>> pending_;  // each move, and whether it was carried
  std::set<std::string> changed_;  // folders whose names the pending moves changed
};

// Makes room at the destination of `action` for its present `source` (a
// place whose occupant went aside joins `set_aside`). Answers whether the
// destination is the source itself: only a case or normalisation change of
// the very same file may replace its own name; two distinct files that fold
// alike are an occupied place.
std::expected<bool, std::string> make_room(SyncEngine& engine, const Mirror& mirror, const MoveLocal& action,
                                           const RemoteView& remote, const Metadata& source,
                                           SetAside& set_aside) {
  auto dest = mirror.symlink_metadata(action.to_rel);
  if (!dest && !dest.error().is_not_found()) return Text(dest.error().text());
  const bool same_file =
      dest && collision_key(action.from_rel) == collision_key(action.to_rel) && dest->same_file(source);
  if (dest && !same_file) {
    auto cleared = clear_destination(engine, mirror, action, remote, *dest, set_aside);
    if (!cleared) return Text(cleared.error());
  } else if (!dest) {
    if (auto free = check_tracked_destination(engine, action, remote); !free) return Text(free.error());
  }
  return same_file;
}

// Renames the present `source` of `action` to its destination, making room
// there first.
std::expected<void, std::string> move_on_disk(SyncEngine& engine, const Mirror& mirror, const MoveLocal& action,
                                              const RemoteView& remote, const Metadata& source,
                                              SetAside& set_aside) {
  if (auto made = create_parent_folders(mirror, action.to_rel); !made) return Text(made.error().text());
  auto same_file = make_room(engine, mirror, action, remote, source, set_aside);
  if (!same_file) return Text(same_file.error());
  auto renamed = *same_file ? mirror.rename(action.from_rel, action.to_rel)
                            : mirror.rename_noreplace(action.from_rel, action.to_rel);
  if (!renamed) return file_failure("rename", renamed.error());
  return {};
}

// Where the item of `action`, its source gone, lies now, when its rows were
// carried off in this pass (it lay in an item let out of a trashed folder,
// or in a folder set aside as a conflict copy): its row's place, when
// something of its kind lies there. Nothing otherwise: its row then follows
// it as a move whose source is gone.
std::expected<std::optional<std::string>, std::string> carried_off(SyncEngine& engine, const Mirror& mirror,
                                                                    const MoveLocal& action) {
  auto row = store::entry_by_id(*engine.store, action.remote_id);
  if (!row) return Text(row.error().text());
  if (!*row || (*row)->rel_path == action.from_rel || (*row)->rel_path == action.to_rel) return std::nullopt;
  auto there = mirror.symlink_metadata((*row)->rel_path);
  if (!there || there->is_dir() != ((*row)->item_type == "folder")) return std::nullopt;
  return std::move((*row)->rel_path);
}

// One move without the journal: its file moves, then its rows join `follows`;
// `action` takes the destination where it landed. Answers whether it renamed
// a folder on disk (only a folder carries anything).
bool move_alone(SyncEngine& engine, MoveLocal& action, const RemoteView& remote, RowFollows& follows,
                SetAside& set_aside) {
  auto mirror_or = require_mirror(engine);
  if (!mirror_or) {
    follows.fail(action, mirror_or.error().text());
    return false;
  }
  const Mirror& mirror = *mirror_or;

  auto source = mirror.symlink_metadata(action.from_rel);
  if (!source && !is_gone(mirror, action.from_rel, source.error())) {
    follows.fail(action, source.error().text());
    return false;
  }
  // The rows as the earlier moves left them judge the destination's
  // occupant, and tell where an item whose source is gone lies now.
  follows.write();
  if (!source) {
    auto off = carried_off(engine, mirror, action);
    if (!off) {
      follows.fail(action, off.error());
      return false;
    }
    if (*off) {
      action.from_rel = std::move(**off);
      source = mirror.symlink_metadata(action.from_rel);
    }
  }
  if (source) {
    auto landed = landing(engine, mirror, action, remote, [](const std::string& at) { return at; });
    if (!landed || !*landed) {
      follows.fail(action, landed ? std::string(kFolderNotThere) : landed.error());
      return false;
    }
    action.to_rel = std::move(**landed);
    if (auto moved = move_on_disk(engine, mirror, action, remote, *source, set_aside); !moved) {
      follows.fail(action, moved.error());
      return false;
    }
  }
  // A source already gone counts as moved: the row follows the remote item.
  follows.add(action, source.has_value());
  return source && source->is_dir();
}

// A folder renamed earlier in the pass carried what lies under it: a later
// move of an item it held starts where that item lies now, or its source
// would read as gone and its rows leave its content behind.
std::string where_carried(const MoveLocal& action, const std::vector<const MoveLocal*>& renamed) {
  std::string from = action.from_rel;
  for (const MoveLocal* folder : renamed) {
    if (is_strictly_under(from, folder->from_rel)) from = folder->to_rel + from.substr(folder->from_rel.size());
  }
  return from;
}

}  // namespace

store::EntryPlace service_place(const RemoteItem& item) {
  return {item.name, item.parent_id, item.updated_at, item.hash};
}

namespace {

LocalMove journal_entry(const MoveLocal& action, const RemoteView& remote) {
  LocalMove m;
  m.remote_id = action.remote_id;
  m.from = action.from_rel;
  m.to = action.to_rel;
  m.stage = fmt::format("{}{}", kMovesDirPrefix, new_uuid_hex());
  if (const auto item = remote.find(action.remote_id); item != remote.end()) {
    m.parent_id = item->second.parent_id;
    m.updated_at = item->second.updated_at;
    m.remote_hash = item->second.hash;
  }
  return m;
}

// Records the content of each regular-file source and marks each folder
// source, so a later run can prove what it moves.
std::expected<void, SyncError> record_sources(SyncEngine& engine, std::vector<LocalMove>& moves) {
  for (LocalMove& m : moves) {
    auto mirror_or = require_mirror(engine);
    if (!mirror_or) return Text(mirror_or.error().text());
    const Mirror& mirror = *mirror_or;
    auto meta = mirror.symlink_metadata(m.from);
    if (!meta) return Text(meta.error().text());
    m.folder = meta->is_dir();
    if (!meta->is_file()) continue;
    auto file = mirror.open_file(m.from);
    if (!file) return Text(file.error().text());
    auto hash = api::hash_file(std::move(*file), engine.cancel_flag);
    if (!hash) return std::unexpected(sync_error_from_api(hash.error()));
    m.expected_hash = std::move(*hash);
  }
  return {};
}

// Judges, as a lone move does, what stands at each destination that no move
// of the batch leaves, before the journal is written: only there can the
// service's view tell an item it trashed from what the person made. Shallower
// destinations first, as for lone moves. What appears later at any
// destination is the person's, and the journal sets it aside as a conflict
// copy when it places the item there.
std::expected<void, std::string> clear_free_ends(SyncEngine& engine, const Mirror& mirror,
                                                 const std::vector<MoveLocal>& bucket,
                                                 const std::vector<LocalMove>& moves, const RemoteView& remote,
                                                 SetAside& set_aside) {
  std::unordered_set<std::string_view> ids, froms;
  for (const LocalMove& m : moves) {
    ids.insert(m.remote_id);
    froms.insert(m.from);
  }
  const auto left = [&](std::string_view to) {
    for (; !to.empty(); to = parent_path(to)) {
      if (froms.contains(to)) return true;
    }
    return false;
  };
  std::vector<const MoveLocal*> ends;
  for (const MoveLocal& action : bucket) {
    if (ids.contains(action.remote_id) && !left(action.to_rel)) ends.push_back(&action);
  }
  stable_sort_by_key(ends, [](const MoveLocal* m) { return path_depth(m->to_rel); });
  for (const MoveLocal* action : ends) {
    // A source gone meanwhile is the journal's to judge.
    auto source = mirror.symlink_metadata(action->from_rel);
    if (!source) continue;
    if (auto made = make_room(engine, mirror, *action, remote, *source, set_aside); !made) return Text(made.error());
  }
  return {};
}

// The moves of items lying in one that left a trashed folder before the
// journal (an item moved out, its rows with it) start where it carried them.
// Those it carried to their destination leave `moves` for `carried`, their
// rows already there, to follow as a folder's rename carries them.
void carry_along_moved_out(std::vector<LocalMove>& moves, const SetAside& set_aside,
                           std::vector<MoveLocal>& carried) {
  std::vector<std::pair<std::string, std::string>> outs;  // where each lay, where it lies now
  for (const LocalMove& m : moves) {
    if (const std::string* now = set_aside.moved_out_to(m.remote_id)) outs.emplace_back(m.from, *now);
  }
  if (outs.empty()) return;
  std::erase_if(moves, [&](LocalMove& m) {
    for (const auto& [from, now] : outs) {
      if (is_strictly_under(m.from, from)) {
        const std::string at = now + m.from.substr(from.size());
        if (at == m.to) {
          carried.push_back({m.remote_id, m.from, m.to});
          return true;
        }
        m.from = at;
      }
    }
    return false;
  });
}

std::expected<void, SyncError> run_batch(SyncEngine& engine, const std::vector<MoveLocal>& bucket,
                                         const RemoteView& remote, std::set<std::string>& deferred_ids,
                                         PassReport& report, ApplyProgress& progress,
                                         SetAside& set_aside) {
  auto mirror_or = require_mirror(engine);
  if (!mirror_or) return Text(mirror_or.error().text());
  // A move whose source is already gone (moved here before the pass, or
  // behind a file now) has nothing to set aside: only its row follows, as for
  // a lone move, and the journal carries the others. Its row leaves first, so
  // a move of the journal into its old path finds that path free. Only when
  // another move leaves its destination does it keep to the journal (which
  // refuses a missing source): its row cannot go there before that one's.
  const Sources sources = sources_of(bucket);
  std::vector<LocalMove> moves;
  moves.reserve(bucket.size());
  RowFollows follows(engine, remote, deferred_ids, report);
  for (const MoveLocal& action : bucket) {
    auto source = mirror_or->symlink_metadata(action.from_rel);
    if (source || !is_gone(*mirror_or, action.from_rel, source.error()) || sources.contains(action.to_rel)) {
      // A folder the batch carries away from its place takes along what lands
      // in it. A batch cannot leave one move waiting: with that folder not on
      // disk, the move keeps its destination.
      auto landed = landing(engine, *mirror_or, action, remote,
                            [&](const std::string& at) { return after_batch(at, bucket); });
      if (!landed) return Text(landed.error());
      MoveLocal lands = action;
      if (*landed) lands.to_rel = std::move(**landed);
      moves.push_back(journal_entry(lands, remote));
      continue;
    }
    progress.done += 1;
    follows.add(action, false);
  }
  follows.write();
  if (moves.empty()) return {};
  if (auto cleared = clear_free_ends(engine, *mirror_or, bucket, moves, remote, set_aside); !cleared) {
    // Nothing has moved (but what left a trashed folder, its rows with it):
    // the whole batch waits for the next pass, which plans it again.
    logf(LogLevel::Warn, kLogTarget, "déplacements locaux en chaîne reportés : {}", cleared.error());
    for (const LocalMove& m : moves) deferred_ids.insert(m.remote_id);
    report.errors += moves.size();
    progress.done += moves.size();
    return {};
  }
  // An item moved out of a trashed folder at a free end lies in the folder
  // the service holds it in, which the batch carries if it moves: its own
  // move is made, and what it carried starts where it lies now.
  std::vector<MoveLocal> carried;
  carry_along_moved_out(moves, set_aside, carried);
  for (const MoveLocal& action : carried) follows.add_carried(action);
  follows.write();
  const std::uint64_t out =
      std::erase_if(moves, [&](const LocalMove& m) { return set_aside.moved_out_to(m.remote_id) != nullptr; });
  report.moved += out;
  progress.done += out + carried.size();
  if (moves.empty()) return {};
  const std::uint64_t n = moves.size();
  // Children are set aside before their parents leave.
  stable_sort_by_key(moves, [](const LocalMove& m) { return path_depth(m.from); }, std::greater<>{});
  if (auto recorded = record_sources(engine, moves); !recorded) return recorded;

  auto text = write_move_journal(moves);
  if (!text) return Text(text.error());
  if (auto saved = store::set_config(*engine.store, kMoveJournalKey, *text); !saved) {
    return Text(saved.error().text());
  }

  auto outcome = run_local_move_journal(engine, set_aside);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == JournalOutcome::Completed) {
    report.moved += n;
  } else {
    for (const LocalMove& m : moves) deferred_ids.insert(m.remote_id);
    report.errors += n;
  }
  progress.done += n;
  return {};
}

// The moves whose item's row still lies at their source. A row that left it
// earlier in this pass (a folder the service made at that path took it over,
// the item to be placed afresh next pass) leaves there what another item put
// in its place: moved as this item, that one would leave its own place, and a
// journal batch would stop on the missing row on every pass. Such a move
// waits, its item named, nothing else held up.
std::expected<std::vector<MoveLocal>, std::string> still_at_source(SyncEngine& engine,
                                                                   const std::vector<MoveLocal>& bucket,
                                                                   std::set<std::string>& deferred_ids,
                                                                   PassReport& report, ApplyProgress& progress) {
  std::vector<std::string_view> ids;
  ids.reserve(bucket.size());
  for (const MoveLocal& action : bucket) ids.push_back(action.remote_id);
  auto rows = store::entry_paths_by_id(*engine.store, ids);
  if (!rows) return Text(rows.error().text());
  std::vector<MoveLocal> kept;
  kept.reserve(bucket.size());
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const MoveLocal& action = bucket[i];
    if ((*rows)[i] == action.from_rel) {
      kept.push_back(action);
      continue;
    }
    deferred_ids.insert(action.remote_id);
    report.wait(action.remote_id, action.from_rel);
    progress.done += 1;
  }
  return kept;
}

}  // namespace

store::FileResult<void> quarantine_if_present(SyncEngine& engine, std::string_view path) {
  auto mirror_or = require_mirror(engine);
  if (!mirror_or) return std::unexpected(mirror_or.error());
  auto meta = mirror_or->symlink_metadata(path);
  if (!meta) {
    if (meta.error().is_not_found()) return {};
    return std::unexpected(meta.error());
  }
  return move_to_local_trash(engine, path);
}

void move_local_item(SyncEngine& engine, const MoveLocal& action, const RemoteView& remote,
                     std::set<std::string>& deferred_ids, PassReport& report) {
  RowFollows follows(engine, remote, deferred_ids, report);
  SetAside set_aside;  // a lone move leaves no later action to put off
  MoveLocal lands = action;
  move_alone(engine, lands, remote, follows, set_aside);
  follows.write();
}

std::expected<void, SyncError> apply_local_moves(SyncEngine& engine, const std::vector<MoveLocal>& all,
                                                 const RemoteView& remote, std::set<std::string>& deferred_ids,
                                                 PassReport& report, ApplyProgress& progress,
                                                 SetAside& set_aside) {
  auto found = still_at_source(engine, all, deferred_ids, report, progress);
  if (!found) return Text(found.error());
  const std::vector<MoveLocal>& bucket = *found;
  if (bucket.empty()) return {};
  if (has_chain(bucket)) return run_batch(engine, bucket, remote, deferred_ids, report, progress, set_aside);

  // Shallower destinations first: whatever stands at a folder's new name is
  // set aside before anything moves into that name; a folder still goes
  // before what it carries, whose destinations lie deeper.
  std::vector<MoveLocal> ordered = bucket;
  stable_sort_by_key(ordered, [](const MoveLocal& m) {
    return std::pair(path_depth(m.to_rel), path_depth(m.from_rel));
  });
  RowFollows follows(engine, remote, deferred_ids, report);
  std::vector<const MoveLocal*> renamed;  // folders, in the order they were renamed on disk
  for (MoveLocal& action : ordered) {
    progress.done += 1;
    if (auto ok = checkpoint(engine, "apply", action.to_rel, progress.done, progress.total); !ok) {
      follows.write();
      return std::unexpected(ok.error());
    }
    // An item moved out of a trashed folder in the way of an earlier move
    // starts from where it went.
    if (const std::string* out = set_aside.moved_out_to(action.remote_id)) action.from_rel = *out;
    std::string from = where_carried(action, renamed);
    if (from == action.to_rel) {
      // Its folder's rename put it where the service holds it: nothing moves
      // on disk, its rows follow with the run's, and its line names the path
      // it came from.
      follows.add_carried(action);
      continue;
    }
    action.from_rel = std::move(from);
    if (move_alone(engine, action, remote, follows, set_aside)) renamed.push_back(&action);
  }
  follows.write();
  return {};
}

}  // namespace vorlix::sync
