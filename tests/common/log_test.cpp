/*
 * Checks how log and logf reach their outputs. A LogCapture records lines of every level for as
 * long as it exists. The process-wide sinks filter by level; set_log_sinks swaps them, and
 * ReplacedSinks restores the old set on scope exit. The default sink writes one UTC-stamped line
 * per call to standard error, with control characters escaped.
 */
#include "vorlix/log.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>

namespace vorlix {
namespace {

TEST(Log, CaptureSeesEveryLevelWhileItLives) {
  // Logged before any capture exists, so it must not count toward the three lines checked below.
  log(LogLevel::Info, "vorlix_test", "before");
  {
    LogCapture capture;
    log(LogLevel::Trace, "vorlix_sync::engine", "détail");
    logf(LogLevel::Warn, "vorlix_api::client", "réessai dans {} s ({})", 30, "erreur réseau");
    log(LogLevel::Error, "vorlix_store", "db verrouillée");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, LogLevel::Trace);
    EXPECT_EQ(lines[0].target, "vorlix_sync::engine");
    EXPECT_EQ(lines[0].text, "détail");
    // joined() renders each line as the level in capitals, a space, the target, a colon and space,
    // the text and a newline.
    EXPECT_EQ(capture.joined(),
              "TRACE vorlix_sync::engine: détail\n"
              "WARN vorlix_api::client: réessai dans 30 s (erreur réseau)\n"
              "ERROR vorlix_store: db verrouillée\n");
  }
  // Built after the first capture ended, so it starts empty and holds only the Debug line.
  LogCapture later;
  log(LogLevel::Debug, "vorlix_test", "after");
  EXPECT_EQ(later.joined(), "DEBUG vorlix_test: after\n");
}

// The sinks a test installed give way to the previous ones when it ends, even
// after a failed assertion: the standard-error line is global to the process.
class ReplacedSinks {
 public:
  // set_log_sinks returns the sinks it displaced, which are kept here until destruction; copying
  // is deleted so one saved set is restored only once.
  explicit ReplacedSinks(LogSinks sinks) : previous_(set_log_sinks(std::move(sinks))) {}
  ~ReplacedSinks() { set_log_sinks(std::move(previous_)); }
  ReplacedSinks(const ReplacedSinks&) = delete;
  ReplacedSinks& operator=(const ReplacedSinks&) = delete;

 private:
  LogSinks previous_;
};

// What one Warn line writes to standard error.
std::string stderr_of_one_warning() {
  testing::internal::CaptureStderr();
  log(LogLevel::Warn, "vorlix_sync::engine", "texte");
  log(LogLevel::Debug, "vorlix_sync::engine", "filtered out below info");
  return testing::internal::GetCapturedStderr();
}

void expect_default_stderr_line(const std::string& err) {
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ  WARN target: text", the time in UTC.
  ASSERT_GE(err.size(), 27u) << err;
  std::string time = err.substr(0, 27);
  // The separators at offsets 4, 7, 10, 13, 16, 19 and 26 are blanked, so every other character
  // must be a digit; offsets 20 to 25 are the six fraction digits.
  for (std::size_t i : {4u, 7u, 10u, 13u, 16u, 19u, 26u}) time[i] = '_';
  EXPECT_EQ(time.find_first_not_of("0123456789_"), std::string::npos) << err;
  // Only these four separators are checked by value; those at 7, 13 and 16 pass the digit test
  // above but are never compared.
  EXPECT_EQ(err.substr(4, 1) + err.substr(10, 1) + err.substr(19, 1) + err.substr(26, 1), "-T.Z") << err;
  EXPECT_EQ(err.substr(27), "  WARN vorlix_sync::engine: texte\n");
}

TEST(Log, DefaultStderrLineAndReplacedSinks) {
  expect_default_stderr_line(stderr_of_one_warning());

  std::ostringstream out;
  {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // %n prints the target and %v the text, so this sink writes neither the time nor the level.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%n|%v"));
    sink->set_level(spdlog::level::debug);
    ReplacedSinks replaced({sink});
    LogCapture capture;
    testing::internal::CaptureStderr();
    log(LogLevel::Debug, "vorlix_api::auth", "jeton renouvelé");
    // Below the sink's Debug level, so the sink drops it while the capture still keeps it.
    log(LogLevel::Trace, "vorlix_api::auth", "below the sink's level");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.str(), "vorlix_api::auth|jeton renouvelé\n");
    EXPECT_EQ(capture.lines().size(), 2u);  // the capture still sees every level
  }
  // Put back, the standard-error line is the only output again.
  expect_default_stderr_line(stderr_of_one_warning());
  EXPECT_EQ(out.str(), "vorlix_api::auth|jeton renouvelé\n");
}

TEST(Log, DefaultStderrLineIsOneEscapedLine) {
  testing::internal::CaptureStderr();
  log(LogLevel::Warn, "vorlix_api::client\n", "corps: {\"error\":\"x\"}\n2026-12-14T10:00:00.000000Z  INFO "
                                              "vorlix_api::auth: FORGED LINE\x1b]0;pwned\x07\x1b[31m\xff");
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the final newline may remain; every embedded one must be escaped.
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(
      "  WARN vorlix_api::client\\n: corps: {\"error\":\"x\"}\\n2026-12-14T10:00:00.000000Z  INFO vorlix_api::auth: "
      "FORGED LINE\\x1b]0;pwned\\x07\\x1b[31m\\xff\n"))
      << err;
}

}  // namespace
}  // namespace vorlix
