// What the scan remembers of the files of held copies that no row records
// (made or moved there while held): the hash it read of each, with the size
// and time the file had then. Such a file is read only when a tracked file
// missing here could be it, and once per change of its size and time.
// A memo of the config table (config_memo.h): the scan may lose it without harm.
// Internal to the engine. Errors: a store failure's text().
#pragma once

#include <expected>
#include <map>
#include <string>

#include "vorlix/store/store.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync {

// Path -> the size and time a held file had when it was read, and its hash.
using HeldHashes = std::map<std::string, ScannedHash>;

[[nodiscard]] std::expected<HeldHashes, std::string> load_held_hashes(store::Store& store);
// Replaces what was remembered (deletes the value when `hashes` is empty).
[[nodiscard]] std::expected<void, std::string> save_held_hashes(store::Store& store, const HeldHashes& hashes);

}  // namespace vorlix::sync
