// The main window's presentation rules: closing it only hides it and records
// that the user dismissed it; automatic show requests respect that choice,
// explicit ones (tray, a second launch) override it.
//
// Every read and write of the flag and every window operation happens on the
// main thread; show_main_window may be called from any thread.
#pragma once

#include <atomic>

#include "shell/shell_app.h"

namespace vorlix::shell {

// Registered first by the set-up, so it exists before any window event.
struct Presentation {
  std::atomic<bool> dismissed{false};
};

// The `dismissed` flag of the registered Presentation.
bool presentation_state(const ShellApp& app);
// The window labelled "onboarding", or null. Main thread.
GtkWindow* main_window(const ShellApp& app);

// Whether a show request goes ahead: always when forced, else only while the
// user has not dismissed the window. Pure.
constexpr bool show_goes_ahead(bool force, bool dismissed) { return force || !dismissed; }

// Posts show_main_window_on_main_thread; never waits.
void show_main_window(ShellApp& app, bool force);
// Clears `dismissed` and unminimises, shows and focuses the main window, unless
// the request is automatic and the user dismissed it. Main thread.
void show_main_window_on_main_thread(ShellApp& app, bool force);

// The window event handler for a close request: on the window labelled
// "onboarding" the close is refused (answers true), `dismissed` set and the
// window hidden; any other window is left alone (answers false). Main thread.
bool on_main_window_event(ShellApp& app, GtkWindow* window);

}  // namespace vorlix::shell
