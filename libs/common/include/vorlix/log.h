// Logging facade: one entry point, `vorlix::log(level, target, text)`, over spdlog.
//
// Targets are written as the modules name them ("vorlix_api::client",
// "vorlix_sync::engine", ...). Until the application installs its own sinks,
// lines of level Info and above go to standard error as
// "2024-05-01T12:00:00.000000Z  INFO vorlix_sync::engine: text".
// Never pass a secret (token, password) in `text`. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace vorlix {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

void log(LogLevel level, std::string_view target, std::string_view text);

template <typename... Args>
void logf(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Replaces every installed sink. Each sink filters by its own level; a line
// reaches it with the target as spdlog's logger name (pattern flag %n) and the
// text as the payload. A LogCapture in progress keeps capturing. Answers the
// sinks it replaced (at first the standard-error line), so that a caller can
// put them back.
using LogSinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;
LogSinks set_log_sinks(LogSinks sinks);

struct LogLine {
  LogLevel level;
  std::string target;
  std::string text;
};

// Captures every line logged while it lives (for tests). Lines are still
// filtered by nothing: every level is captured. At most one capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Every captured line as "LEVEL target: text\n", for substring searches.
  std::string joined() const;
};

}  // namespace vorlix
