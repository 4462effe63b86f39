// The loop with shrunk timing (same ratios as 30 s / 300 s) and a manual
// monotonic clock; cycles are observed through the loop's debug line.
#include "app/sync_loop.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/spaces.h"
#include "app/status_publishing.h"
#include "support/registered_app.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/http.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::RegisteredApp;

struct Cycle {
  bool woken;
  bool full_scan;
  Steady::time_point seen;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  ~SyncLoopTest() override { stop(); }

  void start(Delay normal) {
    options_.timing = LoopTiming{normal, normal * 10, normal * 10};
    options_.clock = &clock_;
    thread_ = std::jthread([this](std::stop_token stop) { sync_loop(f_.app, stop, options_); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  // Waits until `n` cycles have begun; their flags in order, with the time
  // each was first seen (polled every millisecond).
  std::vector<Cycle> cycles(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
      std::size_t index = 0;
      for (const auto& line : capture_.lines()) {
        if (!line.text.starts_with("cycle (")) continue;
        if (index == seen_.size())
          seen_.push_back({line.text.find("réveil: true") != std::string::npos,
                           line.text.find("scan complet: true") != std::string::npos, Steady::now()});
        ++index;
      }
      if (seen_.size() >= n) return seen_;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "only " << seen_.size() << " cycles";
    return seen_;
  }

  // A signed-in client (its server is never reached in these tests).
  void sign_in() {
    auto http = api::build_http_client();
    auto auth = std::make_shared<api::AuthSession>(api::OidcConfig{}, http);
    f_.state->session.replace(api::ApiClient(http, "http://127.0.0.1:9", auth));
  }
  // One enabled space whose store cannot open (no account bound): its
  // accepted space fails every iteration, so the loop backs off.
  void failing_space() {
    f_.set_config("onboarding_done", "1");
    ASSERT_TRUE(store_sync_contexts(*f_.state->app_store, {SyncContext{std::nullopt, "Perso", true, space_.path()}})
                    .has_value());
  }

  RegisteredApp f_;
  store::testing::TempDir space_;
  ManualClock clock_;
  SyncLoopOptions options_;
  LogCapture capture_;
  std::jthread thread_;
  std::vector<Cycle> seen_;
};

TEST_F(SyncLoopTest, PausedPublishesPausedEveryCycleAndClearsTheCancelFlag) {
  f_.set_config("paused", "1");
  f_.state->cancel_flag->store(true);
  start(20ms);
  ASSERT_TRUE(f_.app.wait_until([](auto& app) { return app.payloads("sync-status").size() >= 3; }));
  stop();
  for (const auto& state : f_.states()) EXPECT_EQ(state, "paused");
  EXPECT_FALSE(f_.state->cancel_flag->load());
}

TEST_F(SyncLoopTest, PausedCountsOnlyForExactlyOne) {
  f_.set_config("paused", " 1");
  start(20ms);
  cycles(3);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>{"signed_out"}));  // published once, then kept
}

TEST_F(SyncLoopTest, SignedInWithNothingToSyncReplacesAStaleSyncing) {
  sign_in();
  publish_sync_status(f_.app, "syncing", std::nullopt, std::nullopt, std::nullopt, false);
  start(20ms);
  cycles(3);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>{"syncing", "idle"}));
}

TEST_F(SyncLoopTest, RestoreErrorsDoubleTheDelayUpToTheLongest) {
  f_.set_config("keychain_account", "");  // present, even empty
  f_.set_config("server_url", "http://127.0.0.1:9");
  f_.keychain->unavailable = "bus fermé";
  start(40ms);
  ASSERT_TRUE(f_.app.wait_until([](auto& app) { return app.payloads("sync-status").size() >= 6; }, 20s));
  stop();
  std::vector<Steady::time_point> at;
  for (const auto& e : f_.app.events())
    if (e.name == "sync-status") at.push_back(e.at);
  const std::chrono::milliseconds expected[] = {80ms, 160ms, 320ms, 400ms, 400ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    EXPECT_GE(gap, expected[i] * 9 / 10) << i;
    EXPECT_LT(gap, expected[i] * 3 / 2 + 60ms) << i;
  }
  for (const auto& state : f_.states()) EXPECT_EQ(state, "error");
}

TEST_F(SyncLoopTest, WatchWakeDuringBackoffWaitsForTheTimerThenEndsTheNextNormalWait) {
  sign_in();
  failing_space();
  start(100ms);
  auto first = cycles(1);
  EXPECT_TRUE(first[0].full_scan);  // the first cycle always scans
  EXPECT_FALSE(first[0].woken);
  ASSERT_TRUE(f_.app.wait_until([](auto& app) { return app.payloads("sync-status").size() >= 2; }));
  f_.state->watch_wake.notify_one();  // during the 200 ms back-off

  auto second = cycles(2);
  EXPECT_FALSE(second[1].woken);
  EXPECT_FALSE(second[1].full_scan);
  EXPECT_GE(second[1].seen - second[0].seen, 180ms);
  f_.set_config("onboarding_done", "0");  // the third cycle closes the gate: back to 100 ms

  auto all = cycles(4);
  EXPECT_FALSE(all[2].woken);
  EXPECT_TRUE(all[3].woken);  // the pending signal ends the first normal wait at once
  EXPECT_TRUE(all[3].full_scan);
  EXPECT_LT(all[3].seen - all[2].seen, 80ms);
}

TEST_F(SyncLoopTest, WakeEndsABackoffWaitWithAFullScan) {
  sign_in();
  failing_space();
  start(200ms);
  cycles(2);  // now backing off for 800 ms
  auto before = Steady::now();
  std::this_thread::sleep_for(20ms);
  f_.state->wake.notify_one();
  auto all = cycles(3);
  EXPECT_TRUE(all[2].woken);
  EXPECT_TRUE(all[2].full_scan);
  EXPECT_LT(all[2].seen - before, 300ms);
}

TEST_F(SyncLoopTest, TimerCyclesScanInFullOnlyOnceTheIntervalHasPassed) {
  start(10ms);  // full-scan interval 100 ms of the manual clock
  cycles(3);
  clock_.advance(99ms);
  std::size_t before_interval = cycles(4).size();
  clock_.advance(1ms);
  auto all = cycles(before_interval + 4);
  std::vector<bool> full;
  for (const auto& c : all) full.push_back(c.full_scan);
  // One cycle after the clock reached 100 ms scans in full, the later timer-only ones do not.
  EXPECT_EQ(std::count(full.begin(), full.end(), true), 2) << ::testing::PrintToString(full);
  EXPECT_TRUE(full[0]);
  EXPECT_EQ(std::find(full.begin() + 1, full.end(), true) - full.begin() >= 3, true)
      << ::testing::PrintToString(full);
}

}  // namespace
}  // namespace vorlix::app

namespace vorlix::app {
namespace {

TEST(ApplyOutcomeTest, ExpiryDropsTheSessionThenAnnouncesPublishesAndNotifiesEvenWhenNotificationsFail) {
  testing::RegisteredApp f;
  auto http = api::build_http_client();
  f.state->session.replace(
      api::ApiClient(http, "http://127.0.0.1:9", std::make_shared<api::AuthSession>(api::OidcConfig{}, http)));
  f.app.fail_notifications("org.freedesktop.DBus.Error.ServiceUnknown");
  NotificationMemory memory;
  IterationResult expired;
  expired.session_expired = true;
  Outcome outcome = decide_outcome(expired, false, 30s, LoopTiming{}, memory);
  apply_outcome(f.app, *f.state, outcome, system_clock());

  EXPECT_FALSE(f.state->session.current().has_value());
  auto events = f.app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "app://status-changed");
  EXPECT_EQ(events[1].name, "sync-status");
  EXPECT_EQ(f.app.notifications().size(), 1u);
  EXPECT_TRUE(memory.session_expiry_notified);  // as if it had been shown
  EXPECT_FALSE(f.config("last_successful_sync").has_value());
}

TEST(ApplyOutcomeTest, SuccessWritesTheTimeBeforePublishing) {
  testing::RegisteredApp f;
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1714557600) + 250ms));
  NotificationMemory memory;
  apply_outcome(f.app, *f.state, decide_outcome(IterationResult{}, false, 60s, LoopTiming{}, memory), clock);
  EXPECT_EQ(f.config("last_successful_sync"), "2024-05-01T10:00:00.250+00:00");
  ASSERT_TRUE(f.last_status().has_value());
  EXPECT_EQ(f.last_status()->state, "idle");
  EXPECT_EQ(f.last_status()->last_sync, "2024-05-01T10:00:00.250+00:00");
}

}  // namespace
}  // namespace vorlix::app
