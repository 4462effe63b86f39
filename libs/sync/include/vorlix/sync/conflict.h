// The conflict step: a file changed on both sides since the last sync.
//
// Nothing is chosen between the two versions: the local one stays under a
// conflict-copy name beside the file and is uploaded as a new file, and the
// service's version takes the file's own name (move_to_conflict_copy: a
// folder set aside so takes its rows along). For an item
// the account may only read, the local edit goes to ".vorlix/trash" instead.
// Runs on the pass's thread.
// Errors: resolve_conflict returns only a retry record's display text; a
// failed conflict is logged, recorded for retry and deferred.
#pragma once

#include <expected>
#include <string>

#include "vorlix/store/mirror.h"
#include "vorlix/store/retry.h"
#include "vorlix/sync/apply_step.h"

namespace vorlix::sync {

inline constexpr std::string_view kReadOnlyConflictDetail =
    "édition locale en lecture seule conservée dans .vorlix/trash";

// One Conflict action, once its progress step is taken: the retry test, the
// conflict carried out, and its recording. Stops the step only when the retry
// record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> resolve_conflict(ApplyStep& step, const Conflict& action,
                                                                const store::TransferRetry& retry);

}  // namespace vorlix::sync
