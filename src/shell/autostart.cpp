/*
 * Manages launch at login as a single autostart desktop entry. entry_path resolves where that file
 * lives from the environment, and autostart_entry_text builds its contents with an Exec line that
 * quotes and escapes the running executable's path. XdgLaunchAtLogin enables, disables or checks
 * the launch by writing, unlinking or lstat-ing that one file. Each method resolves the path
 * afresh, so no state is kept between calls, and the file's existence is the only record of the
 * setting.
 */
#include "shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "shell/app_context.h"
#include "app/accounts/spaces.h"
#include "vorlix/durable_file.h"
#include "vorlix/errors.h"

namespace vorlix::shell {
namespace {

// The executable's own path; /proc/self/exe itself would name whatever runs
// the entry at login.
std::expected<std::string, std::string> running_executable() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(os_error_text(errno));
  // readlink adds no terminator and fills at most buffer.size() bytes, so a result of exactly 4096
  // may be a cut-off path; it is refused rather than written into the entry.
  if (static_cast<size_t>(n) == buffer.size()) return std::unexpected(os_error_text(ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

std::string autostart_exec_line(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    // First layer: the path sits inside double quotes, where these four characters need a
    // backslash; e.g. /opt/a$b becomes "/opt/a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      // Second layer, applied to the already quoted text: the entry file's general string escapes,
      // so the backslash added above is doubled again and /opt/a$b ends as "/opt/a\\$b" in the
      // file.
      case '\\': escaped += "\\\\"; break;
      // A lone percent sign would be read as a field code, so it is doubled.
      case '%': escaped += "%%"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  // The option is appended after escaping, so it stays a separate, unquoted argument.
  return escaped + " --autostart";
}

std::string autostart_entry_text(std::string_view program) {
  // Only the Exec value depends on the program path; every other key is fixed text.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vórlix Fichiers\n"
      "Comment=Vórlix Fichiers — client de synchronisation de bureau\nExec={}\nStartupNotify=false\nTerminal=false\n",
      autostart_exec_line(program));
}

std::expected<std::filesystem::path, std::string> XdgLaunchAtLogin::entry_path() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative value falls back to
  // HOME/.config.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // With neither usable variable there is no place for the entry, so enable, disable and
    // is_enabled all fail with the home-not-found text.
    if (home == nullptr || home[0] == '\0') return std::unexpected(std::string(app::kHomeNotFoundText));
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / fmt::format("{}.desktop", kAppIdentifier);
}

std::expected<void, std::string> XdgLaunchAtLogin::enable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto program = running_executable();
  if (!program) return std::unexpected(program.error());
  std::error_code ec;
  // create_directories succeeds when the folder already exists, so enabling twice just rewrites
  // the entry.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // The durable write names the file relative to this descriptor; O_DIRECTORY makes the open fail
  // if the path is not a folder.
  const UniqueFd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(os_error_text(errno));
  auto written =
      write_file_durably(dir.get(), path->filename(), autostart_entry_text(*program), {.mode = 0644});
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> XdgLaunchAtLogin::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // ENOENT is ignored so that disabling an already disabled launch succeeds; any other unlink
  // failure is reported.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<bool, std::string> XdgLaunchAtLogin::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // lstat rather than stat: a symlink at the entry path counts as enabled even when its target is
  // gone.
  if (::lstat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error_text(errno));
}

}  // namespace vorlix::shell
