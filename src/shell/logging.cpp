/*
 * Sets up the process log. install_logging builds one level filter from SPDLOG_LEVEL, a console
 * sink and, when the log folder can be prepared, a queue sink whose lines a dedicated writer
 * thread appends to a per-day file. Each sink filters a record by level and logger name, formats
 * it as one escaped line with a UTC timestamp, and emits it; the file side only pushes into a
 * bounded LogQueue, so a caller never waits on disk. LogWriterGuard owns the file, the queue and
 * the thread, and dropping it closes the queue and joins the writer. forward_glib_logs routes GLib
 * messages into the same pipeline.
 */
#include "shell/logging.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "shell/paths.h"
#include "vorlix/errors.h"
#include "vorlix/log_levels.h"
#include "vorlix/log_escape.h"

namespace vorlix::shell {
namespace {

constexpr std::string_view kTarget = "vorlix_drive_lib";

// gmtime_r is the reentrant form, so sinks on different threads can convert at once; file names
// and timestamps are both UTC, so the day changes at UTC midnight.
std::tm utc_tm(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

// A level name as a threshold: the level's rank, kOff for "off".
constexpr int kOff = 5;
// warning, err and critical are accepted as aliases, and an unknown name invalidates the whole
// filter text; kOff is compared with level ranks in allows, so it has to exceed every LogLevel to
// silence a target.
std::optional<int> parse_level(std::string_view name) {
  if (name == "trace") return static_cast<int>(LogLevel::Trace);
  if (name == "debug") return static_cast<int>(LogLevel::Debug);
  if (name == "info") return static_cast<int>(LogLevel::Info);
  if (name == "warn" || name == "warning") return static_cast<int>(LogLevel::Warn);
  if (name == "error" || name == "err" || name == "critical") return static_cast<int>(LogLevel::Error);
  if (name == "off") return kOff;
  return std::nullopt;
}

bool target_matches(std::string_view pattern, std::string_view target) {
  // A pattern matches the target itself or a child after "::": pattern net matches net and
  // net::http but not network.
  return target == pattern || (target.starts_with(pattern) && target.substr(pattern.size()).starts_with("::"));
}

// The spdlog sink that formats and filters; `emit` takes the finished line.
class FilteredSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FilteredSink(LevelFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {
    // The spdlog level is opened fully so every record reaches sink_it_, where LevelFilter alone
    // decides.
    set_level(spdlog::level::trace);
  }

 protected:
  virtual void emit(std::string line) = 0;

  // base_sink locks its mutex around sink_it_, so emit sees one record at a time per sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const LogLevel level = log_level_from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.allows(level, target)) return;
    emit(format_log_line(level, target, std::string_view(msg.payload.data(), msg.payload.size()), msg.time, colour_));
  }
  // Nothing is buffered here: the console flushes each line, and the writer thread writes each
  // queued line straight to the file.
  void flush_() override {}

 private:
  LevelFilter filter_;
  bool colour_;
};

class ConsoleSink final : public FilteredSink {
 public:
  using FilteredSink::FilteredSink;

 protected:
  void emit(std::string line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per line so output appears at once even when stdout is a pipe or a file.
    std::fflush(stdout);
  }
};

class QueueSink final : public FilteredSink {
 public:
  QueueSink(LevelFilter filter, std::shared_ptr<LogWriterGuard> guard)
      : FilteredSink(std::move(filter), false), guard_(std::move(guard)) {}

 protected:
  // push drops the line when the queue is full or closed, so logging never blocks on the file.
  void emit(std::string line) override { guard_->queue().push(std::move(line)); }

 private:
  std::shared_ptr<LogWriterGuard> guard_;
};

LogLevel from_glib(GLogLevelFlags flags) {
  // ERROR and CRITICAL both map to Error and MESSAGE to Info; any other flag, such as DEBUG,
  // becomes Debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
  return LogLevel::Debug;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    // Fields other than the domain and the message are skipped; without a domain field the target
    // stays "glib".
    if (fields[i].length >= 0 && key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  log(from_glib(flags), domain, message);
  // Returning HANDLED stops GLib from writing the message itself as well.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point when) {
  const std::tm tm = utc_tm(when);
  // tm_year counts from 1900 and tm_mon from 0, so both are offset; the zero-padded fields make
  // the names sort by day.
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void prune_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  // A file is older than the retention when its modification time, in whole seconds, falls before
  // now minus kLogRetentionSeconds.
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - kLogRetentionSeconds;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    // Only names starting with the log prefix are considered; other files in the folder are never
    // removed.
    if (!name.starts_with(kLogFilePrefix)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is judged by its own time, and unlinkat then removes the
    // link, not its target.
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A failed removal is ignored; the remaining entries are still checked.
    if (st.st_mtim.tv_sec < cutoff) (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view text,
                            std::chrono::system_clock::time_point when, bool colour) {
  const std::tm tm = utc_tm(when);
  // The sub-second part: e.g. 12.250000 s after the epoch gives 250000, printed as .250000.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1'000'000;
  const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  // Target and message may carry a server's or a file's bytes: escaped, they
  // make exactly one line and never reach the terminal as control sequences.
  const std::string shown_target = log_escape(target);
  const std::string shown_text = log_escape(text);
  // {:>5} right-aligns the level name in five columns so the targets line up.
  if (!colour) return fmt::format("{} {:>5} {}: {}\n", time, log_level_name(level), shown_target, shown_text);
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", time, level_colour(level),
                     log_level_name(level), shown_target, shown_text);
}

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // For "info,net=debug" the first item has no '=' and sets the default level to info, and the
    // second sets the target net to debug.
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const size_t eq = item.find('=');
    const auto level = parse_level(eq == std::string_view::npos ? item : item.substr(eq + 1));
    // An unknown level or an empty target name (eq == 0) rejects the whole text; an empty item,
    // e.g. after a trailing comma, has no valid level and fails too.
    if (!level || eq == 0) return std::nullopt;
    if (eq == std::string_view::npos) {
      // A later bare level overrides an earlier one.
      filter.default_level_ = *level;
    } else {
      filter.targets_.emplace_back(std::string(item.substr(0, eq)), *level);
    }
    if (comma == std::string_view::npos) return filter;
    start = comma + 1;
  }
}

LevelFilter LevelFilter::from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value != nullptr) {
    // An unset or unparsable SPDLOG_LEVEL falls back to the default-constructed filter.
    if (auto parsed = parse(value)) return *parsed;
  }
  return LevelFilter();
}

bool LevelFilter::allows(LogLevel level, std::string_view target) const {
  int threshold = default_level_;
  size_t best = 0;
  for (const auto& [pattern, pattern_level] : targets_) {
    // The longest matching pattern wins, and with >= a later pattern of equal length overrides an
    // earlier one; e.g. with net=warn and net::http=trace, target net::http::tls uses trace.
    if (pattern.size() >= best && target_matches(pattern, target)) {
      best = pattern.size();
      threshold = pattern_level;
    }
  }
  return static_cast<int>(level) >= threshold;
}

// Colour is off when NO_COLOR is set to any non-empty value.
bool console_colour(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyLogFile::open_today() {
  const std::string name = log_file_name(clock_.now());
  // Opened for appending, readable by the owner only and never through a symlink; an existing file
  // for the day is continued.
  const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // The old descriptor is closed only after the new open succeeds, so a failed reopen keeps
  // writing to the previous file and each later write tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = name;
  return {};
}

void DailyLogFile::write(std::string_view line) {
  // The day is checked on every write, so the file rolls over at the first line after UTC
  // midnight.
  if (log_file_name(clock_.now()) != name_) (void)open_today();
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // A short write is continued from where it stopped and EINTR retries; any other failure drops
    // the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

bool LogQueue::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    // A full or closed queue drops the line and answers false.
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> LogQueue::pop() {
  std::unique_lock lock(mu_);
  // Lines queued before close are still handed out; nullopt comes only once the queue is closed
  // and empty, which ends the writer loop.
  cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  // in_flight_ counts lines taken but not yet written, so wait_drained cannot report drained while
  // the writer is mid-write; every pop must be paired with done.
  ++in_flight_;
  return line;
}

void LogQueue::done() {
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  cv_.notify_all();
}

bool LogQueue::wait_drained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Answers false when the timeout passes before the queue and the writer are both idle.
  return cv_.wait_for(lock, timeout, [&] { return lines_.empty() && in_flight_ == 0; });
}

void LogQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

LogWriterGuard::LogWriterGuard(std::unique_ptr<DailyLogFile> file, std::size_t capacity)
    : file_(std::move(file)), queue_(capacity), writer_([this] {
        pthread_setname_np(pthread_self(), "vorlix-log");
        while (auto line = queue_.pop()) {
          file_->write(*line);
          queue_.done();
        }
      }) {}

LogWriterGuard::~LogWriterGuard() {
  // close still lets the writer finish the queued lines, so join returns only after every accepted
  // line has been written.
  queue_.close();
  writer_.join();
}

std::shared_ptr<LogWriterGuard> install_logging(const std::filesystem::path& log_dir, const Clock& clock,
                                                std::size_t queue_lines) {
  const LevelFilter filter = LevelFilter::from_environment();
  auto console = std::make_shared<ConsoleSink>(filter, console_colour(std::getenv("NO_COLOR")));
  std::shared_ptr<LogWriterGuard> guard;
  auto prepared = make_private_dir(log_dir);
  if (prepared) {
    // Old files are pruned before today's file is opened, so a file from today is never pruned.
    prune_logs(log_dir, clock.now());
    auto file = std::make_unique<DailyLogFile>(log_dir, clock);
    prepared = file->open_today();
    if (prepared) guard = std::make_shared<LogWriterGuard>(std::move(file), queue_lines);
  }
  // If the folder cannot be made private or today's file cannot be opened, logging carries on with
  // the console alone and the reason is logged as a warning.
  if (guard) {
    set_log_sinks({console, std::make_shared<QueueSink>(filter, guard)});
  } else {
    set_log_sinks({console});
    // prepared holds the error of whichever step failed, since open_today's result is assigned to
    // it.
    logf(LogLevel::Warn, kTarget, "logs fichier indisponibles ({}): {}", log_dir.string(), prepared.error());
  }
  logf(LogLevel::Info, kTarget, "démarrage de Vórlix Fichiers — logs dans {}", log_dir.string());
  // The queue sink holds the guard too, so the writer thread stops only once the caller's copy and
  // the installed sinks are both gone.
  return guard;
}

// Sends every GLib message of the process through glib_writer; GLib lets the writer function be
// set only once per process.
void forward_glib_logs() { g_log_set_writer_func(glib_writer, nullptr, nullptr); }

}  // namespace vorlix::shell
