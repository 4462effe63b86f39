#include "vorlix/sync/local_moves.h"

#include <algorithm>
#include <cerrno>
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

// The occupant is the copy last synchronised: same size and same time.
bool is_unchanged_since_sync(const Mirror& mirror, std::string_view path, const store::Entry& row) {
  auto meta = mirror.symlink_metadata(path);
  if (!meta) return false;
  return unchanged_since_row(row, *meta);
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
    store::Entry placed = row;
    placed.rel_path = *r.rel_path;
    placed.name = r.name;
    placed.parent_remote_id = r.parent_id;
    placed.remote_updated_at = r.updated_at;
    // A row under its place refuses the whole follow, and the rows are dropped instead.
    if (!*taken && store::rename_entry_subtree(store, action.to_rel, *r.rel_path, placed)) return {};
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
  bool quarantined = false;
  bool stepping_aside = false;
  if (*row && is_marked_deleted(remote, (*row)->remote_id) &&
      is_unchanged_since_sync(mirror, action.to_rel, **row)) {
    // The occupant is the untouched copy of an item the service deleted.
    if (auto kept = quarantine_if_present(engine, action.to_rel); !kept) return Text(kept.error().text());
    set_aside.add_service_copy(action.to_rel);
    quarantined = true;
  } else if (*row && (*row)->remote_id != action.remote_id && !is_marked_deleted(remote, (*row)->remote_id)) {
    auto behind = left_behind(engine, action, **row, &dest, remote);
    if (!behind) return Text(behind.error());
    if (!*behind) return Text(std::string(kOccupiedByTracked));
    // What stands there is not that item: the person's, set aside below.
    stepping_aside = true;
  }
  if (!quarantined) {
    const std::string copy = conflict_copy_path(engine, action.to_rel);
    if (auto moved = mirror.rename_noreplace(action.to_rel, copy); !moved) {
      return file_failure("copie de conflit", moved.error());
    }
    set_aside.add(action.to_rel, copy, dest);
    if (auto held = held_rows_follow(engine, mirror, action.to_rel, copy); !held) return Text(held.error());
    (void)store::log_activity(*engine.store, "conflict", action.to_rel, std::nullopt, copy);
  }
  if (stepping_aside) return step_rows_aside(engine, action, **row, remote, !dest.is_dir());
  // The occupant left whole: a folder's rows go with it, or the moving item's
  // rows could not follow into the place its tracked content still names. Its
  // own row is of a deleted item or of this one; the service may still hold
  // the item of a row under it (moved elsewhere meanwhile). A copy held back
  // inside a folder set aside as a conflict copy took its rows along above:
  // dropped, the copy would go up with the folder.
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

// The rows of the item and everything below it follow it to `to_rel` (those
// of an item a folder's move `carried` there already lie there); the item's
// own row takes the name, folder and version the service gives it.
store::EntryMove entry_move(const MoveLocal& action, bool carried, const RemoteView& remote) {
  store::EntryMove m{action.remote_id, carried ? action.to_rel : action.from_rel, action.to_rel, std::nullopt};
  if (const auto item = remote.find(action.remote_id); item != remote.end()) {
    const RemoteItem& r = item->second;
    m.place = store::EntryPlace{r.name, r.parent_id, r.updated_at};
  }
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

// Renames the present `source` of `action` to its destination, making room
// there first (a place whose occupant went aside joins `set_aside`).
std::expected<void, std::string> move_on_disk(SyncEngine& engine, const Mirror& mirror, const MoveLocal& action,
                                              const RemoteView& remote, const Metadata& source,
                                              SetAside& set_aside) {
  if (auto made = create_parent_folders(mirror, action.to_rel); !made) return Text(made.error().text());
  auto dest = mirror.symlink_metadata(action.to_rel);
  if (!dest && !dest.error().is_not_found()) return Text(dest.error().text());
  // Only a case or normalisation change of the very same file may replace
  // its own name; two distinct files that fold alike are an occupied place.
  const bool same_file =
      dest && collision_key(action.from_rel) == collision_key(action.to_rel) && dest->same_file(source);
  if (dest && !same_file) {
    if (auto cleared = clear_destination(engine, mirror, action, remote, *dest, set_aside); !cleared) return cleared;
  } else if (!dest) {
    if (auto free = check_tracked_destination(engine, action, remote); !free) return free;
  }
  auto renamed = same_file ? mirror.rename(action.from_rel, action.to_rel)
                           : mirror.rename_noreplace(action.from_rel, action.to_rel);
  if (!renamed) return file_failure("rename", renamed.error());
  return {};
}

// One move without the journal: its file moves, then its rows join `follows`.
// Answers whether it renamed a folder on disk (only a folder carries anything).
bool move_alone(SyncEngine& engine, const MoveLocal& action, const RemoteView& remote, RowFollows& follows,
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
  if (source) {
    // The destination's occupant is judged by the rows as the earlier moves left them.
    follows.write();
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

LocalMove journal_entry(const MoveLocal& action, const RemoteView& remote) {
  LocalMove m;
  m.remote_id = action.remote_id;
  m.from = action.from_rel;
  m.to = action.to_rel;
  m.stage = fmt::format("{}{}", kMovesDirPrefix, new_uuid_hex());
  if (const auto item = remote.find(action.remote_id); item != remote.end()) {
    m.parent_id = item->second.parent_id;
    m.updated_at = item->second.updated_at;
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

std::expected<void, SyncError> run_batch(SyncEngine& engine, const std::vector<MoveLocal>& bucket,
                                         const RemoteView& remote, std::set<std::string>& deferred_ids,
                                         PassReport& report, ApplyProgress& progress) {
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
      moves.push_back(journal_entry(action, remote));
      continue;
    }
    progress.done += 1;
    follows.add(action, false);
  }
  follows.write();
  if (moves.empty()) return {};
  // Children are set aside before their parents leave.
  stable_sort_by_key(moves, [](const LocalMove& m) { return path_depth(m.from); }, std::greater<>{});
  if (auto recorded = record_sources(engine, moves); !recorded) return recorded;

  auto text = write_move_journal(moves);
  if (!text) return Text(text.error());
  if (auto saved = store::set_config(*engine.store, kMoveJournalKey, *text); !saved) {
    return Text(saved.error().text());
  }

  auto outcome = run_local_move_journal(engine);
  if (!outcome) return std::unexpected(outcome.error());
  const std::uint64_t n = moves.size();
  if (*outcome == JournalOutcome::Completed) {
    report.moved += n;
  } else {
    for (const LocalMove& m : moves) deferred_ids.insert(m.remote_id);
    report.errors += n;
  }
  progress.done += n;
  return {};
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
  move_alone(engine, action, remote, follows, set_aside);
  follows.write();
}

std::expected<void, SyncError> apply_local_moves(SyncEngine& engine, const std::vector<MoveLocal>& bucket,
                                                 const RemoteView& remote, std::set<std::string>& deferred_ids,
                                                 PassReport& report, ApplyProgress& progress,
                                                 SetAside& set_aside) {
  if (bucket.empty()) return {};
  if (has_chain(bucket)) return run_batch(engine, bucket, remote, deferred_ids, report, progress);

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
