// Running the local move journal: the only code that stages and finishes
// journalled moves, so a fresh batch and one interrupted by a crash take the
// same road. Every pass runs it before it reads the change feed or touches the
// folder; the local move actions run it right after writing a new journal.
//
// A journal is settled only when the folder and the entries rows prove where
// every moved item is and that its content is the journalled one. Otherwise a
// journal that has not started is abandoned (deferred, planned again by the
// next pass) and one that has started stops with a RecoveryRequired error,
// leaving the journal, the staging copies and the rows for a manual recovery.
// Runs on the pass's thread; hashing honours the engine's cancel flag.
// It knows nothing of buckets or plans: local_moves.h decides when a batch
// needs it, local_move.h holds the entry it reads and writes.
//
// Fault points (vorlix/fault_point.h), reached in this order: "move_journal.staged"
// after each source is set aside, "move_journal.marked" once all are,
// "move_journal.placed" after each copy reaches its destination and
// "move_journal.finished" after its entries row follows it.
// Errors: display texts: "RECOVERY_REQUIRED: <reason> ..." when the journal
// and the folder disagree, otherwise a store, file or hashing failure's text().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/sync/error.h"
#include "vorlix/sync/set_aside.h"

namespace vorlix::sync {

struct SyncEngine;

enum class JournalOutcome {
  Completed,  // no journal left; every moved item at its destination
  Deferred,   // a fresh journal abandoned: nothing moved, local_retry_pending = "1"
};

using JournalResult = std::expected<JournalOutcome, SyncError>;

// Settles the stored journal. Errors: RecoveryRequired ("RECOVERY_REQUIRED:
// <reason> ...") for an inconsistency, Cancelled when the hashing is cancelled,
// otherwise Other with the failing store, file-system or hashing text.
[[nodiscard]] JournalResult run_local_move_journal(SyncEngine& engine);
// The same, adding to `set_aside` each destination whose occupant it set aside
// (a conflict copy, or the quarantine) to place a moved item there.
[[nodiscard]] JournalResult run_local_move_journal(SyncEngine& engine, SetAside& set_aside);

// Abandons a fresh journal because the source at `from` changed: removes the
// journal, sets local_retry_pending and writes a "move" activity row.
[[nodiscard]] JournalResult defer_local_move(SyncEngine& engine, std::string_view from);

// Moves the entries row of `remote_id` (and every row below `old_path`) to
// `new_path`. "entrée de déplacement absente" when the id has no row.
[[nodiscard]] std::expected<void, std::string> repoint_entry(SyncEngine& engine, std::string_view remote_id,
                                                             std::string_view old_path, std::string_view new_path);

// "RECOVERY_REQUIRED: <reason> Conservez la base, ..." (the full recovery text).
std::string recovery_required_text(std::string_view reason);

}  // namespace vorlix::sync
