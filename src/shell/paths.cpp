/*
 * Works out the data home from XDG_DATA_HOME, HOME and the user database, derives the program's
 * folders from it, and creates folders closed to everyone but the owner. data_home_from keeps the
 * choice as a pure function of three optional strings. resolve_data_home only gathers those
 * strings, and it asks the user database only when HOME is unset or empty.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "shell/app_context.h"
#include "vorlix/errors.h"

namespace vorlix::shell {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The 16384-byte buffer holds the entry's strings. A lookup error, a missing entry or an empty
// home folder each give none.
std::optional<std::string> passwd_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> data_home_from(const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home,
                                                    const std::optional<std::string>& passwd_home) {
  // For example, an XDG_DATA_HOME of "data" is relative and ignored, so with HOME "/home/u" the
  // result is /home/u/.local/share.
  if (xdg_data_home && xdg_data_home->starts_with('/')) return std::filesystem::path(*xdg_data_home);
  std::optional<std::string> base = home && !home->empty() ? home : passwd_home;
  if (!base || base->empty()) return std::nullopt;
  return std::filesystem::path(*base) / ".local/share";
}

std::expected<std::filesystem::path, std::string> resolve_data_home() {
  auto home = env("HOME");
  auto found = data_home_from(env("XDG_DATA_HOME"), home, home && !home->empty() ? std::nullopt : passwd_home());
  if (!found) return std::unexpected(std::string(kNoDataHomeText));
  return *found;
}

std::filesystem::path data_dir_of(const std::filesystem::path& data_home) { return data_home / kAppIdentifier; }

std::filesystem::path log_dir_of(const std::filesystem::path& data_home) { return data_dir_of(data_home) / "logs"; }

std::filesystem::path web_view_dir_of(const std::filesystem::path& data_home) {
  return data_dir_of(data_home) / "webview";
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // create_directories also succeeds on a folder that already exists, so chmod tightens an
  // existing folder to 0700 as well.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

bool has_autostart_flag(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    // Null entries are skipped, and "--autostart=1" does not match.
    if (argv[i] != nullptr && std::strcmp(argv[i], "--autostart") == 0) return true;
  }
  return false;
}

}  // namespace vorlix::shell
