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
#include "vorlix/errors.h"

namespace vorlix::shell {
namespace {

// The executable's own path; /proc/self/exe itself would name whatever runs
// the entry at login.
std::expected<std::string, std::string> running_executable() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(os_error_text(errno));
  if (static_cast<size_t>(n) == buffer.size()) return std::unexpected(os_error_text(ENAMETOOLONG));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string autostart_exec_line(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '%': escaped += "%%"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped + " --autostart";
}

std::string autostart_entry_text(std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vórlix Fichiers\n"
      "Comment=Vórlix Fichiers — client de synchronisation de bureau\nExec={}\nStartupNotify=false\nTerminal=false\n",
      autostart_exec_line(program));
}

std::expected<std::filesystem::path, std::string> XdgLaunchAtLogin::entry_path() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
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
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::filesystem::path temp = path->string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_all(fd, autostart_entry_text(*program));
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
  ::close(fd);
  if (written && ::rename(temp.c_str(), path->c_str()) != 0) written = std::unexpected(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::expected<void, std::string> XdgLaunchAtLogin::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<bool, std::string> XdgLaunchAtLogin::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error_text(errno));
}

}  // namespace vorlix::shell
