// The conflict step: a file changed on both sides since the last sync.
//
// Nothing is chosen between the two versions: the local one stays under a
// conflict-copy name beside the file and is uploaded as a new file, and the
// service's version takes the file's own name. A folder set aside so takes
// along the rows of a copy held back inside it, which stays held (here and
// when a local move sets an occupant folder aside). For an item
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

// After the folder at `from` went aside to `to` under a conflict-copy name:
// the rows set aside under it (a copy held back inside it) name it there once
// that name is on disk, so that the copy stays held instead of going up with
// the folder. The other rows stay where they are: their items no longer lie
// there. Errors: a store or file failure's text().
[[nodiscard]] std::expected<void, std::string> held_rows_follow(const SyncEngine& engine, const store::Mirror& mirror,
                                                                const std::string& from, const std::string& to);

// One Conflict action, once its progress step is taken: the retry test, the
// conflict carried out, and its recording. Stops the step only when the retry
// record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> resolve_conflict(ApplyStep& step, const Conflict& action,
                                                                const store::TransferRetry& retry);

}  // namespace vorlix::sync
