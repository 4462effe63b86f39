// View preparation of a pass: from the tracked entries and the processed remote
// items to the base, remote and local views, then to the checked plan that the
// apply step receives.
// The only one of the view headers that touches the store and the folder: it
// calls base_view.h, remote_view.h and the scan, aligns their paths and checks
// the plan; views.h only declares the maps.
// Errors: display texts: a store or file failure's text(), the scan's texts
// (cancellation included) or the mass-deletion text.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/held_places.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;
struct PassReport;

// True when the two relative paths name one and the same file on disk.
using SameFile = std::function<bool(const std::string& on_disk, const std::string& other)>;

// Same st_dev and st_ino through the mirror; false when either cannot be read.
SameFile same_file_in(store::Mirror mirror);

// The scanned view re-keyed to the way the service (first) or the tracked
// entries write the same name (equal collision_key), so that a name differing
// only in letter case or Unicode form is one item. A path is re-keyed only when
// the other writing is not itself on disk and `same_file` says both writings
// are one file; a re-keyed folder takes everything under it along. Entries are
// unchanged; a later path landing on the same key replaces an earlier one.
// When no path changes, `scanned` itself is handed back.
LocalView align_local_paths(LocalView scanned, const BaseView& base, const RemoteView& remote,
                            const SameFile& same_file);

struct PassViews {
  RemoteView remote;
  BaseView base;
  LocalView local;
  HeldPlaces held;  // what this pass holds back, narrowed out before reconciling
  BaseView set_aside;  // the rows set aside at or under the excluded folders' copies, by path
};

// Loads the entries (forgetting those of ignored names), builds the remote
// view, works out what the pass holds back (hold_back: excluded folders,
// left-out twins, each an "error" row and one more `errors`, refused names,
// each an "error" row where it lies), builds the base view, scans the folder
// (the excluded folders' copies judged by their set-aside rows) and aligns
// its paths; then a local folder standing for a folder placed again gets its
// row back. A pass that finds an excluded folder's copy moved here reads it
// all once more, the copy's rows now where it lies. Fails with the store's
// text or the scan's error.
[[nodiscard]] std::expected<PassViews, SyncError> prepare_views(SyncEngine& engine, const ReceivedItems& received,
                                                                const std::vector<std::string>& exclusions,
                                                                PassReport& report);

// The plan handed to the apply step, with the remote view it was built on.
struct CheckedPlan {
  std::vector<PlanAction> actions;
  RemoteView remote;
  std::vector<std::string> held_here;  // the local places held back (NarrowedPass::held_here)
  RemoteView held_back;                // the service items taken out of `remote` (NarrowedPass::removed)
  std::vector<std::string> trashed_held;  // trashes no plan settles, to queue again (NarrowedPass::trashed_held)
};

// Narrows the held places out of the views (with the folders excluded since
// the pass began; what lies here under a left-out name becomes a "blocked"
// row, once), reconciles them,
// drops what `read_only_ids` forbids (counted in `errors`), and passes the
// mass-deletion guard, whose refusal (kind Suspended) ends the pass.
[[nodiscard]] std::expected<CheckedPlan, SyncError> plan_pass(SyncEngine& engine, PassViews views,
                                                              const std::set<std::string>& read_only_ids,
                                                              PassReport& report);

}  // namespace vorlix::sync
