// A memo the engine keeps in one value of the space's config table: a JSON
// object it may lose without harm (an absent or unreadable one reads as
// empty), so it needs no table, column or migration of its own.
// Internal to the engine. Errors: a store failure's text().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/json.h"
#include "vorlix/store/store.h"

namespace vorlix::sync {

// The memo at `key`: an empty object when absent or not a JSON object.
[[nodiscard]] std::expected<json::Object, std::string> load_memo(store::Store& store, std::string_view key);
// Writes the object of `members` (each `"name":value`) at `key`, or deletes
// the value when there is none.
[[nodiscard]] std::expected<void, std::string> save_memo(store::Store& store, std::string_view key,
                                                         const std::vector<std::string>& members);

}  // namespace vorlix::sync
