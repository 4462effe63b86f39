#include "vorlix/sync/move_journal.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "rel_path.h"
#include "sort_by_key.h"
#include "vorlix/fault_point.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/conflict.h"
#include "vorlix/sync/engine.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/sync/local_move.h"
#include "vorlix/sync/names.h"

namespace vorlix::sync {
namespace {

using store::Mirror;

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
constexpr std::string_view kMovesDir = ".vorlix/moves";
constexpr std::string_view kRetryPendingKey = "local_retry_pending";

// Recovery reasons.
constexpr std::string_view kUnreadableJournal = "Journal de déplacement illisible.";
constexpr std::string_view kIncoherentJournal = "Journal de déplacement incohérent ; aucun chemin n’a été modifié.";
constexpr std::string_view kCopyIsSymlink = "Une copie de récupération est un lien symbolique.";
constexpr std::string_view kCopyUnreadable = "Impossible de lire une copie de récupération.";
constexpr std::string_view kEntryMissing = "Entrée de récupération absente.";
constexpr std::string_view kDestinationUnverifiable =
    "Copie temporaire absente ; destination d’un ancien journal non vérifiable.";
constexpr std::string_view kPlaceMissing = "Copie de déplacement introuvable ou inaccessible.";
constexpr std::string_view kPlaceNotOrdinary = "Copie de déplacement non ordinaire.";
constexpr std::string_view kPlaceUnreadable = "Copie de déplacement illisible.";
constexpr std::string_view kContentChanged = "Le contenu de la copie de déplacement a changé.";
constexpr std::string_view kCopyVanished = "Copie de déplacement disparue pendant la récupération.";

// Fault points (see vorlix/fault_point.h), in the order a run reaches them.
constexpr std::string_view kFaultStaged = "move_journal.staged";      // after each source set aside
constexpr std::string_view kFaultMarked = "move_journal.marked";      // after local_move_staged is written
constexpr std::string_view kFaultPlaced = "move_journal.placed";      // after each copy reached its destination
constexpr std::string_view kFaultFinished = "move_journal.finished";  // after each entries row is updated

using Text = std::unexpected<std::string>;

std::unexpected<SyncError> recovery(std::string_view reason) {
  return std::unexpected(SyncError::recovery_required(recovery_required_text(reason)));
}

// Every '/'-separated part, empty ones included, must be a valid name.
bool is_valid_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    if (!is_valid_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_coherent(const std::vector<LocalMove>& moves) {
  std::set<std::string_view> ids, froms, tos, stages;
  for (const LocalMove& m : moves) {
    const bool stage_ok = m.stage.starts_with(kMovesDirPrefix) &&
                          is_valid_name(std::string_view(m.stage).substr(kMovesDirPrefix.size())).has_value();
    if (!stage_ok || m.remote_id.empty() || !is_valid_path(m.from) || !is_valid_path(m.to)) return false;
    if (!ids.insert(m.remote_id).second || !froms.insert(m.from).second || !tos.insert(m.to).second ||
        !stages.insert(m.stage).second) {
      return false;
    }
  }
  return true;
}

// Not started: nothing staged and every row still at its source.
std::expected<bool, std::string> is_fresh(SyncEngine& engine, const Mirror& mirror,
                                          const std::vector<LocalMove>& moves) {
  for (const LocalMove& m : moves) {
    auto copy = mirror.symlink_metadata(m.stage);
    if (copy || !copy.error().is_not_found()) return false;
    auto row = store::entry_by_id(*engine.store, m.remote_id);
    if (!row) return Text(row.error().text());
    if (!*row || (*row)->rel_path != m.from) return false;
  }
  return true;
}

enum class Verdict { Accepted, AlreadyFinished, Defer };

struct RunState {
  bool staged = false;
  bool fresh = false;
  bool changed = false;
  std::set<std::string> done;
};

// A folder has no content to hash. Its copy leaves the staging folder only by
// the rename to its destination, so once the copy is gone a folder there is
// the one the rename put there.
std::expected<Verdict, SyncError> verify_placed_folder(const Mirror& mirror, const LocalMove& m) {
  auto meta = mirror.symlink_metadata(m.to);
  if (!meta) return recovery(kPlaceMissing);
  if (meta->is_file()) return recovery(kContentChanged);
  if (!meta->is_dir()) return recovery(kPlaceNotOrdinary);
  return Verdict::Accepted;
}

// Finds where the content of `m` must be now and proves it is the journalled one.
std::expected<Verdict, SyncError> verify(SyncEngine& engine, const Mirror& mirror, LocalMove& m, RunState& run) {
  std::string place;
  if (auto copy = mirror.symlink_metadata(m.stage); copy) {
    if (copy->is_symlink()) return recovery(kCopyIsSymlink);
    place = m.stage;
  } else if (!copy.error().is_not_found()) {
    return recovery(kCopyUnreadable);
  } else if (!run.staged) {
    place = m.from;
  } else {
    auto row = store::entry_by_id(*engine.store, m.remote_id);
    if (!row) return Text(row.error().text());
    if (!*row) return recovery(kEntryMissing);
    if ((*row)->rel_path == m.to) return Verdict::AlreadyFinished;
    if (!m.expected_hash) return m.folder ? verify_placed_folder(mirror, m) : recovery(kDestinationUnverifiable);
    place = m.to;
  }

  const bool is_source = place == m.from;
  // A source edited or removed before a fresh journal started: plan again.
  const bool may_defer = is_source && run.fresh;
  auto meta = mirror.symlink_metadata(place);
  if (!meta || !(meta->is_file() || meta->is_dir())) {
    if (may_defer) return Verdict::Defer;
    return recovery(meta ? kPlaceNotOrdinary : kPlaceMissing);
  }
  if (!m.expected_hash) return Verdict::Accepted;
  if (meta->is_file()) {
    auto file = mirror.open_file(place);
    if (!file) return recovery(kPlaceUnreadable);
    auto hash = api::hash_file(std::move(*file), engine.cancel_flag);
    if (!hash) return std::unexpected(sync_error_from_api(hash.error()));
    if (*hash == *m.expected_hash) return Verdict::Accepted;
    if (!is_source) return recovery(kContentChanged);
    if (may_defer) return Verdict::Defer;
    // Edited before it was set aside: it moves with its new content.
    m.expected_hash = std::move(*hash);
    run.changed = true;
    return Verdict::Accepted;
  }
  if (!is_source) return recovery(kContentChanged);
  if (may_defer) return Verdict::Defer;
  return recovery(kPlaceNotOrdinary);
}

std::expected<void, std::string> save_journal(SyncEngine& engine, const std::vector<LocalMove>& moves) {
  auto text = write_move_journal(moves);
  if (!text) return Text(text.error());
  if (auto saved = store::set_config(*engine.store, kMoveJournalKey, *text); !saved) {
    return Text(saved.error().text());
  }
  return {};
}

// Flushes the folders that a rename from `from` to `to` changed, before the
// row records the item's new place: a power cut must not take the name back
// from under a row that names it.
store::FileResult<void> flush_move(const Mirror& mirror, std::string_view from, std::string_view to) {
  const auto failed = flush_folders(mirror, {std::string(parent_path(from)), std::string(parent_path(to))});
  if (failed.empty()) return {};
  return std::unexpected(store::FileError::other(failed.begin()->second));
}

// Sets every source aside in its staging copy, then marks the journal staged.
std::expected<void, std::string> stage_all(SyncEngine& engine, const Mirror& mirror,
                                           const std::vector<LocalMove>& moves) {
  for (const LocalMove& m : moves) {
    auto copy = mirror.symlink_metadata(m.stage);
    if (!copy) {
      // Only a copy proved absent may be created; the no-replace rename keeps
      // anything that appeared meanwhile.
      auto moved = copy.error().is_not_found() ? mirror.rename_noreplace(m.from, m.stage)
                                               : store::FileResult<void>(std::unexpect, copy.error());
      // Flushed at once, while the source's folder is still where it was
      // (a child is set aside before its parent): the staged mark must never
      // reach the disk before the copies it announces.
      if (moved) moved = flush_move(mirror, m.from, m.stage);
      if (!moved) return Text(fmt::format("préparation du déplacement {}: {}", m.from, moved.error().text()));
      fault_point(kFaultStaged);
    }
    if (auto r = repoint_entry(engine, m.remote_id, m.from, m.stage); !r) return r;
  }
  if (auto marked = store::set_config(*engine.store, kMoveStagedKey, "1"); !marked) {
    return Text(marked.error().text());
  }
  fault_point(kFaultMarked);
  return {};
}

// Moves one staging copy to its destination. Whatever is found there was
// judged free when the journal was written, or was another move's source,
// set aside since: it came later, and is set aside as a lone move would (the
// person's own as a conflict copy; the untouched copy of an item a folder of
// the batch carried there, which the service replaced, to the quarantine).
std::expected<void, SyncError> place_copy(SyncEngine& engine, const Mirror& mirror, const LocalMove& m,
                                          SetAside& set_aside) {
  const auto fail = [&](const store::FileError& e) {
    return Text(fmt::format("fin du déplacement {}: {}", m.to, e.text()));
  };
  auto copy = mirror.symlink_metadata(m.stage);
  if (!copy && !copy.error().is_not_found()) return fail(copy.error());
  auto dest = mirror.symlink_metadata(m.to);
  if (!dest && !dest.error().is_not_found()) return fail(dest.error());
  if (!copy) {
    // Renamed before an interruption, unless nothing is at the destination either.
    if (!dest) return recovery(kCopyVanished);
    return {};
  }
  if (dest) {
    auto row = store::entry_by_path(*engine.store, m.to);
    if (!row) return Text(row.error().text());
    const store::Entry* replaced = *row ? &**row : nullptr;
    if (auto aside = set_occupant_aside(engine, mirror, m.to, replaced, set_aside); !aside) return Text(aside.error());
  }
  if (auto made = create_parent_folders(mirror, m.to); !made) return Text(made.error().text());
  if (auto moved = mirror.rename_noreplace(m.stage, m.to); !moved) return fail(moved.error());
  if (auto flushed = flush_move(mirror, m.stage, m.to); !flushed) return fail(flushed.error());
  fault_point(kFaultPlaced);
  return {};
}

// The row follows its item to the destination and takes the remote details.
std::expected<void, std::string> finish_row(SyncEngine& engine, const LocalMove& m) {
  auto row = store::entry_by_id(*engine.store, m.remote_id);
  if (!row) return Text(row.error().text());
  if (*row && (*row)->rel_path != m.to) {
    // Whatever stood at `to` was set aside when the copy took its place;
    // rows still describing it would clash with this item's own. The service
    // may still hold their items (never this one's, whose row lies at its
    // staging copy).
    if (auto dropped = drop_rows_at(*engine.store, m.to, [](const store::Entry&) { return true; }); !dropped) {
      return dropped;
    }
  }
  // The row lies at `to` now (repoint_entry refuses a missing one).
  if (auto r = repoint_entry(engine, m.remote_id, m.stage, m.to); !r) return r;
  const store::EntryPlace place{last_name(m.to), m.parent_id, m.updated_at, m.remote_hash};
  if (auto written = store::follow_entry_move(*engine.store, {m.remote_id, m.to, m.to, place}); !written) {
    return Text(written.error().text());
  }
  fault_point(kFaultFinished);
  return {};
}

}  // namespace

std::string recovery_required_text(std::string_view reason) {
  return fmt::format(
      "RECOVERY_REQUIRED: {} Conservez la base, le journal et .vorlix/moves ; restaurez les copies manquantes avec "
      "l’assistance avant de reprendre.",
      reason);
}

std::expected<void, std::string> repoint_entry(SyncEngine& engine, std::string_view remote_id,
                                               std::string_view old_path, std::string_view new_path) {
  auto row = store::entry_by_id(*engine.store, remote_id);
  if (!row) return Text(row.error().text());
  if (!*row) return Text("entrée de déplacement absente");
  store::Entry moved = std::move(**row);
  moved.rel_path = std::string(new_path);
  if (auto r = store::rename_entry_subtree(*engine.store, old_path, new_path, moved); !r) {
    return Text(r.error().text());
  }
  return {};
}

JournalResult defer_local_move(SyncEngine& engine, std::string_view from) {
  logf(LogLevel::Info, kLogTarget, "{} modifié localement avant son déplacement — plan abandonné, replanification",
       from);
  if (auto cleared = store::clear_move_journal(*engine.store); !cleared) return Text(cleared.error().text());
  if (auto set = store::set_config(*engine.store, kRetryPendingKey, "1"); !set) return Text(set.error().text());
  (void)store::log_activity(*engine.store, "move", from, std::string("down"),
                            std::string("déplacement reporté : fichier modifié localement avant son déplacement"));
  return JournalOutcome::Deferred;
}

JournalResult run_local_move_journal(SyncEngine& engine) {
  // The pass plans after this run, from what it left: nothing to report.
  SetAside set_aside;
  return run_local_move_journal(engine, set_aside);
}

JournalResult run_local_move_journal(SyncEngine& engine, SetAside& set_aside) {
  // An unreadable or self-contradicting journal stops before anything is
  // touched: the folder and the rows stay as they were for a manual recovery.
  auto stored = store::get_config(*engine.store, kMoveJournalKey);
  if (!stored) return Text(stored.error().text());
  if (!*stored) return JournalOutcome::Completed;
  auto parsed = read_move_journal(**stored);
  if (!parsed) return recovery(kUnreadableJournal);
  std::vector<LocalMove> moves = std::move(*parsed);
  if (!is_coherent(moves)) return recovery(kIncoherentJournal);

  // Whether the sources were already set aside (a run interrupted after
  // staging) or the journal has not started at all decides where verify looks
  // for each item and whether an edited source may still abandon the batch.
  auto mirror_or = require_mirror(engine);
  if (!mirror_or) return Text(mirror_or.error().text());
  const Mirror& mirror = *mirror_or;
  if (auto made = mirror.create_dir_all(kMovesDir); !made) return Text(made.error().text());
  RunState run;
  auto staged = store::get_config(*engine.store, kMoveStagedKey);
  if (!staged) return Text(staged.error().text());
  run.staged = staged->has_value();
  if (!run.staged) {
    auto fresh = is_fresh(engine, mirror, moves);
    if (!fresh) return Text(fresh.error());
    run.fresh = *fresh;
  }

  // Every item is proved at its expected place with its journalled content
  // before any of them moves, so a batch never stops half-moved on a doubt.
  for (LocalMove& m : moves) {
    auto verdict = verify(engine, mirror, m, run);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == Verdict::Defer) return defer_local_move(engine, m.from);
    if (*verdict == Verdict::AlreadyFinished) run.done.insert(m.remote_id);
  }

  // A source edited before it was set aside moves with its new content: the
  // journal keeps that content's hash so a crash later still verifies it.
  if (run.changed) {
    if (auto saved = save_journal(engine, moves); !saved) return Text(saved.error());
  }

  // Setting every source aside first means no destination can be another
  // move's source still in place: no move overwrites what another moves.
  if (!run.staged) {
    if (auto r = stage_all(engine, mirror, moves); !r) return Text(r.error());
  }

  // Parents are placed before their children: a child placed first would
  // create its parent's destination, which the parent's copy would then find
  // in its way. Each row follows its item once the item has arrived.
  std::vector<LocalMove> ordered = moves;
  stable_sort_by_key(ordered, [](const LocalMove& m) { return path_depth(m.to); });
  for (const LocalMove& m : ordered) {
    if (!run.done.contains(m.remote_id)) {
      if (auto r = place_copy(engine, mirror, m, set_aside); !r) return std::unexpected(r.error());
    }
    if (auto r = finish_row(engine, m); !r) return Text(r.error());
  }

  // Only once every item and row has arrived is the journal removed.
  if (auto cleared = store::clear_move_journal(*engine.store); !cleared) return Text(cleared.error().text());
  return JournalOutcome::Completed;
}

}  // namespace vorlix::sync
