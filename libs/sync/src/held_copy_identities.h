// Which folder each excluded folder's copy was when last seen at its place
// here: the exclusion's id -> that folder's identity. A copy the person moves
// or renames here keeps its identity whatever they change in it, so it is
// found where it went even when nothing in it is as its rows recorded.
// Kept on the excluded folder's own row (store::load_held_copy_identity_texts),
// so it is lost only with that row; a value that no longer reads is
// dropped alone, its copy then found by what it holds.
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
// Replaces what was remembered (an id with no row keeps nothing).
[[nodiscard]] std::expected<void, std::string> save_held_copy_identities(store::Store& store,
                                                                         const HeldCopyIdentities& identities);
// Remembers the folder lying here at the row's place of each folder of
// `excluded` (read through `mirror`), before any pass applies the list.
[[nodiscard]] std::expected<void, std::string> remember_excluded_copies(store::Store& store,
                                                                        const store::Mirror& mirror,
                                                                        const std::vector<std::string>& excluded);

}  // namespace vorlix::sync
