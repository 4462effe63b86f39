// The set-up hook: brings the application up in one fixed order (presentation
// flag, logging, secret-store writer, data directory with its instance lock,
// "state.db", AppState, launch at login on first start, the window, the
// session resume, the workers), or hands a failure to open the local state to
// the start-up failure box and starts nothing else. Runs once, on the main
// thread, with the main window created and hidden.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_invocation.h"
#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace vorlix::shell {

// The descriptor of data dir/"instance.lock", held for the process's life.
struct InstanceLock {
  int fd = -1;
};

// The page's commands: the core's rows and the updater's three, with this
// desktop's facilities (kept by `app`). Built once, on the main thread, before
// the pages are attached; the commands find AppState when they run.
app::CommandRouter make_command_router(ShellApp& app);

// Only a failure to build the tray is an error; everything else is reported
// by the failure box (then success) or logged and passed over. The updater is
// registered with the first of `updater`'s endpoints (none: every update
// operation answers that updates are not configured).
std::expected<void, std::string> setup_app(ShellApp& app, bool started_at_login, const UpdaterSettings& updater);

// The session resume at start: under AppState.sync_lock, restores the stored
// session, wakes the loop when restored, shows the window for a launch at
// login unless restored with the first run done, then clears resume_pending
// and emits "app://status-changed" once. Blocks; runs on a task thread.
void resume_session_at_startup(ShellApp& app, bool started_at_login);

}  // namespace vorlix::shell
