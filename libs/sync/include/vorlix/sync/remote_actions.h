// Structure changes sent to the service: a new folder, a move or rename, an
// item sent to the service's trash. Each action either completes (entries
// rows, an activity row, its counter) or fails with a warning and `errors` +1;
// none stops the apply step. A failed move or trash defers its remote id, so
// the change the service reported for it this pass is replayed rather than
// lost. Runs on the pass's thread.
// Errors: resolve_parent_id answers a store failure's text() or "dossier
// parent inconnu: <path>"; the actions return nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/store/store.h"
#include "vorlix/sync/apply_step.h"

namespace vorlix::sync {

// The remote id of the folder holding `rel_path`: none at the top level, else
// the id of the entries row at the parent path; no row gives
// "dossier parent inconnu: {parent path}", a store failure its text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> resolve_parent_id(store::Store& store,
                                                                                       std::string_view rel_path);

void mkdir_remote(ApplyStep& step, const MkdirRemote& action);
// Renames first when the name changed, then moves when the parent changed;
// moves first when the new name is still taken in the folder the item leaves.
void move_remote(ApplyStep& step, const MoveRemote& action);
// An item the service answers 404 or 410 for is already gone: done.
void trash_remote(ApplyStep& step, const TrashRemote& action);

}  // namespace vorlix::sync
