// What this device holds back from a pass, and who owns a path. hold_back
// (hold_back.cpp) builds the held places once per pass, before the scan, and
// settles the rows they concern; narrow_held takes them out of the three
// views before reconciling.
//
// Held places, path -> reasons:
//   ExcludedHere       where an excluded folder's local copy lies (the path its
//                      row holds), and the local copy of a tracked item the
//                      service moved into an excluded folder (or into a folder
//                      this device has no record of, made inside one)
//   ExcludedOnService  where the service places an excluded folder now
//   LeftOutTwin        the path of a service item left out because its name
//                      differs from another only in letter case or Unicode form
//   RefusedName        where a service item lies whose name this device cannot hold
// Links and special files are not held places: the walk leaves them out and a
// tracked one keeps its tracked values.
//
// Who owns a path (owner_of), the first line that holds:
//   TrackedItem  a tracked item's row stands there, and the service still
//                holds the item outside every excluded place: its own turn in
//                the plan moves it away, and the place is held from then on
//   GoneItem     a tracked item's row stands there, and the service no longer
//                holds the item: its own turn removes it, unless an excluded
//                folder with no row yet takes the place (what lies here then
//                is that folder's copy)
//   HeldPlace    the path is at or under a held place: nothing there is planned
//   LocalFile    otherwise: the local file is new here
// Every question "is this place taken" asks owner_of. A held copy standing
// where a tracked item is to go steps aside first (hold_back moves it into
// its own item's folder here, else beside itself under a temporary name), so
// the tracked item's move never waits on it for good.
//
// Nothing made here under a held place leaves while it is held, each rule
// with the test that fails without it:
//   a held copy follows the service's move out of every excluded folder only
//     as its rows recorded it (files of the recorded size and time, nothing
//     untracked); else it stays held where it lies, and the service's item,
//     with what it holds there, stays unplaced (queued again) until inclusion
//     (HeldCopyMovedOutByTheService.*; for a tracked item the service moved in
//     and out again: PlaceMovedBackOutOfTheExcludedFolderStaysHeldWithWhatWasMadeInIt);
//     that service place is held as an excluded folder's is
//     (LocalFolderAtTheServicesPlaceOfAHeldCopyWaits)
//   a tracked item moved here into a held copy (an untracked item of its
//     kind there with its name or, for a file, its content) is held with it:
//     its row keeps its path, so that at inclusion the plan reads the move as
//     any move made here; its service item is left unplaced (received again
//     on every pass), and the item's place on the service is held unless a
//     row stands there (else what lies here there would go up against its
//     name for good). A deletion that matches by chance waits for the
//     inclusion (HeldPlaces.ATrackedItemMovedHereIntoAHeldCopyIsHeldWithIt,
//     MovedHereIntoAHeldPlace.*)
//   a copy included again carries the copy of a folder still excluded inside
//     it: that one is held where its row lies then
//     (FolderExcludedInsideOneIncludedAgainIsCarriedAndStaysHeld)
//
// An excluded folder's rows keep the path of its local copy (status 'ignored')
// while the service may give it another one; a folder included again rejoins
// the base with what both sides held when it was set aside.
// Runs on the pass's thread. Errors: a store or file failure's text().
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/collisions.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

enum class HeldReason : unsigned { ExcludedHere = 1, ExcludedOnService = 2, LeftOutTwin = 4, RefusedName = 8 };

struct HeldPlaces {
  std::map<std::string, unsigned> paths;  // path -> its reasons, one bit each
  std::vector<std::string> exclusions;    // the excluded folder ids they were built from

  void add(std::string path, HeldReason why) { paths[std::move(path)] |= static_cast<unsigned>(why); }
  // The paths held for `why`, in path order.
  std::vector<std::string> with(HeldReason why) const;
};

enum class PlaceOwner { TrackedItem, GoneItem, HeldPlace, LocalFile };

// The table above; `base` and `remote` as the pass holds them.
PlaceOwner owner_of(std::string_view path, const BaseView& base, const RemoteView& remote, const HeldPlaces& held);

// Where `path` lands once the nearest tracked folder holding it (a row of
// `base`) follows the service's move of it: the plan moves that folder, and
// what it holds goes along. `path` itself when that folder stays put.
std::string landing_place(const std::string& path, const BaseView& base, const RemoteView& remote);

// What hold_back needs of the pass.
struct HoldBackInput {
  const std::vector<std::string>& exclusions;       // the excluded folder ids read at the pass's start
  const std::vector<api::SyncItem>& processed;      // the items this pass received
  const std::vector<api::SyncItem>& refused;        // received items whose names this device cannot hold
  std::vector<store::Entry> ignored;                 // the rows set aside when the views were loaded
  const std::function<bool(const std::string&)>& tracked;  // whether an id had a row before this pass
};

struct HeldBack {
  HeldPlaces places;
  std::vector<CollisionRecord> left_out;  // the twins left out, to report
  bool moved_copies = false;              // a copy included again moved on disk: walk the folder again
};

// Builds what this pass holds back, and settles the rows it concerns: a folder
// included again (or an item the service moved out of every excluded folder)
// moves its local copy to the service's place and rejoins `base`; an excluded
// folder with no row is recorded, set aside, where the service places it,
// when no tracked item owns that place; a held copy in a tracked item's way
// steps aside; the excluded folders' rows are set aside and leave `base`;
// held rows of items the service trashed are settled, the others follow the
// service's name and parent; a held record older than the service's is left
// unplaced and the whole listing asked for (ask_for_full_listing). Removes the
// left-out twins' paths from `remote`.
[[nodiscard]] std::expected<HeldBack, std::string> hold_back(const SyncEngine& engine, HoldBackInput in,
                                                             BaseView& base, RemoteView& remote);

// Adds the places of the folders excluded since the pass began (ids in
// `exclusions` and not in held.exclusions), with no store change: the next
// pass sets their rows aside. A folder included meanwhile stays held until then.
[[nodiscard]] std::expected<void, std::string> hold_back_excluded_since(store::Store& store, HeldPlaces& held,
                                                                        const std::vector<std::string>& exclusions,
                                                                        const RemoteView& remote);

// The items of `remote` placed at or under one of `places`, taken out of it.
RemoteView take_items_at(RemoteView& remote, const std::vector<std::string>& places);

struct NarrowedPass {
  NarrowedViews views;
  RemoteView removed;                 // the service's items taken out (at or under an excluded place)
  std::vector<std::string> untracked_here;  // local paths held back under a left-out twin or refused name, in path order
};

// Removes from the views, at or under each held place: every service item of
// an excluded place; what lies here and is tracked there at an excluded
// place, unless a tracked item owns that very path; what lies here untracked
// under a left-out twin or a refused name; the rows of the tracked items
// moved here into a held copy, and their service places (their items left
// unplaced). A service item placed where a held
// copy lies, or will lie once the pass moves the tracked folder holding it,
// is held too (left unplaced when it has no row).
NarrowedPass narrow_held(const HeldPlaces& held, BaseView base, LocalView local, RemoteView remote);

}  // namespace vorlix::sync
