/*
 * Adapts the commands' desktop facilities to this shell by forwarding each request to the opener,
 * the message box, the file dialogs, the autostart entry or the path helpers. Only ask crosses
 * threads itself: it posts the message box to the main thread and blocks its worker on a promise
 * until an answer arrives. shell_desktop creates an instance and returns the one that
 * ShellApp::manage hands back.
 */
#include "shell/desktop_facilities.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/autostart.h"
#include "shell/file_dialogs.h"
#include "shell/message_box.h"
#include "shell/opener.h"
#include "shell/paths.h"

namespace vorlix::shell {

std::expected<void, std::string> ShellDesktop::open(std::string_view path_or_url) {
  return open_with_system_opener(path_or_url);
}

std::expected<bool, std::string> ShellDesktop::ask(std::string_view title, std::string_view text,
                                                   std::string_view confirm_label, std::string_view cancel_label) {
  using Answer = std::optional<std::string>;
  // The promise is shared so it can move from the main-thread task into the box's callback while
  // the worker keeps only the future; if the last owner drops it unanswered, the promise breaks.
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> chosen = answer->get_future();
  app_.run_on_main_thread([answer = std::move(answer), title = std::string(title), text = std::string(text),
                           buttons = std::vector<std::string>{std::string(confirm_label),
                                                              std::string(cancel_label)}]() mutable {
    // Without a display the box cannot be shown: the promise breaks unanswered.
    if (gdk_display_get_default() == nullptr) return;
    show_message_box(title, text, MessageKind::Question, buttons,
                     [answer = std::move(answer)](Answer label) { answer->set_value(std::move(label)); });
  });
  try {
    // An answer of none never equals confirm_label, so it reads as false; a broken promise throws
    // future_error, which becomes the channel-closed error.
    return chosen.get() == confirm_label;
  } catch (const std::future_error&) {
    return std::unexpected(std::string(app::kChannelClosedText));
  }
}

std::expected<std::optional<std::string>, std::string> ShellDesktop::pick_folder() { return pick_folder_dialog(); }

std::expected<std::optional<std::string>, std::string> ShellDesktop::pick_save_path(
    std::string_view suggested_name, std::string_view filter_name, const std::vector<std::string>& extensions) {
  return pick_save_path_dialog(suggested_name, filter_name, extensions);
}

std::expected<bool, std::string> ShellDesktop::autostart_enabled() { return XdgLaunchAtLogin().is_enabled(); }

std::expected<void, std::string> ShellDesktop::set_autostart(bool enabled) {
  const XdgLaunchAtLogin launch;
  // A fresh XdgLaunchAtLogin per call is enough, since it holds no state and the entry file alone
  // carries the setting.
  return enabled ? launch.enable() : launch.disable();
}

std::expected<std::string, std::string> ShellDesktop::log_directory() {
  auto data_home = resolve_data_home();
  if (!data_home) return std::unexpected(data_home.error());
  // An unresolvable data home is passed on as the error; otherwise log_dir_of picks the folder
  // under it.
  return log_dir_of(*data_home).string();
}

ShellDesktop& shell_desktop(ShellApp& app) { return *app.manage(std::make_shared<ShellDesktop>(app)); }

}  // namespace vorlix::shell
