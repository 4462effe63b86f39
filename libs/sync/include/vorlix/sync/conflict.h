// The conflict step: a file changed on both sides since the last sync.
//
// Nothing is chosen between the two versions: the local one stays under a
// conflict-copy name beside the file and is uploaded as a new file, and the
// service's version takes the file's own name (move_to_conflict_copy: a
// folder set aside so takes its rows along). For an item
// the account may only read, the local edit goes to ".vorlix/trash" instead.
// What stands where a moved item arrives is set aside here too, by one rule
// for a lone move and the move journal's batch alike.
// A tracked item the service moved out of a folder it trashed is not that
// folder's to carry: it leaves the folder here before the folder goes aside.
// Runs on the pass's thread.
// Errors: resolve_conflict returns only a retry record's display text; a
// failed conflict is logged, recorded for retry and deferred.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/store/retry.h"
#include "vorlix/sync/apply_step.h"
#include "vorlix/sync/set_aside.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

inline constexpr std::string_view kReadOnlyConflictDetail =
    "édition locale en lecture seule conservée dans .vorlix/trash";

// Sets aside what stands at `path` so that a moved item can take the place.
// The untouched copy of `replaced` (the row of an item the service no longer
// holds there, or null) goes to ".vorlix/trash": a file as its row recorded
// it, or a folder holding nothing made or changed here and nothing held back.
// Anything else, made or edited here, becomes a conflict copy beside it that
// the next pass sends up, the rows of what lies in it following it
// (move_to_conflict_copy). `path` joins `set_aside` once its occupant left,
// as a service copy when the place was `replaced`'s (it holds back no trash:
// SetAside::add_service_copy). Errors: "copie de conflit: ..." or a store or
// file failure's text().
[[nodiscard]] std::expected<void, std::string> set_occupant_aside(const SyncEngine& engine,
                                                                  const store::Mirror& mirror,
                                                                  const std::string& path,
                                                                  const store::Entry* replaced,
                                                                  SetAside& set_aside);

// Before the folder at `path`, the copy of a folder the service trashed, is
// set aside: each tracked item lying in it that the service holds elsewhere
// (moved out of it before the trash) leaves it here as it lies, edited or
// not, for the folder the service holds it in, where that folder's row lies
// here, under the name the service gives it; its rows follow it there and its
// own row takes the service's name, folder and version. So a conflict copy of
// the folder never carries it, nor the quarantine takes it: it keeps its id,
// and an edit made here goes up to its item. What stands at that place goes
// aside first, as the occupant of a lone move's destination does
// (set_occupant_aside): it is not the item. Made or moved there here, it
// keeps its own identity; the copy of an item the service trashed there goes
// as that item's, and the rows left at the place go. One whose folder is not
// on disk where its row lies, or whose place a live item's row names, stays
// and goes aside with the folder; one whose folder lies inside `path`
// follows that folder when it leaves, else stays. Each item moved out is noted in
// `set_aside` (moved_out_to). Errors: a store or file failure's text().
[[nodiscard]] std::expected<void, std::string> move_out_what_the_service_moved_out(const SyncEngine& engine,
                                                                                   const store::Mirror& mirror,
                                                                                   const std::string& path,
                                                                                   const RemoteView& remote,
                                                                                   SetAside& set_aside);

// One Conflict action, once its progress step is taken: the retry test, the
// conflict carried out, and its recording. The local version is the one at
// `here`: where the item's row lies, which a local move of the pass may have
// carried off the action's path (a folder of another item's name then stands
// there); the service's version lands at the action's path. Stops the step
// only when the retry record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> resolve_conflict(ApplyStep& step, const Conflict& action,
                                                                const std::string& here,
                                                                const store::TransferRetry& retry);

}  // namespace vorlix::sync
