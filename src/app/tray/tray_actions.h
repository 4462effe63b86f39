// The two long actions of the tray menu. Both block and run on a task thread
// of their own (never the main thread); neither publishes a status.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.h"

namespace vorlix::app {

// Opens a space's folder by slug (none: the personal space); the error is the
// text to log ("contexte inconnu", the opener's own text).
using ContextFolderOpener = std::function<std::expected<void, std::string>(const std::optional<std::string>& slug)>;

// Opens the folder of the first enabled space in stored order through
// `open_context_folder`; a failure is logged as the warning "ouverture du
// dossier: {}". With no enabled space nothing happens and nothing is logged.
void open_first_space_folder(AppHandle& app, const ContextFolderOpener& open_context_folder);

// Stops the running pass and takes AppState.sync_lock ahead of the loop
// (SyncLock::cancel_and_lock, without limit), checkpoints the stores (a
// failure is the warning "checkpoint avant fermeture: {}") and asks `app` to
// exit with status 0, which ends the process at once. The lock is never
// released: no pass can start between the checkpoint and the end. A second
// call waits behind the first.
void quit_after_sync(AppHandle& app);

}  // namespace vorlix::app
