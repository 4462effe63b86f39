// Where the folders the user excluded from sync lie, on this device and on the
// service, and how a folder included again after the service renamed or moved
// it rejoins its place. An excluded folder's rows keep the path of its local
// copy (status 'ignored') while the service may give it another one.
// Runs on the pass's thread.
// Errors: a store failure's text(); a failed local move is not an error.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/api/records.h"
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
// its local copy, the service's items at or under either place, and what lies
// here at or under its service place unless a tracked item stands there (that
// item is moved away by the plan, then the place is held back in turn).
NarrowedViews narrow_excluded(const ExcludedPlaces& places, BaseView base, LocalView local, RemoteView remote);

// The items of `remote` placed at or under one of `places`, taken out of it (a
// name inside an excluded folder is not synchronised, so it collides with
// nothing); merge them back afterwards.
RemoteView take_excluded_items(RemoteView& remote, const std::vector<std::string>& places);

// Gives the rows set aside for the items this pass received at or under one
// of `places` the service's name and parent, their paths unchanged, so that
// later passes, which read these items from the rows, still see where the
// excluded folders are on the service.
[[nodiscard]] std::expected<void, std::string> follow_excluded_items(store::Store& store,
                                                                     const std::vector<api::SyncItem>& processed,
                                                                     const std::vector<std::string>& places,
                                                                     const RemoteView& remote);

// Adds `ids`, whose rows were just set aside, to the exclusion list recorded
// as applied, at once rather than at the pass's commit: were the folder
// included again before any pass commits, the next pass must still read the
// whole listing to settle those rows.
[[nodiscard]] std::expected<void, std::string> note_set_aside(store::Store& store, const std::vector<std::string>& ids);

// A row left 'ignored' outside every excluded place (id, rel_path): what
// remains of a folder included again, or of an item that lay inside it.
using IgnoredRow = std::pair<std::string, std::string>;

// For each outermost ignored row whose item the service now places elsewhere
// (and not inside an excluded place), moves its local copy there when that
// place is free on disk, then forgets its ignored rows, so that the inclusion
// merges the copy with the service's item instead of creating the old name
// again, and no stale row holds a path the service gave another item.
// Answers whether anything moved on disk.
[[nodiscard]] std::expected<bool, std::string> follow_included_items(const SyncEngine& engine,
                                                                     std::vector<IgnoredRow> ignored,
                                                                     const std::vector<std::string>& places,
                                                                     const RemoteView& remote);

}  // namespace vorlix::sync
