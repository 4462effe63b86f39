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

#include "vorlix/store/store.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

// Every path at or under which nothing takes part in a plan: for each excluded
// id, the path the service gives it now (when the remote view places it) and
// the path its tracked row holds, where its local copy still is.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> excluded_places(
    store::Store& store, const std::vector<std::string>& ids, const RemoteView& remote);

// The items of `remote` placed at or under an excluded place, taken out of it
// (a name inside an excluded folder is not synchronised, so it collides with
// nothing); merge them back afterwards.
RemoteView take_excluded_items(RemoteView& remote, const std::vector<std::string>& excluded);

// A folder row left 'ignored' outside every excluded place (id, rel_path):
// what remains of a folder included again.
using IgnoredFolder = std::pair<std::string, std::string>;

// For each outermost ignored folder that the service now places elsewhere (and
// not inside an excluded place), moves its local copy there when that place is
// free on disk, then forgets its ignored rows, so that the inclusion merges the
// copy with the service's folder instead of creating the old name again.
// Answers whether anything moved on disk.
[[nodiscard]] std::expected<bool, std::string> follow_included_folders(const SyncEngine& engine,
                                                                       std::vector<IgnoredFolder> ignored,
                                                                       const std::vector<std::string>& excluded,
                                                                       const RemoteView& remote);

}  // namespace vorlix::sync
