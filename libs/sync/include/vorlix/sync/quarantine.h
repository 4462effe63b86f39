// The local quarantine ".vorlix/trash": the only way the engine takes a local
// item away. Nothing here reads, lists or empties what the quarantine holds.
// Errors: FileError values from the mirror (Os with the system's errno, or Other).
#pragma once

#include <string_view>

#include "vorlix/store/mirror.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync {

// Moves the item at `path` (relative to the space root, or absolute under it)
// into ".vorlix/trash" (created when missing) in one rename, under the name
// "{ms since epoch}-{32 hex of a v4 UUID}-{last name cut to 150 bytes}". A
// folder moves with its content, a link as the link. The rename never replaces
// anything. Then the quarantine's folder and the item's old folder are
// flushed, in that order, so a row written afterwards that says the item has
// left outlasts a power cut with it. Fails with the file error of the step
// that failed; the item then stays where it was, except after a failed flush
// (it has moved, only not surely for good).
[[nodiscard]] store::FileResult<void> move_to_local_trash(const SyncEngine& engine, std::string_view path);

}  // namespace vorlix::sync
