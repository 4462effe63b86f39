// One iteration over the spaces: a pass per accepted space, in list order,
// each with a fresh SyncEngine, and the sorting of their outcomes into what
// the end of the iteration decides on (sync_decisions.h). Runs on the sync
// thread while the loop holds AppState.sync_lock.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/accounts/spaces.h"
#include "app/sync_service/sync_decisions.h"
#include "vorlix/api/client.h"
#include "vorlix/store/mirror.h"
#include "vorlix/time.h"

namespace vorlix::app {

inline constexpr std::string_view kSyncLoopLogTarget = "vorlix_drive_lib::sync_loop";

// What every SyncEngine of an iteration gets besides its space.
struct EngineTiming {
  std::chrono::milliseconds upload_settle_delay{2000};
  std::chrono::milliseconds retry_base_delay{30000};
};

// The space folder opened for confined access, or the reason
// "miroir inaccessible: {}" (a volume root: "racine de volume interdite").
[[nodiscard]] std::expected<store::Mirror, std::string> open_mirror(const std::string& root_path);

// Publishes "syncing", then runs the passes and collects their outcomes. A
// space whose folder is missing, or empty without ".vorlix", while its store
// tracks entries is an unavailable volume: nothing is created there and no
// pass runs. Stops early on cancellation or an expired session.
IterationResult run_sync_iteration(AppHandle& app, AppState& state, const api::ApiClient& client,
                                   const SyncRoots& roots, bool full_scan, const EngineTiming& timing,
                                   const Clock& clock);

// Publishes a decided status (without progress).
void publish_decided(AppHandle& app, const Publication& publication);

// Carries out the end of an iteration, in the order of Outcome.
void apply_outcome(AppHandle& app, AppState& state, const Outcome& outcome, const Clock& clock);

}  // namespace vorlix::app
