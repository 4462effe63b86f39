// Where the folders the user excluded from sync lie, on this device and on the
// service, and how a folder included again after the service renamed or moved
// it rejoins its place. An excluded folder's rows keep the path of its local
// copy (status 'ignored') while the service may give it another one.
// Runs on the pass's thread.
// Errors: a store failure's text().
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

struct ExcludedPlaces {
  std::vector<std::string> local;    // the paths their rows hold: where their local copies lie
  std::vector<std::string> service;  // where the service places them now
  std::vector<std::string> all() const;
};

// For each excluded id, the path its row holds and the path the remote view
// gives it (when it places it). An excluded item without a row yet is given
// one, set aside ('ignored') at the service's path, unless a row of an item
// the service still holds outside the excluded places stands there (rows of
// other items there are forgotten, their local files left as they are).
[[nodiscard]] std::expected<ExcludedPlaces, std::string> excluded_places(store::Store& store,
                                                                         const std::vector<std::string>& ids,
                                                                         const RemoteView& remote);

// The views without what belongs to an excluded folder: everything at or under
// its local copy, the service's items at or under either place, everything at
// or under the local copy of a tracked item of `inside` (the service's items
// placed at or under the places, taken out of the remote view beforehand): the
// service moved it into an excluded folder, so it is held back where it lies
// here, and what lies here at or under the service place unless a tracked item
// stands there (that item is moved away by the plan, then the place is held
// back in turn).
NarrowedViews narrow_excluded(const ExcludedPlaces& places, const RemoteView& inside, BaseView base, LocalView local,
                              RemoteView remote);

// The items of `remote` placed at or under one of `places`, taken out of it (a
// name inside an excluded folder is not synchronised, so it collides with
// nothing); merge them back afterwards.
RemoteView take_excluded_items(RemoteView& remote, const std::vector<std::string>& places);

// Gives the rows of the items this pass received at or under one of `places`
// (rows set aside, or of tracked items held back where they lie here) the
// service's name and parent, their paths unchanged, so that later passes,
// which read these items from the rows, still see where the excluded folders
// and what the service moved into them are on the service.
[[nodiscard]] std::expected<void, std::string> follow_excluded_items(store::Store& store,
                                                                     const std::vector<api::SyncItem>& processed,
                                                                     const std::vector<std::string>& places,
                                                                     const RemoteView& remote);

// Adds `ids`, whose rows were just set aside, to the exclusion list recorded
// as applied, at once rather than at the pass's commit: were the folder
// included again before any pass commits, the next pass must still read the
// whole listing to settle those rows.
[[nodiscard]] std::expected<void, std::string> note_set_aside(store::Store& store, const std::vector<std::string>& ids);

// For each outermost row of `ignored` (rows set aside) outside the local
// copies of `excluded` whose item the service now places elsewhere (and not
// inside an excluded place), moves its local copy there when that place is free on
// disk: into the service parent's folder where it lies here, or, when this
// device does not track that parent, at the service's path, whose folders are
// made. The rows follow the copy, still set aside, so that the inclusion
// merges it with the service's item instead of making the old name again; a
// copy that cannot move is left in place and its rows are forgotten. Updates
// `ignored` to match; answers whether anything moved on disk.
[[nodiscard]] std::expected<bool, std::string> follow_included_items(const SyncEngine& engine,
                                                                     std::vector<store::Entry>& ignored,
                                                                     const ExcludedPlaces& excluded,
                                                                     const RemoteView& remote);

// Each row of `ignored` (rows set aside) outside every one of `copies` (the
// excluded folders' local copies) belongs to a folder included again, even
// where it lies at an excluded folder's place on the service: a tracked item
// there is moved away by the plan before the place is held back. When its local copy is still here, of its kind
// (and, for a file, placed here once), it rejoins `base` and the store as it
// was recorded: the plan then merges the copy with the service's item knowing
// what both held when it was set aside, so an unchanged copy takes the
// service's version, a copy whose item the service moved follows it as any
// tracked item does, and only a change on both sides makes a conflict copy.
// Any other such row is forgotten: its item comes down again as new.
[[nodiscard]] std::expected<void, std::string> rejoin_included_rows(const SyncEngine& engine,
                                                                    std::vector<store::Entry> ignored,
                                                                    const std::vector<std::string>& copies,
                                                                    BaseView& base);

}  // namespace vorlix::sync
