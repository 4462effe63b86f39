// The user's side of the safety rules (resync_context, confirm_deletions,
// set_selective_sync, list_root_folders), the folder-opening commands and the
// end of the first run (complete_onboarding). Bodies run on command threads.
//
// The configuration commands run in a CommandFrame (command_frame.h): the
// space lookup and the work under the sync lock, taken ahead of the loop, and
// the frame's one wake (a declined confirmation counts as no change).
#pragma once

#include "app/commands/command_dispatcher.h"

namespace vorlix::app {

[[nodiscard]] CommandResult resync_context(CommandContext& c);
// The message dialog stays open under the sync lock.
[[nodiscard]] CommandResult confirm_deletions(CommandContext& c);
// Stores exactly the list it is sent, never merged with the stored one: the
// page sends every excluded folder (list_root_folders answers them all), and
// a folder left out of the list is included again.
[[nodiscard]] CommandResult set_selective_sync(CommandContext& c);
// The service's top-level folders, every folder of the stored exclusion list
// and the folders held here while ticked inside an excluded one, each with
// what it waits for (root_folders.h). No lock: the service is asked first,
// then the space is looked up.
[[nodiscard]] CommandResult list_root_folders(CommandContext& c);

[[nodiscard]] CommandResult open_context_folder(CommandContext& c);
[[nodiscard]] CommandResult open_legacy_folder(CommandContext& c);
[[nodiscard]] CommandResult open_recovery_folder(CommandContext& c);
[[nodiscard]] CommandResult complete_onboarding(CommandContext& c);

}  // namespace vorlix::app
