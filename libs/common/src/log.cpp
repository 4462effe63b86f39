/*
 * Sends log lines to a process-wide list of spdlog sinks, plus an optional capture sink. log()
 * builds one spdlog message and, under a shared lock, passes it to each listed sink whose level
 * accepts it, then to the capture sink with no level filter. The default sink writes info and
 * above to stderr as one line each: a UTC timestamp, the padded level, and the escaped target and
 * message. set_log_sinks swaps the list under an exclusive lock. LogCapture installs a CaptureSink
 * for its lifetime, for reading the captured lines back.
 */
#include "vorlix/log.h"
#include "vorlix/log_levels.h"
#include "vorlix/log_escape.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vorlix {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the enum.
  return "ERROR";
}

// spdlog's critical and off, and any other value, become Error. Because to_spdlog maps Error back
// to err, all five levels survive a round trip.
LogLevel log_level_from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    default: return LogLevel::Error;
  }
}

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// "%*" in the pattern: the level in upper case, right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // For example, "INFO" becomes " INFO", while "ERROR" fills all five columns.
    const std::string text = fmt::format("{:>5}", log_level_name(log_level_from_spdlog(msg.level)));
    dest.append(text.data(), text.data() + text.size());
  }
  // The clone keeps the same behaviour, so every copy of the pattern formats alike.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// "%&" and "%~" in the pattern: the target and the message through
// log_escape, so that one call writes exactly one line of plain text.
class EscapedFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit EscapedFlag(bool target) : target_(target) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The same class serves both flags; target_ picks the logger name or the payload.
    const spdlog::string_view_t raw = target_ ? msg.logger_name : msg.payload;
    const std::string text = log_escape(std::string_view(raw.data(), raw.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedFlag>(target_); }

 private:
  bool target_;
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // UTC time, to match the literal 'Z' in the pattern.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*')
      .add_flag<EscapedFlag>('&', true)
      .add_flag<EscapedFlag>('~', false)
      .set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %&: %~");
  sink->set_formatter(std::move(formatter));
  // This sink drops trace and debug, although the capture sink still records them.
  sink->set_level(spdlog::level::info);
  return sink;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    // Copies the lines under the base_sink mutex, so the copy cannot overlap sink_it_.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with its mutex held. The message only holds views, so the text is copied
  // out.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({log_level_from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  // Lines are kept only in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Process-wide state, never destroyed, so that a line logged during static
// destruction still finds its sinks.
struct Registry {
  std::shared_mutex mu;
  // The list starts with the stderr sink, until set_log_sinks replaces it.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{make_stderr_sink()};
  std::shared_ptr<CaptureSink> capture;  // set while a LogCapture lives
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<CaptureSink> current_capture() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  // Hands back a shared_ptr copy, so the sink stays alive after the lock is released, even if the
  // capture ends meanwhile.
  return r.capture;
}

}  // namespace

void log(LogLevel level, std::string_view target, std::string_view text) {
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(text.data(), text.size()));
  Registry& r = registry();
  // Loggers on different threads share this lock. Only swapping sinks or starting or ending a
  // capture takes it exclusively.
  std::shared_lock lock(r.mu);
  for (const auto& sink : r.sinks) {
    if (sink->should_log(msg.level)) sink->log(msg);
  }
  // The capture sink has no level filter, so it sees every level.
  if (r.capture) r.capture->log(msg);
}

LogSinks set_log_sinks(LogSinks sinks) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // Returns the previous list, so the caller can restore it.
  return std::exchange(r.sinks, std::move(sinks));
}

LogCapture::LogCapture() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // Each LogCapture installs a fresh, empty sink, replacing any current one.
  r.capture = std::make_shared<CaptureSink>();
}

LogCapture::~LogCapture() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // Clears whatever capture sink is currently installed.
  r.capture.reset();
}

// Reads the capture currently installed in the registry. With none, the result is empty.
std::vector<LogLine> LogCapture::lines() const {
  auto capture = current_capture();
  return capture ? capture->lines() : std::vector<LogLine>{};
}

std::string LogCapture::joined() const {
  std::string out;
  for (const LogLine& line : lines()) {
    // One line per entry, in the form "INFO target: text". The level is not padded here.
    out += fmt::format("{} {}: {}\n", log_level_name(line.level), line.target, line.text);
  }
  return out;
}

}  // namespace vorlix
