// The status and settings commands (get_app_status, get_sync_status,
// get_paused, set_paused, sync_now, open_logs_folder, get_autostart,
// set_autostart) and the reading commands of the activity list and the
// storage quota. Bodies run on command threads; answers are compact JSON.
#pragma once

#include "app/commands/command_dispatcher.h"

namespace vorlix::app {

// Never fails.
[[nodiscard]] CommandResult get_app_status(CommandContext& c);
// The stored SyncStatus, null before the first publication; the broken-lock text.
[[nodiscard]] CommandResult get_sync_status(CommandContext& c);
[[nodiscard]] CommandResult get_paused(CommandContext& c);
// In a CommandFrame: "paused" written, "paused"/"syncing" published, loop
// woken. A failed write publishes nothing; the frame decides the wake.
[[nodiscard]] CommandResult set_paused(CommandContext& c);
// Clears the transfer retry records of every enabled space, then wakes the
// loop; the first failure is answered and the loop is not woken.
[[nodiscard]] CommandResult sync_now(CommandContext& c);
[[nodiscard]] CommandResult open_logs_folder(CommandContext& c);
[[nodiscard]] CommandResult get_autostart(CommandContext& c);
// The facility first; "autostart_preference" only once it succeeded.
[[nodiscard]] CommandResult set_autostart(CommandContext& c);

// The 20 newest activity rows of the enabled spaces, newest first.
[[nodiscard]] CommandResult recent_activity(CommandContext& c);
// The account's storage use: "non connecté", the ApiError text, "quota invalide: {}".
[[nodiscard]] CommandResult get_quota(CommandContext& c);

}  // namespace vorlix::app
