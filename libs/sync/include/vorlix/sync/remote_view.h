// The remote view of one pass: tracked rows brought up to date by the remote
// items received, each with its path in the local folder when it has one.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// Working structures of one build: id -> record (rel_path unset), the memo of
// resolved paths, and the ids on the parent chain being walked.
using RemoteIdIndex = std::unordered_map<std::string, RemoteItem>;
using RemotePathMemo = std::unordered_map<std::string, std::optional<std::string>>;
using RemoteChainSet = std::unordered_set<std::string>;

// One record per row and per item (an item replaces the row, a later item an
// earlier one, by id), each with its resolved rel_path. Pure; never fails.
RemoteView build_remote_view(const std::vector<store::Entry>& entries, const std::vector<api::SyncItem>& items);

// The path of `id`: its chain of parents must be known, live, validly named,
// not ignored, and end at an item without parent; a cycle gives nothing.
// Walks the chain iteratively (no recursion, whatever its depth); every id it
// settles is stored in `memo`; `chain` is empty again on return.
std::optional<std::string> resolve_remote_path(const std::string& id, const RemoteIdIndex& index,
                                               RemotePathMemo& memo, RemoteChainSet& chain);

}  // namespace vorlix::sync
