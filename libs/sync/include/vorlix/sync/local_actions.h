// Local structure changes that transfer no content: a folder created for a
// remote folder, a file adopted as already converged, a local item removed
// because its remote item is gone, a stale entries row forgotten.
//
// Nothing local is ever deleted outright: an item in the way and every item a
// deletion removes go to ".vorlix/trash"; a file changed since it was last
// recorded, or never recorded, stays where it is, and so does a place the
// pass holds back (held_places.h). Runs on the pass's thread.
// Moves and renames are not here: local_moves.h runs them (through
// move_journal.h when they form a chain).
// Errors: display texts of store and file failures (text(), "copie de
// conflit: ..." for a copy that cannot be made); the actions returning void
// record their failure instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/mirror.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/apply_step.h"

namespace vorlix::sync {

// Creates the folder (an item in the way goes to quarantine unless a live
// remote item still owns the path: then deferred) and records its row. One
// that waits for its parent's move has its row moved to the folder's new place
// first when nothing lies at the old one here, so that move finds it free. Stops
// the step on a store failure, an unusable mirror or a failed quarantine.
[[nodiscard]] std::expected<void, std::string> mkdir_local(ApplyStep& step, const MkdirLocal& action);

// Records the local file as the tracked copy of its remote item.
void adopt_converged(ApplyStep& step, const AdoptConverged& action);

// The ids of the rows under `folder` lying at or under a place the step holds
// back there: a deletion of the folder, or of a folder inside it, leaves them.
// Such a row may still name a deleted folder as its parent (the service moved
// the item into a held place); deleted with that folder's rows, its file, kept
// here, would go up as a new item on the next pass. Errors: the store's text.
std::expected<std::vector<std::string>, std::string> rows_held_in(const ApplyStep& step, std::string_view folder);

// Takes its own progress step, except for a path now tracked under another
// remote id (only the action's stale row is dropped). Stops the step only on a
// store failure reading or dropping rows at the path, or when cancelled.
[[nodiscard]] std::expected<void, SyncError> delete_local(ApplyStep& step, const DeleteLocal& action);

enum class Removal { Removed, Kept };

// Takes away the local item at `rel_path`, whose service item is gone: what
// its rows recorded goes to quarantine; a file changed since, or never
// recorded, stays (Kept), and so do the folders holding it. So does each of
// `kept` (places held back here, strictly under `rel_path`), whole.
[[nodiscard]] std::expected<Removal, std::string> remove_gone_item(const SyncEngine& engine, std::string_view rel_path,
                                                                   const std::vector<std::string>& kept = {});

// The detail of the "delete" activity row of such a removal: none, or the
// text saying that what stayed will be sent again.
std::optional<std::string_view> gone_item_detail(Removal removal);

// Drops the action's row; a store failure only defers the id (no counter).
void forget_entry(ApplyStep& step, const ForgetEntry& action);

// True when the file must stay: its row at `rel_path` cannot be read, is
// missing, or records another size or modification time than `metadata`.
bool must_keep_file(store::Store& store, std::string_view rel_path, const store::Metadata& metadata);

// True when the folder holds, at any depth, something that must stay (a name
// that is not UTF-8, a link, a file `must_keep_file` keeps), or cannot be listed.
bool folder_has_kept_content(const SyncEngine& engine, std::string_view rel_path);

// Moves to quarantine everything in the folder that may go (not the places
// of `kept`), then removes the folder when it is empty. True when everything
// went, false when something stayed, or the failure's text.
[[nodiscard]] std::expected<bool, std::string> quarantine_folder_contents(const SyncEngine& engine,
                                                                          std::string_view rel_path,
                                                                          const std::vector<std::string>& kept = {});

}  // namespace vorlix::sync
