// The remote view of one pass: tracked rows brought up to date by the remote
// items received, each with its path in the local folder when it has one.
// Unlike base_view.h, which takes the rows as they are, this one applies the
// received items over them and resolves every item's path; views.h declares the
// map, pass_views.h decides when it runs.
// Errors: remote_paths_bound_text() past the paths' bound; pure otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// The paths one build settles, their bytes together: the same figure as the
// feed's texts (kMaxFeedBytes). Paths grow with the square of a chain's depth
// (4,000 nested folders of 200-byte names make 1.6 GB of paths from 1.2 MiB
// of feed); with this bound a pass over a tree of any shape peaks at a small
// multiple of it (about 5.5 × for a chain just under it, passed again
// unchanged), while a real tree stays far below it (a million items with
// paths of 500 bytes on average).
inline constexpr std::size_t kMaxRemotePathBytes = std::size_t{512} << 20;
// "arborescence de synchronisation trop profonde : plus de 512 Mio de chemins ; passage abandonné"
std::string remote_paths_bound_text();

// Working structures of one build: id -> record (the view itself, rel_path
// unset), the memo of resolved paths, and the ids on the parent chain being
// walked. The memo and the chain hold views into the index's ids and parent
// ids, and into the `id` asked for when the index does not hold it.
using RemoteIdIndex = RemoteView;
using RemotePathMemo = std::unordered_map<std::string_view, std::optional<std::string>>;
using RemoteChainSet = std::unordered_set<std::string_view>;

// One record per row and per item (an item replaces the row, a later item an
// earlier one, by id), each with its resolved rel_path. Pure; fails only with
// remote_paths_bound_text() when the paths pass `max_path_bytes` together.
std::expected<RemoteView, std::string> build_remote_view(const std::vector<store::Entry>& entries,
                                                         const std::vector<api::SyncItem>& items,
                                                         std::size_t max_path_bytes = kMaxRemotePathBytes);
// The same in two steps, for rows read one at a time: the record of one row
// (no path yet), inserted by the caller under its id; then the items added to
// the records and every path resolved.
RemoteItem remote_record_of(const store::Entry& e);
std::expected<void, std::string> complete_remote_view(RemoteView& view, const std::vector<api::SyncItem>& items,
                                                      std::size_t max_path_bytes = kMaxRemotePathBytes);

// The path of `id`: its chain of parents must be known, live, validly named,
// not ignored, and end at an item without parent; a cycle gives nothing.
// Walks the chain iteratively (no recursion, whatever its depth); every id it
// settles is stored in `memo`, where the answer stays (valid while the memo
// lives unchanged); `chain` is empty again on return. Each path settled takes
// its bytes from `room`; nullptr when a path would not fit in what is left
// (the build then stops: `memo` and `chain` are left part-way).
const std::optional<std::string>* resolve_remote_path(const std::string& id, const RemoteIdIndex& index,
                                                      RemotePathMemo& memo, RemoteChainSet& chain,
                                                      std::size_t& room);

}  // namespace vorlix::sync
