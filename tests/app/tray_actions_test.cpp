/*
 * Tests the tray's actions on a registered app: opening the first enabled space's folder through
 * an injected opener, and quitting once the running sync pass has ended. OpenerCalls records what
 * the action asks to open, and set_spaces stores the space list that the action reads back. The
 * quit tests hold the state's sync_lock as a running iteration would. The last scenario runs in a
 * child process because the loop it starts stays blocked.
 */
#include "app/tray/tray_actions.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/spaces.h"
#include "app/sync_service/sync_loop.h"
#include "support/registered_app.h"
#include "vorlix/store/store.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using testing::RegisteredApp;

// Records every slug handed to the opener, in call order, and returns `answer` each time, which is
// success unless a test sets it. The lambda captures `this`, so the struct must outlive the
// opener.
struct OpenerCalls {
  std::vector<std::optional<std::string>> slugs;
  std::expected<void, std::string> answer{};
  ContextFolderOpener opener() {
    return [this](const std::optional<std::string>& slug) {
      slugs.push_back(slug);
      return answer;
    };
  }
};

// An ASSERT inside a void helper ends only this helper on failure; the calling test goes on.
void set_spaces(RegisteredApp& f, const std::vector<SyncContext>& spaces) {
  ASSERT_TRUE(store_sync_contexts(*f.state->app_store, spaces).has_value());
}

// Personnel is disabled in the first list, so "a" is the first enabled space. In the second list,
// the enabled personal space, whose slug is nullopt, comes first and wins.
TEST(OpenFirstSpaceFolderTest, OpensTheFirstEnabledSpaceInStoredOrder) {
  RegisteredApp f;
  set_spaces(f, {{std::nullopt, "Personnel", false, "/p"}, {"a", "Équipe A", true, "/a"}, {"b", "B", true, "/b"}});
  OpenerCalls calls;
  open_first_space_folder(f.app, calls.opener());
  EXPECT_EQ(calls.slugs, (std::vector<std::optional<std::string>>{"a"}));

  set_spaces(f, {{std::nullopt, "Personnel", true, "/p"}, {"a", "A", true, "/a"}});
  calls.slugs.clear();
  open_first_space_folder(f.app, calls.opener());
  EXPECT_EQ(calls.slugs, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(OpenFirstSpaceFolderTest, NothingEnabledDoesNothingSilently) {
  RegisteredApp f;
  OpenerCalls calls;
  LogCapture capture;
  // No list has been stored yet; this must neither call the opener nor log anything.
  open_first_space_folder(f.app, calls.opener());  // no list at all
  set_spaces(f, {{std::nullopt, "Personnel", false, "/p"}, {"a", "A", false, "/a"}});
  open_first_space_folder(f.app, calls.opener());
  EXPECT_TRUE(calls.slugs.empty());
  EXPECT_EQ(capture.joined(), "");
}

TEST(OpenFirstSpaceFolderTest, AFailureIsOneWarning) {
  RegisteredApp f;
  set_spaces(f, {{"a", "A", true, "/a"}});
  OpenerCalls calls;
  calls.answer = std::unexpected("contexte inconnu");
  LogCapture capture;
  open_first_space_folder(f.app, calls.opener());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, LogLevel::Warn);
  EXPECT_EQ(capture.lines()[0].target, "vorlix_drive_lib::tray");
  EXPECT_EQ(capture.lines()[0].text, "ouverture du dossier: contexte inconnu");
}

// Holding sync_lock here makes quit_after_sync wait. Within 200 ms it has set the cancel flag but
// has not exited.
TEST(QuitAfterSyncTest, WaitsForTheRunningIterationThenExitsWithZero) {
  RegisteredApp f;
  std::unique_lock iteration(f.state->sync_lock);
  std::thread quit([&] { quit_after_sync(f.app); });
  ASSERT_FALSE(f.app.wait_until([](auto& app) { return app.exit_status().has_value(); }, 200ms));
  EXPECT_TRUE(f.state->cancel_flag->load());  // asks the running pass to stop
  iteration.unlock();
  quit.join();
  EXPECT_EQ(f.app.exit_status(), 0);
  EXPECT_TRUE(f.app.events().empty());  // quitting publishes nothing
  // The quit still holds the lock after returning, so try_lock fails.
  EXPECT_FALSE(f.state->sync_lock.try_lock());
}

TEST(QuitAfterSyncTest, AFailedCheckpointIsOneWarningAndStillExits) {
  RegisteredApp f;
  auto space = store::open_store(f.data / "sync-a.db");
  ASSERT_TRUE(space.has_value());
  f.state->stores.map.emplace("a", *space);
  (void)(*space)->with_connection([](store::Connection&) -> store::StoreResult<void> { throw 1; });  // poisoned
  LogCapture capture;
  quit_after_sync(f.app);
  EXPECT_EQ(f.app.exit_status(), 0);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, LogLevel::Warn);
  EXPECT_EQ(capture.lines()[0].target, "vorlix_drive_lib::tray");
  EXPECT_EQ(capture.lines()[0].text, "checkpoint avant fermeture: db verrouillée");
}

// The exit request is carried out later by the main loop: until the process
// ends, the lock stays held, so a loop woken meanwhile starts no pass. The
// loop then stays blocked, so the scenario runs in a child process; its exit
// status names the step that failed.
[[noreturn]] void quit_then_wake() {
  RegisteredApp f;
  f.set_config("paused", "1");  // every cycle publishes "paused"
  SyncLoopOptions options;
  // With hour-long timings, the loop cycles only on a wake, never on its timer, within the test's
  // time.
  options.timing = LoopTiming{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  // The default stop token is never signalled, so the detached loop runs until _Exit ends the
  // process.
  std::thread([&f, options] { sync_loop(f.app, std::stop_token{}, options); }).detach();
  auto published = [&f](std::size_t n, std::chrono::milliseconds within) {
    return f.app.wait_until([n](auto& app) { return app.payloads("sync-status").size() >= n; }, within);
  };
  f.state->wake.notify_one();
  if (!published(1, 5s)) std::_Exit(2);  // the loop answers a wake
  const std::size_t before = f.app.payloads("sync-status").size();

  quit_after_sync(f.app);
  if (f.app.exit_status() != 0) std::_Exit(3);
  f.state->wake.notify_one();
  // Exit code 4 means a pass published within 500 ms of the exit request.
  if (published(before + 1, 500ms)) std::_Exit(4);
  std::cerr << "no pass after quitting";
  std::_Exit(0);
}

TEST(QuitAfterSyncDeathTest, NoPassStartsBetweenTheExitRequestAndTheEnd) {
  // The threadsafe style re-runs the test binary for the child process, which suits a scenario
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_then_wake(), ::testing::ExitedWithCode(0), "no pass after quitting");
}

}  // namespace
}  // namespace vorlix::app
