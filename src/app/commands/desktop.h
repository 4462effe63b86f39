// The desktop facilities the commands use: the system opener, the message,
// folder and save dialogs, launch at login and the log directory. The shell
// implements them (src/shell/desktop_facilities.h); tests use a scripted fake
// (tests/app/support/scripted_desktop.h).
//
// Thread-safety: every member may be called from any worker thread, never from
// the main thread: a dialog blocks its caller until the user answers. Errors
// are the facility's own texts, answered to the page unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::app {

// What a dialog answers when its answer channel closes without an answer.
inline constexpr std::string_view kChannelClosedText = "channel closed";

class DesktopFacilities {
 public:
  virtual ~DesktopFacilities() = default;

  // Opens a web address, or a local path (starting with '/'), with the
  // desktop's default handler. Never through a shell.
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view path_or_url) = 0;

  // Message dialog with a confirm and a cancel button: true for confirm, false
  // for cancel or a closed dialog; "channel closed" when it could not be shown.
  [[nodiscard]] virtual std::expected<bool, std::string> ask(std::string_view title, std::string_view text,
                                                             std::string_view confirm_label,
                                                             std::string_view cancel_label) = 0;

  // Local folder picker: the chosen folder, none when cancelled; "channel
  // closed" when it could not be shown.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> pick_folder() = 0;

  // Save dialog proposing `suggested_name`, with one named filter of
  // extensions: the chosen local path, none when cancelled; "channel closed"
  // when it could not be shown.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> pick_save_path(
      std::string_view suggested_name, std::string_view filter_name, const std::vector<std::string>& extensions) = 0;

  // Launch at login.
  [[nodiscard]] virtual std::expected<bool, std::string> autostart_enabled() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;

  // The application's log directory (not created here).
  [[nodiscard]] virtual std::expected<std::string, std::string> log_directory() = 0;
};

}  // namespace vorlix::app
