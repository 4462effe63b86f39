// The MoveLocal bucket of the apply step: local files and folders follow the
// moves and renames made on the service.
//
// When one move's destination is another move's source (a swap, a chain), the
// whole bucket runs as one batch through the crash-safe move journal;
// otherwise each move is a single rename that never overwrites an occupied
// destination, and the rows of a run of such moves follow them in one
// transaction (a folder's rename and the moves of all it carried: one commit).
// A destination's row refuses a move only while its item lies there: the row
// of a folder no longer there (a file in its place, or nothing) or of an item
// held elsewhere steps aside, and the person's file there becomes a conflict
// copy, taking along the rows of what lies in it; the copy of a folder the
// service trashed first lets out what the service moved out of it (conflict.h),
// which keeps its row and its edit. A move lands in the folder
// the service holds its item in wherever that folder's row lies here (carried
// by another folder's move, or its own move put off), never in a folder of no
// row made at its destination; it waits while that folder is not on disk.
// Runs on the pass's thread.
// Beside it: local_move.h is the journal's entry and stored form, move_journal.h
// the journal's runner that this bucket hands a chain to, local_actions.h the
// other local changes of the apply step (creations, adoptions, removals into
// the trash), none of which follows a move made on the service.
// Errors: display texts: a store or file failure's text() (a file failure
// prefixed by what it stopped), "destination occupée par un autre fichier
// suivi — déplacement suspendu", "dossier de destination absent de sa place
// ici — déplacement suspendu", or the move journal's texts;
// quarantine_if_present returns the FileError itself.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/set_aside.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;
struct PassReport;

// Where the apply step stands: `done` advances by one per action carried out.
struct ApplyProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Runs the bucket (MoveLocal actions; independent moves run shallower
// destinations first, whatever the order given; each lands in its item's
// folder where that folder lies here). Counts `moved` per move
// done (an item its folder's move carried to its own place is no move of its
// own: its row alone follows, with no activity line) and `errors` per move
// failed or postponed, whose remote ids go into `deferred_ids`; a move whose
// item's row no longer lies at its source (another item took that path
// earlier in the pass) is postponed, never made with what stands there. Each
// destination whose occupant a move set aside (a conflict copy, or the
// quarantine), alone or in a journal batch, joins `set_aside`: what the plan
// saw there lies there no more; so does each item let out of a trashed
// folder there, whose own move, if any, starts from where it went, and so do
// the moves of what lies in it (a journal batch drops it: the folder holding
// it carries it; and those of what it carried to their own places).
// An error text (cancellation, or a failure of a journal batch) stops the
// apply step; a journal left by a failed batch is settled by the next pass.
[[nodiscard]] std::expected<void, SyncError> apply_local_moves(SyncEngine& engine, const std::vector<MoveLocal>& bucket,
                                                               const RemoteView& remote,
                                                               std::set<std::string>& deferred_ids, PassReport& report,
                                                               ApplyProgress& progress,
                                                               SetAside& set_aside);

// The name, folder, version and listed hash the service gives `item`, for its
// row following its move (the row takes the version as store::EntryPlace
// says); views of `item`, which must outlive them.
[[nodiscard]] store::EntryPlace service_place(const RemoteItem& item);

// One move without the journal. Never stops the step: a failure is logged,
// counted in `errors` and its remote id deferred.
void move_local_item(SyncEngine& engine, const MoveLocal& action, const RemoteView& remote,
                     std::set<std::string>& deferred_ids, PassReport& report);

// Moves the item at `path` (relative to the root, or absolute under it) into
// the quarantine folder when something is there; an absent item is no error.
[[nodiscard]] store::FileResult<void> quarantine_if_present(SyncEngine& engine, std::string_view path);

}  // namespace vorlix::sync
