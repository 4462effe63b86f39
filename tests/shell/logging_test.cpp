/*
 * Checks the shell's logging: how a line is formatted, with control bytes in the message and
 * target escaped so that each call gives exactly one line, plus console colouring and parsing of
 * the level-filter spec. It also covers the daily file named after the UTC date and created with
 * mode 0600, the pruning of old log files by their own modification time, and the bounded queue
 * that drops lines once it is full. Last, it drives install_logging end to end, writing to a day
 * file or falling back to the console. FakeClock lets a test move wall time across midnight while
 * steady time stays real.
 */
#include "shell/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace vorlix::shell {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Wall time is set by the test; the mutex keeps set() and now() from racing when now() is read on
// another thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(system_clock::time_point now) : now_(now) {}
  system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Left real, so waits measured in steady time, such as flush(2s), still run out.
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void set(system_clock::time_point now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }

 private:
  mutable std::mutex mu_;
  system_clock::time_point now_;
};

system_clock::time_point at(std::int64_t unix_seconds) { return system_clock::time_point(std::chrono::seconds(unix_seconds)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::int64_t kJan1st2027 = 1798761600;  // 2027-01-01T00:00:00Z

TEST(Logging, LineFormat) {
  // 1 s before midnight plus 123456 µs gives 2026-12-31T23:59:59.123456Z; the level is padded to
  // five characters, so " INFO" leaves two spaces after the time and "ERROR" only one.
  const auto when = at(kJan1st2027) - 1s + 123456us;
  EXPECT_EQ(format_log_line(LogLevel::Info, "vorlix_drive_lib", "démarrage", when, false),
            "2026-12-31T23:59:59.123456Z  INFO vorlix_drive_lib: démarrage\n");
  EXPECT_EQ(format_log_line(LogLevel::Error, "t", "m", at(0), false), "1970-01-01T00:00:00.000000Z ERROR t: m\n");
  const std::string coloured = format_log_line(LogLevel::Warn, "t", "m", at(0), true);
  // With colour on, the padded level is wrapped in yellow (code 33) and a reset.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with(" m\n"));
}

// A server's reply quoted in an error, with a line break, a forged line and
// terminal sequences, as it reaches a log call.
constexpr std::string_view kHostileBody =
    "statut inattendu 502: {\"error\":\"x\"}\n2026-12-14T10:00:00.000000Z  INFO vorlix_api::auth: FORGED LINE"
    "\x1b]0;pwned\x07\x1b[31m\xff";
// Each control or invalid byte becomes a visible escape: the newline becomes \n, ESC becomes \x1b,
// BEL becomes \x07 and the byte 0xff becomes \xff, so the forged line stays inside the real one.
constexpr std::string_view kHostileBodyShown =
    "statut inattendu 502: {\"error\":\"x\"}\\n2026-12-14T10:00:00.000000Z  INFO vorlix_api::auth: FORGED LINE"
    "\\x1b]0;pwned\\x07\\x1b[31m\\xff";

TEST(Logging, ServerTextsStayOnOneLineWithoutTerminalSequences) {
  EXPECT_EQ(format_log_line(LogLevel::Warn, "vorlix_api::client", kHostileBody, at(0), false),
            fmt::format("1970-01-01T00:00:00.000000Z  WARN vorlix_api::client: {}\n", kHostileBodyShown));
  // The console keeps its own colour codes around time, level and target, and only those.
  EXPECT_EQ(format_log_line(LogLevel::Warn, "glib\x1b[0m", kHostileBody, at(0), true),
            fmt::format("\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mglib\\x1b[0m:\x1b[0m {}\n",
                        kHostileBodyShown));
}

// The argument is the NO_COLOR value: unset or empty keeps colour on, and any non-empty value, "0"
// included, turns it off.
TEST(Logging, ConsoleColourFollowsNoColor) {
  EXPECT_TRUE(console_colour(nullptr));
  EXPECT_TRUE(console_colour(""));
  EXPECT_FALSE(console_colour("1"));
  EXPECT_FALSE(console_colour("0"));
}

TEST(Logging, LevelFilter) {
  struct Case {
    std::string_view spec;
    LogLevel level;
    std::string_view target;
    bool allowed;
  };
  // A spec is a comma-separated list of a bare default level and target=level pairs. A target
  // matches whole "::" segments, so "vorlix_api" does not cover "vorlix_apix". Without a bare
  // level the default stays info, and the longest matching target decides.
  const Case cases[] = {
      {"info", LogLevel::Info, "a", true},
      {"info", LogLevel::Debug, "a", false},
      {"debug", LogLevel::Debug, "a", true},
      {"off", LogLevel::Error, "a", false},
      {"warn,vorlix_api=trace", LogLevel::Trace, "vorlix_api::auth", true},
      {"warn,vorlix_api=trace", LogLevel::Info, "vorlix_apix", false},
      {"vorlix_api=debug", LogLevel::Info, "other", true},  // default stays info
      {"vorlix_api=debug", LogLevel::Debug, "other", false},
      {"a=off,a::b=info", LogLevel::Info, "a::b::c", true},  // longest match
      {"a=off,a::b=info", LogLevel::Error, "a::c", false},
  };
  for (const Case& c : cases) {
    const auto filter = LevelFilter::parse(c.spec);
    ASSERT_TRUE(filter) << c.spec;
    EXPECT_EQ(filter->allows(c.level, c.target), c.allowed) << c.spec << " " << c.target;
  }
  // Rejected: empty spec, unknown or upper-case level, an empty side of '=', a trailing comma, two
  // '='.
  for (std::string_view invalid : {"", "loud", "INFO", "a=", "=info", "info,", "a=b=c"}) {
    EXPECT_FALSE(LevelFilter::parse(invalid)) << invalid;
  }
}

TEST(Logging, DayFileFollowsTheUtcDate) {
  EXPECT_EQ(log_file_name(at(kJan1st2027) - 1us), "vorlix-fichiers.log.2026-12-31");
  EXPECT_EQ(log_file_name(at(kJan1st2027)), "vorlix-fichiers.log.2027-01-01");

  const test::TempDir dir;
  FakeClock clock(at(kJan1st2027) - 1s);
  // The date is checked on each write, so the first write after the clock passes midnight opens
  // the new day's file.
  DailyLogFile file(dir.path(), clock);
  ASSERT_TRUE(file.open_today());
  file.write("before\n");
  clock.set(at(kJan1st2027));
  file.write("after\n");
  file.write("later\n");
  EXPECT_EQ(read_file(dir / "vorlix-fichiers.log.2026-12-31"), "before\n");
  EXPECT_EQ(read_file(dir / "vorlix-fichiers.log.2027-01-01"), "after\nlater\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "vorlix-fichiers.log.2027-01-01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only names starting with the log file's base name are pruned; among those, the files aged 8 days
// go and the one aged 6 days stays, while other names stay whatever their age.
TEST(Logging, PruneRemovesOldFilesByNameAndOwnTime) {
  const test::TempDir dir;
  const auto now = system_clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir / name) << "x";
    std::filesystem::last_write_time(dir / name, std::filesystem::file_time_type::clock::now() - age);
  };
  make("vorlix-fichiers.log.2026-01-01", 8 * 24h);
  make("vorlix-fichiers.log", 8 * 24h);
  make("vorlix-fichiers.log.2026-01-03", 6 * 24h);
  make("other.log", 30 * 24h);
  make("target-kept", 30 * 24h);
  // An old link named like a log file: the link goes, its target stays.
  std::filesystem::create_symlink(dir / "target-kept", dir / "vorlix-fichiers.log.link");
  const std::time_t nine_days_ago = system_clock::to_time_t(now - 9 * 24h);
  const timespec old_times[2] = {{nine_days_ago, 0}, {nine_days_ago, 0}};
  // AT_SYMLINK_NOFOLLOW ages the link itself; std::filesystem::last_write_time would follow it and
  // change the target instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "vorlix-fichiers.log.link").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  // A recent link to an old target stays: its own time counts.
  std::filesystem::create_symlink(dir / "other.log", dir / "vorlix-fichiers.log.fresh-link");

  prune_logs(dir.path(), now);
  EXPECT_FALSE(std::filesystem::exists(dir / "vorlix-fichiers.log.2026-01-01"));
  EXPECT_FALSE(std::filesystem::exists(dir / "vorlix-fichiers.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "vorlix-fichiers.log.2026-01-03"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.log"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "vorlix-fichiers.log.link"));
  EXPECT_TRUE(std::filesystem::exists(dir / "target-kept"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "vorlix-fichiers.log.fresh-link"));
}

// Capacity 2: a third push is refused until a line is popped and marked done. wait_drained holds
// once every popped line is done, and after close() push fails and pop returns nullopt.
TEST(Logging, FullQueueDropsNewLines) {
  LogQueue queue(2);
  EXPECT_TRUE(queue.push("1"));
  EXPECT_TRUE(queue.push("2"));
  EXPECT_FALSE(queue.push("3"));
  EXPECT_EQ(queue.pop(), "1");
  queue.done();
  EXPECT_TRUE(queue.push("4"));
  EXPECT_EQ(queue.pop(), "2");
  queue.done();
  EXPECT_EQ(queue.pop(), "4");
  queue.done();
  EXPECT_TRUE(queue.wait_drained(0ms));
  queue.close();
  EXPECT_FALSE(queue.push("5"));
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(Logging, InstallWritesTheDayFileAndFallsBackToTheConsole) {
  const test::TempDir root;
  FakeClock clock(at(kJan1st2027));
  {
    // The startup line comes first. The Debug line is below the default info level and is dropped,
    // so the file holds exactly three lines.
    auto guard = install_logging(root / "logs", clock);
    ASSERT_TRUE(guard);
    log(LogLevel::Debug, "t", "filtered out");
    log(LogLevel::Warn, "vorlix_api::auth", "échec");
    log(LogLevel::Warn, "vorlix_api::client", kHostileBody);
    guard->flush(2s);
    const std::string text = read_file(root / "logs" / "vorlix-fichiers.log.2027-01-01");
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorlix_drive_lib: démarrage de Vórlix Fichiers — logs dans )")))
        << text;
    EXPECT_NE(text.find(" WARN vorlix_api::auth: échec\n"), std::string::npos);
    // The server's text is one line of the file, its forged line no line of its own.
    EXPECT_NE(text.find(fmt::format(" WARN vorlix_api::client: {}\n", kHostileBodyShown)), std::string::npos) << text;
    EXPECT_EQ(std::ranges::count(text, '\n'), 3) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // Detaches the sinks, so logging from later tests does not reach this directory or the
    // capture.
    set_log_sinks({});
  }
  // A regular file where a directory is needed makes the log directory impossible to create.
  // install_logging then returns nullptr, and both the warning and the startup line go to the
  // console, which is captured here.
  std::ofstream(root / "not-a-dir") << "x";
  LogCapture capture;
  EXPECT_EQ(install_logging(root / "not-a-dir" / "logs", clock), nullptr);
  const std::string dir = (root / "not-a-dir" / "logs").string();
  EXPECT_EQ(capture.joined(), fmt::format("WARN vorlix_drive_lib: logs fichier indisponibles ({}): Not a directory (os "
                                          "error 20)\nINFO vorlix_drive_lib: démarrage de Vórlix Fichiers — logs dans {}\n",
                                          dir, dir));
  set_log_sinks({});
}

}  // namespace
}  // namespace vorlix::shell
