// Where the program keeps its data and logs, and the folders' creation.
// Pure functions except make_private_dir and resolve_data_home (which read the
// process environment and the user database). Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::shell {

// The text shown when neither XDG_DATA_HOME nor a home folder is known.
inline constexpr std::string_view kNoDataHomeText = "dossier de données introuvable : ni XDG_DATA_HOME ni HOME";

// The data home: `xdg_data_home` when set, non-empty and absolute; otherwise
// `home` (HOME when set and non-empty, else `passwd_home`) + ".local/share";
// none when no home is known either.
std::optional<std::filesystem::path> data_home_from(const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home,
                                                    const std::optional<std::string>& passwd_home);
// The same from the process environment and the user database.
std::expected<std::filesystem::path, std::string> resolve_data_home();

// data home / "app.vorlix.fichiers"
std::filesystem::path data_dir_of(const std::filesystem::path& data_home);
// data home / "app.vorlix.fichiers" / "logs"
std::filesystem::path log_dir_of(const std::filesystem::path& data_home);
// data home / "app.vorlix.fichiers" / "webview": the web view's own data and
// cache, so that no other program or copy of this one shares them.
std::filesystem::path web_view_dir_of(const std::filesystem::path& data_home);

// Creates `dir` with its missing parents (umask modes), then sets `dir` alone
// to 0700. The failure is the system error text.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// True when an argument equals "--autostart" byte for byte.
bool has_autostart_flag(int argc, const char* const* argv);

}  // namespace vorlix::shell
