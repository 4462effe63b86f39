// The application's log outputs: the console (stdout, coloured unless NO_COLOR
// is non-empty) and one file a day, "vorlix-fichiers.log.YYYY-MM-DD" by UTC
// date, written by one writer thread from a bounded queue that drops new lines
// when full, so that logging never waits for the disk. Lines read
// "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL target: message" (level right-aligned in
// five columns). The filter comes from SPDLOG_LEVEL: "level" or
// "target=level" items separated by commas; an invalid text means "info".
//
// install_logging is called once, on the main thread, by the set-up; every
// other function is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlix/log.h"
#include "vorlix/time.h"

namespace vorlix::shell {

inline constexpr std::string_view kLogFilePrefix = "vorlix-fichiers.log";
inline constexpr std::size_t kLogQueueLines = 128'000;
inline constexpr std::int64_t kLogRetentionSeconds = 604'800;

// "vorlix-fichiers.log.YYYY-MM-DD" for the UTC date of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

// Deletes every entry of `dir` whose name begins with the prefix and whose own
// modification time (links not followed) is older than `now` minus 7 days.
// Every failure is ignored.
void prune_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// One line, with its line feed; ANSI colours around time, level and target
// when `colour`. Target and text are written through log_escape, so the line
// holds no line break and no control character but the colours' own.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view text,
                            std::chrono::system_clock::time_point when, bool colour);

// Which lines pass: a default level and per-target levels (a target matches
// itself and its submodules, "a" matches "a::b"; the longest match wins).
class LevelFilter {
 public:
  // none when the text does not parse.
  static std::optional<LevelFilter> parse(std::string_view text);
  // SPDLOG_LEVEL's value, else "info".
  static LevelFilter from_environment();
  bool allows(LogLevel level, std::string_view target) const;

 private:
  // Thresholds: a LogLevel's rank, or one past Error for "off".
  int default_level_ = static_cast<int>(LogLevel::Info);
  std::vector<std::pair<std::string, int>> targets_;
};

// Colours unless NO_COLOR (its value, null when unset) is a non-empty text.
bool console_colour(const char* no_color);

// The day files of one directory, opened for appending (0600, no link
// followed). Used by the writer thread only.
class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Opens today's file; the failure is the system error text.
  std::expected<void, std::string> open_today();
  // Appends `line` to the file of the current UTC date, switching files at the
  // first line at or after midnight UTC. A failed switch keeps the old file.
  void write(std::string_view line);

 private:
  std::filesystem::path dir_;
  const Clock& clock_;
  std::string name_;
  int fd_ = -1;
};

// The bounded queue between logging threads and the writer thread.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}
  // false (the line dropped) when the queue is full or closed.
  bool push(std::string line);
  // Blocks for the next line; none once closed and empty.
  std::optional<std::string> pop();
  // Marks the line taken by the last pop as written.
  void done();
  // Waits until every pushed line is written or `timeout` passes.
  bool wait_drained(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t in_flight_ = 0;
  std::size_t capacity_;
  bool closed_ = false;
};

// Keeps the writer thread alive for the life of the process.
class LogWriterGuard {
 public:
  LogWriterGuard(std::unique_ptr<DailyLogFile> file, std::size_t capacity);
  ~LogWriterGuard();
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;

  LogQueue& queue() { return queue_; }
  // Waits, at most `timeout`, until the queued lines are written.
  void flush(std::chrono::milliseconds timeout) { queue_.wait_drained(timeout); }

 private:
  std::unique_ptr<DailyLogFile> file_;
  LogQueue queue_;
  std::thread writer_;
};

// Installs the console output and, when the directory can be prepared and
// today's file opened, the file output; logs the warning of a fallback and the
// start-up line. Answers the writer's guard, or null for console only.
std::shared_ptr<LogWriterGuard> install_logging(const std::filesystem::path& log_dir, const Clock& clock,
                                                std::size_t queue_lines = kLogQueueLines);

// Sends GLib's, GTK's and WebKit's own messages to the same outputs (target:
// their log domain). Once per process, before any of them logs.
void forward_glib_logs();

}  // namespace vorlix::shell
