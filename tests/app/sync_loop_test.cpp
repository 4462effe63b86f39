// The loop with the program's timing on a manual clock: its timer ends only
// when the test moves the clock to the deadline, so every cycle runs when the
// test says and the delays are read exactly. Cycles are observed through the
// loop's debug line.
#include "app/sync_service/sync_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/spaces.h"
#include "app/sync_service/status_publishing.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/http.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using testing::RegisteredApp;

// One wait of the loop as the timer saw it.
struct WaitRequest {
  Delay delay;
  bool watching;  // AppState.watch_wake could end it
  std::chrono::steady_clock::time_point deadline;
  bool ended = false;
};

// The loop's wait with its timer on a manual clock: it ends with a permit of
// the handles it was given, or once the clock has reached its deadline.
class ManualTimer {
 public:
  explicit ManualTimer(ManualClock& clock) : clock_(clock) {}

  WaitForWake waiter(const Wake& watch_wake) {
    return [this, watch = &watch_wake](std::initializer_list<Wake*> handles, Delay delay) {
      auto [index, deadline] = begin(delay, std::find(handles.begin(), handles.end(), watch) != handles.end());
      std::optional<std::size_t> taken;
      // Permits are looked at every millisecond of real time; the deadline only on the clock.
      while (!(taken = wait_any(handles, 1ms)) && clock_.steady_now() < deadline) {
      }
      update([&] { requests_[index].ended = true; });
      return taken;
    };
  }

  // The loop's n-th wait (from 1), once it has begun.
  WaitRequest request(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return requests_.size() >= n; })) << "no wait " << n;
    return requests_.size() >= n ? requests_[n - 1] : WaitRequest{};
  }
  // Moves the clock to the deadline of the loop's current wait, then waits
  // until the loop has run its cycle and begun the next wait, which it answers.
  WaitRequest tick() {
    std::size_t current = 0;
    {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return !requests_.empty() && !requests_.back().ended; }));
      current = requests_.size();
      clock_.advance(requests_.back().deadline - clock_.steady_now());
    }
    return request(current + 1);
  }

 private:
  // The new wait's index and deadline.
  std::pair<std::size_t, std::chrono::steady_clock::time_point> begin(Delay delay, bool watching) {
    std::pair<std::size_t, std::chrono::steady_clock::time_point> begun;
    update([&] {
      begun = {requests_.size(), clock_.steady_now() + delay};
      requests_.push_back({delay, watching, begun.second});
    });
    return begun;
  }
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    changed_.notify_all();
  }

  ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WaitRequest> requests_;
};

struct Cycle {
  bool woken;
  bool full_scan;
  bool operator==(const Cycle&) const = default;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  ~SyncLoopTest() override { stop(); }

  void start() {
    options_.clock = &clock_;
    options_.wait = timer_.waiter(f_.state->watch_wake);
    thread_ = std::jthread([this](std::stop_token stop) { sync_loop(f_.app, stop, options_); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // Runs `n` cycles on the timer.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) timer_.tick();
  }

  // The flags of the cycles begun so far, in order.
  std::vector<Cycle> cycles() {
    std::vector<Cycle> seen;
    for (const auto& line : capture_.lines())
      if (line.text.starts_with("cycle ("))
        seen.push_back({line.text.find("réveil: true") != std::string::npos,
                        line.text.find("scan complet: true") != std::string::npos});
    return seen;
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
  test::TempDir space_;
  ManualClock clock_;
  ManualTimer timer_{clock_};
  SyncLoopOptions options_;
  LogCapture capture_;
  std::jthread thread_;
};

TEST_F(SyncLoopTest, PausedPublishesPausedEveryCycleAndClearsTheCancelFlag) {
  f_.set_config("paused", "1");
  f_.state->cancel_flag->store(true);
  start();
  ticks(3);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>(3, "paused")));
  EXPECT_FALSE(f_.state->cancel_flag->load());
}

TEST_F(SyncLoopTest, PausedCountsOnlyForExactlyOne) {
  f_.set_config("paused", " 1");
  start();
  ticks(3);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>{"signed_out"}));  // published once, then kept
}

TEST_F(SyncLoopTest, SignedInWithNothingToSyncReplacesAStaleSyncing) {
  sign_in();
  publish_sync_status(f_.app, "syncing", std::nullopt, std::nullopt, std::nullopt, false);
  start();
  ticks(3);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>{"syncing", "idle"}));
}

TEST_F(SyncLoopTest, DisablingTheFailingSpaceReplacesItsError) {
  sign_in();
  failing_space();
  start();
  ticks(1);
  ASSERT_TRUE(store_sync_contexts(*f_.state->app_store, {SyncContext{std::nullopt, "Perso", false, space_.path()}})
                  .has_value());
  ticks(2);
  stop();
  EXPECT_EQ(f_.states(), (std::vector<std::string>{"syncing", "error", "idle"}));
}

TEST_F(SyncLoopTest, RestoreErrorsDoubleTheDelayUpToTheLongest) {
  f_.set_config("keychain_account", "");  // present, even empty
  f_.set_config("server_url", "http://127.0.0.1:9");
  f_.keychain->unavailable = "bus fermé";
  start();
  std::vector<Delay> delays{timer_.request(1).delay};
  for (int i = 0; i < 5; ++i) delays.push_back(timer_.tick().delay);
  stop();
  EXPECT_EQ(delays, (std::vector<Delay>{30s, 60s, 120s, 240s, 300s, 300s}));
  EXPECT_EQ(f_.states(), (std::vector<std::string>(5, "error")));
}

TEST_F(SyncLoopTest, WatchWakeDuringBackoffWaitsForTheTimerThenEndsTheNextNormalWait) {
  sign_in();
  failing_space();
  start();
  EXPECT_TRUE(timer_.request(1).watching);
  WaitRequest backoff = timer_.tick();
  EXPECT_EQ(cycles(), (std::vector<Cycle>{{false, true}}));  // the first cycle always scans
  EXPECT_EQ(backoff.delay, 60s);
  EXPECT_FALSE(backoff.watching);
  f_.state->watch_wake.notify_one();
  f_.set_config("onboarding_done", "0");  // the next cycle closes the gate: back to the normal delay

  WaitRequest normal = timer_.tick();
  EXPECT_EQ(normal.delay, 30s);
  EXPECT_TRUE(normal.watching);
  // The pending signal ends that wait with the clock standing still.
  timer_.request(4);
  EXPECT_EQ(cycles(), (std::vector<Cycle>{{false, true}, {false, false}, {true, true}}));
}

TEST_F(SyncLoopTest, WakeEndsABackoffWaitWithAFullScan) {
  sign_in();
  failing_space();
  start();
  EXPECT_EQ(timer_.tick().delay, 60s);
  f_.state->wake.notify_one();
  timer_.request(3);
  EXPECT_EQ(cycles(), (std::vector<Cycle>{{false, true}, {true, true}}));
}

TEST_F(SyncLoopTest, TimerCyclesScanInFullOnlyOnceTheIntervalHasPassed) {
  start();
  ticks(12);  // cycles every 30 s of the clock; the full-scan interval is 300 s
  std::vector<bool> full;
  for (const auto& c : cycles()) full.push_back(c.full_scan);
  std::vector<bool> expected(12, false);
  expected[0] = expected[10] = true;
  EXPECT_EQ(full, expected);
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
