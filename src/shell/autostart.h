// Launch at login through the desktop's autostart folder: the entry
// $XDG_CONFIG_HOME/autostart/app.vorlix.fichiers.desktop (XDG_CONFIG_HOME when
// absolute, else ~/.config) starts the running executable with "--autostart".
// The launch is enabled exactly when the entry exists.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/launch_at_login.h"

namespace vorlix::shell {

// The Exec value for `program`: the path quoted by the Desktop Entry rules
// (inside double quotes '"', '`', '$' and '\' take a backslash; then the
// string escapes: '\' doubled, '%' doubled, control characters escaped),
// followed by " --autostart".
std::string autostart_exec_line(std::string_view program);
// The entry's whole text for `program`.
std::string autostart_entry_text(std::string_view program);

class XdgLaunchAtLogin final : public app::LaunchAtLogin {
 public:
  // Writes the entry durably (vorlix/durable_file.h) for the resolved path of
  // the running executable; creates the autostart folder when missing.
  std::expected<void, std::string> enable() const override;
  // Removes the entry; a missing entry is success.
  std::expected<void, std::string> disable() const override;
  std::expected<bool, std::string> is_enabled() const override;

  static std::expected<std::filesystem::path, std::string> entry_path();
};

}  // namespace vorlix::shell
