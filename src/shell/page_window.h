// Puts the page into the program's window: the page view serving the
// context's assets under its policy (WebKit's files in web_view_dir_of the
// data home), the bridge to the command router (kept by the application for
// the process's life, and where its events go), then the window's own page.
// Main thread, once per window.
#pragma once

#include "app/commands/command_invocation.h"
#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace vorlix::shell {

void attach_page(ShellApp& app, GtkWindow* window, const AppContext& context, const WindowConfig& config,
                 app::CommandRouter router);

}  // namespace vorlix::shell
