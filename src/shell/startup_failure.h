// The start-up failure box: when the local state cannot be opened, the
// program says why and what to do, hides its window, and ends with status 1
// once the box is closed, whichever way.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell_app.h"

namespace vorlix::shell {

inline constexpr std::string_view kStartupFailureTitle = "Impossible de démarrer Vórlix Fichiers";

// The box's message: the fixed first paragraph, the error text unchanged and
// the advice, which is the recovery advice when the text contains
// "RECOVERY_REQUIRED:" anywhere (case-sensitive), else the disk-space advice.
std::string startup_failure_message(std::string_view error);

// Logs "démarrage impossible: {}", hides the main window (the dismissed flag
// untouched) and shows the box without waiting. Main thread.
void show_startup_failure(ShellApp& app, const std::string& error);

// The box's completion: exit with status 1, whatever the answer.
[[noreturn]] void close_startup_failure_box(ShellApp& app);

}  // namespace vorlix::shell
