// The space-list commands: list_sync_contexts (the stored list completed with
// the personal space and the account's organisation spaces),
// save_sync_contexts (spaces switched on and off) and choose_context_folder
// (a space's folder placed in a folder the user picks), and the naming rule of
// a space's default folder. Bodies run on command threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_dispatcher.h"
#include "vorlix/durable_file.h"
#include "vorlix/store/store.h"

namespace vorlix::app {

// `base` joined with "Vórlix Fichiers - " + the first 35 characters of `name`,
// " - " and 10 hex digits of the SHA-256 of "context_owner", "|" and the slug
// (or "personal"); / \ : < > " | ? * and control characters become '_',
// leading white space goes.
std::string default_context_folder(store::Store& app_store, std::string_view base, std::string_view name,
                                   const std::optional<std::string>& slug);

[[nodiscard]] CommandResult list_sync_contexts(CommandContext& c);
[[nodiscard]] CommandResult save_sync_contexts(CommandContext& c);
[[nodiscard]] CommandResult choose_context_folder(CommandContext& c);

// choose_context_folder once the place is picked, under the sync lock the
// caller holds: the space `slug` (absent: the personal one) gets its default
// folder inside `chosen`. Its folder moves there when it can (never over an
// existing entry nor to another file system), else the space starts over from
// the service. Every change to the folders goes through `calls`: a power cut
// at any point leaves the folder where the stored list names it. A moved
// folder whose new place cannot be stored is moved back. Answers the new
// folder as JSON text; errors are the command's texts.
[[nodiscard]] CommandResult set_context_folder(AppState& state, const std::optional<std::string>& slug,
                                               const std::string& chosen, FileCalls& calls = system_file_calls());

}  // namespace vorlix::app
