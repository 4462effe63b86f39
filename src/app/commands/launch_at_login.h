// Launch at login, as the application core sees it: the shell implements it
// with an autostart entry of the desktop; tests pass a fake. Errors are the
// facility's own texts. Implementations are thread-safe.
#pragma once

#include <expected>
#include <string>

namespace vorlix::app {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // The program starts with "--autostart" at the next login.
  [[nodiscard]] virtual std::expected<void, std::string> enable() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() const = 0;
};

}  // namespace vorlix::app
