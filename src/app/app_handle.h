// The application handle: what the application core needs of the running
// desktop program, as one small interface that src/shell implements and tests
// replace with a recording fake (tests/app/support/recording_app_handle.h).
//
// Lifetime: the shell's handle lives for the whole process; the sync thread,
// the watcher thread and the commands keep a reference to it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vorlix::app {

struct AppState;
struct TrayStatusLine;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application state registered by the set-up step, or nullptr while none
  // is (the set-up registers it before it starts any thread or command). The
  // state lives as long as the application.
  virtual AppState* registered_state() const = 0;

  // Sends an event to the page: its name ("sync-status", "app://status-changed")
  // and its payload as one JSON text ("null" for none). A failure to deliver
  // it is ignored.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // Shows one desktop notification; the error is the facility's own text.
  [[nodiscard]] virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;

  // Shows a status just published in the tray: the icon with the line's
  // badge, the tooltip "Vórlix Fichiers — {line}" and the menu's status entry
  // relabelled in place, enabled when `status_enabled` (every entry keeps its
  // id). Returns once the main thread has done it. Does nothing until the
  // program has a tray; each failure is ignored.
  virtual void refresh_tray(const TrayStatusLine& line, bool status_enabled) = 0;

  // Runs `task` on the main thread: inline when called there, otherwise posted
  // without waiting for it.
  virtual void run_on_main_thread(std::move_only_function<void()> task) = 0;

  // Ends the process with `status` at once: the main loop is not wound down
  // and threads still running are cut, so whatever must reach the disk gets
  // there first (quit_after_sync checkpoints the stores under the sync lock,
  // which it keeps). Only the log is flushed on the way out.
  virtual void exit(int status) = 0;
};

// The registered state. With none registered the program stops with the fixed
// text "application state not registered: vorlix::app::AppState" (a
// programming error: the set-up always registers it first).
AppState& app_state(const AppHandle& app);

}  // namespace vorlix::app
