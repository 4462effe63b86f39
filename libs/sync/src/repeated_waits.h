// A wait that repeats is an item in error again. An action that only waits
// for a later pass is no item in error (PassReport::waiting): the next pass
// plans it again and, as a rule, sends it. When the same item waited in
// kPassesBeforeError passes in a row, something keeps it waiting for good
// (the service repeating a change, say): from that pass on its wait counts in
// `failed()`, so the status shows an item in error, and an "error" activity
// row names it with kRepeatedWaitDetail, so the person sees that the change
// made here (a deletion, say) has not reached the service.
// What the engine remembers is how many passes in a row each item waited: a
// memo of the config table (config_memo.h); lost, the count starts again.
// Internal to the engine. Errors: a store failure's text().
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vorlix/store/store.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync {

inline constexpr std::uint64_t kPassesBeforeError = 3;
inline constexpr std::string_view kRepeatedWaitDetail = "toujours en attente après plusieurs synchronisations";

// Counts the items of `report.waited` one more pass in a row (the others
// start again from none), and takes out of `report.waiting` each one that
// waited kPassesBeforeError passes in a row or more.
[[nodiscard]] std::expected<void, std::string> count_repeated_waits(store::Store& store, PassReport& report);

}  // namespace vorlix::sync
