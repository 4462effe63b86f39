// One synchronisation pass over one space: ownership checks, move journal,
// change feed and replay queue, local scan, plan, apply, commit.
//
// Runs on the sync thread with the engine borrowed for its whole duration.
// Ends with the counts, or with one error: Cancelled ("SYNC_CANCELLED: ..."),
// ResetRequired ("SYNC_RESET_REQUIRED: ..."), RecoveryRequired
// ("RECOVERY_REQUIRED: ..."), or Other (the mass-deletion text, or the failing
// step's text). Nothing done before a failure is undone;
// the feed anchor moves only at the commit (or at the quick end), so a failed
// pass reads the same changes again.
// Errors: the texts above, as display strings (std::string).
#pragma once

#include <expected>
#include <string>

#include "vorlix/sync/engine.h"
#include "vorlix/sync/error.h"

namespace vorlix::sync {

[[nodiscard]] std::expected<PassReport, SyncError> run_sync_pass(SyncEngine& engine);

}  // namespace vorlix::sync
