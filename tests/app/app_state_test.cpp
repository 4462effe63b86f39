/*
 * Tests the wake handles and a freshly built AppState. Handles made on one shared WakeHub each
 * keep at most one permit, and wait_any reports which handle in its list had a permit, taking only
 * that one. The AppState cases build the state over the fixture's temporary data directory and
 * check its starting values. They also check the sync lock's handover from a cancelled cycle to
 * the waiting command, and that a throwing writer leaves last_status unreadable.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/coordination/wake.h"
#include "app_fixture.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;

TEST(Wake, APermitGivenWhileNobodyWaitsIsKeptOnceAndOnlyOnce) {
  Wake wake(std::make_shared<WakeHub>());
  wake.notify_one();
  wake.notify_one();
  // A zero timeout still succeeds when a permit is already stored.
  EXPECT_TRUE(wake.wait_for(0ns));
  EXPECT_FALSE(wake.wait_for(5ms)) << "two signals store one permit";
}

TEST(Wake, WaitAnyTakesOnePermitAndLeavesTheOtherForTheNextWait) {
  auto hub = std::make_shared<WakeHub>();
  Wake wake(hub), watch(hub);
  watch.notify_one();
  wake.notify_one();
  // Although watch was signalled first, index 0 comes back first, so the result follows list
  // position and not the order of signalling.
  EXPECT_EQ(wait_any({&wake, &watch}, 1s), 0u);
  EXPECT_EQ(wait_any({&wake, &watch}, 1s), 1u);
  EXPECT_EQ(wait_any({&wake, &watch}, 5ms), std::nullopt);
  // A handle left out of the wait keeps its permit.
  watch.notify_one();
  EXPECT_EQ(wait_any({&wake}, 5ms), std::nullopt);
  EXPECT_TRUE(watch.wait_for(0ns));
}

TEST(Wake, ASignalFromAnotherThreadEndsAWaitOnEitherHandle) {
  auto hub = std::make_shared<WakeHub>();
  Wake wake(hub), watch(hub);
  // Runs once per handle, so a signal on either handle must end a wait on both.
  for (Wake* signalled : {&wake, &watch}) {
    // The jthread joins at the end of each round, so no signaller from the first round is left
    // running in the second.
    std::jthread signaller([signalled] {
      std::this_thread::sleep_for(20ms);
      signalled->notify_one();
    });
    const auto started = std::chrono::steady_clock::now();
    // The limit is far beyond the run, so only the thread's signal can end this wait; the 10 s
    // check then shows it ended soon after the 20 ms sleep.
    const auto woken = wait_any({&wake, &watch}, std::chrono::hours(24 * 365 * 200));  // without limit
    EXPECT_EQ(woken, signalled == &wake ? 0u : 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

class AppStateTest : public testing::AppFixture {};

TEST_F(AppStateTest, StartsIdleSignedOutAndWaitingForTheResume) {
  AppState& s = state();
  EXPECT_EQ(s.data_dir, data_dir());
  EXPECT_FALSE(s.cancel_flag->load());
  EXPECT_TRUE(s.resume_pending.load());
  EXPECT_FALSE(s.session.current());
  EXPECT_TRUE(s.stores.map.empty());
  EXPECT_EQ(s.last_status.read([](const auto& v) { return v; }).value(), std::nullopt);
  // try_lock succeeding shows that nothing holds the sync lock at start; it is released at once so
  // the wait checks below run unhindered.
  EXPECT_TRUE(s.sync_lock.try_lock());
  s.sync_lock.unlock();
  EXPECT_EQ(wait_any({&s.wake, &s.watch_wake}, 0ns), std::nullopt) << "no permit at start";
  s.watch_wake.notify_one();
  EXPECT_EQ(wait_any({&s.wake, &s.watch_wake}, 1s), 1u) << "both handles share one hub";
}

// A command that raised the cancel flag goes before the loop, even when the
// loop asks again the moment its stopped cycle ends; the flag stays raised
// until the command is done, and the loop's next cycle clears it.
TEST_F(AppStateTest, ACommandThatStopsACycleGetsTheSyncLockBeforeTheNextCycle) {
  AppState& s = state();
  // The loop's cycle holds the lock first, so the command thread raises the cancel flag and then
  // blocks in cancel_and_lock until the cycle lets go.
  auto cycle = s.sync_lock.lock_for_cycle();
  std::atomic<bool> command_done{false};
  std::thread command([&] {
    auto held = s.sync_lock.cancel_and_lock();
    EXPECT_TRUE(held.interrupted_cycle);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s.cancel_flag->load());
    command_done = true;
  });
  while (!s.cancel_flag->load()) std::this_thread::sleep_for(1ms);
  cycle.unlock();
  // Asked for the moment the cycle ends, yet command_done is already true here, so the command got
  // the lock first; the cleared flag shows the new cycle reset it.
  auto next = s.sync_lock.lock_for_cycle();
  EXPECT_TRUE(command_done.load());
  EXPECT_FALSE(s.cancel_flag->load());
  next.unlock();
  command.join();
  // With no cycle holding the lock, cancel_and_lock reports no interrupted cycle.
  EXPECT_FALSE(s.sync_lock.cancel_and_lock().interrupted_cycle);
}

TEST_F(AppStateTest, AFailedHolderLeavesTheLastStatusBroken) {
  AppState& s = state();
  // A stored value goes in first, so the failing read below comes from the throw and not from an
  // empty status.
  ASSERT_TRUE(s.last_status.write([](auto& v) {
    v.emplace();
    v->state = "idle";
  }));
  // The throwing writer makes write return false, and the following read returns the poisoned-lock
  // text instead of the stored "idle".
  EXPECT_FALSE(s.last_status.write([](auto&) { throw std::runtime_error("boom"); }));
  const auto read = s.last_status.read([](const auto& v) { return v; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), sync::kPoisonedLockText);
}

}  // namespace
}  // namespace vorlix::app
