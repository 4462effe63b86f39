// Creates the program's one window from its configuration: hidden, centred,
// default and minimum sizes, the 32 × 32 icon, registered by its label, with
// close requests going to the presentation rules. Main thread.
#pragma once

#include <cstdint>
#include <span>

#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace vorlix::shell {

GtkWindow* create_main_window(ShellApp& app, const WindowConfig& config, std::span<const std::uint8_t> icon_rgba);

}  // namespace vorlix::shell
