// The commands' desktop facilities on this desktop: the GIO opener, the
// shell's message box, the GTK folder and save dialogs, the autostart entry
// and the log directory under the data home.
//
// Worker threads only (the dialogs wait for the main loop). Lives as long as
// the ShellApp it is built with.
#pragma once

#include "app/commands/desktop.h"
#include "shell/shell_app.h"

namespace vorlix::shell {

class ShellDesktop final : public app::DesktopFacilities {
 public:
  explicit ShellDesktop(ShellApp& app) : app_(app) {}

  std::expected<void, std::string> open(std::string_view path_or_url) override;
  std::expected<bool, std::string> ask(std::string_view title, std::string_view text, std::string_view confirm_label,
                                       std::string_view cancel_label) override;
  std::expected<std::optional<std::string>, std::string> pick_folder() override;
  std::expected<std::optional<std::string>, std::string> pick_save_path(
      std::string_view suggested_name, std::string_view filter_name,
      const std::vector<std::string>& extensions) override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  std::expected<std::string, std::string> log_directory() override;

 private:
  ShellApp& app_;
};

// The one instance of `app`, created at its first use and kept by `app`.
ShellDesktop& shell_desktop(ShellApp& app);

}  // namespace vorlix::shell
