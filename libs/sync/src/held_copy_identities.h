// Which folder each excluded folder's copy was when last seen at its place
// here: the exclusion's id -> that folder's identity. A copy the person moves
// or renames here keeps its identity whatever they change in it, so it is
// found where it went even when nothing in it is as its rows recorded.
// A memo of the config table (config_memo.h): lost, the copy is found by
// what it holds, as before any record.
// Internal to the engine. Errors: a store failure's text().
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vorlix/store/mirror.h"
#include "vorlix/store/store.h"

namespace vorlix::sync {

using HeldCopyIdentities = std::map<std::string, store::Identity>;

[[nodiscard]] std::expected<HeldCopyIdentities, std::string> load_held_copy_identities(store::Store& store);
// Replaces what was remembered (deletes the value when `identities` is empty).
[[nodiscard]] std::expected<void, std::string> save_held_copy_identities(store::Store& store,
                                                                         const HeldCopyIdentities& identities);
// Remembers the folder lying here at the row's place of each folder of
// `excluded` (read through `mirror`), before any pass applies the list.
[[nodiscard]] std::expected<void, std::string> remember_excluded_copies(store::Store& store,
                                                                        const store::Mirror& mirror,
                                                                        const std::vector<std::string>& excluded);

}  // namespace vorlix::sync
