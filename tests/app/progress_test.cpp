/*
 * Tests how sync progress reaches the sync-status event. report_progress publishes only "apply"
 * progress with a non-zero total, as a syncing status. A ProgressThrottle drops reports that come
 * too soon after the last publication, unless done has reached total. progress_callback gives each
 * pass a fresh throttle on the real clock.
 */
#include "app/sync_service/progress.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/sync_service/status_publishing.h"
#include "support/registered_app.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using testing::RegisteredApp;

sync::SyncProgress apply(std::uint64_t done, std::uint64_t total, std::optional<std::string> current = std::nullopt) {
  return sync::SyncProgress{std::move(current), "apply", done, total};
}

std::vector<std::string> published(RegisteredApp& f) { return f.app.payloads("sync-status"); }

std::string syncing(std::uint64_t done, std::uint64_t total, const char* current = nullptr) {
  std::optional<std::string> item;
  if (current != nullptr) item = current;
  return serialize_sync_status(
      SyncStatus{"syncing", std::nullopt, std::nullopt, SyncStatusProgress{done, total, item}, std::nullopt, false});
}

// Reports 40 and 80 ms after the first publication are dropped, and the one at 250 ms passes. One
// ms later, 500 of 500 and then 600 of 500 pass anyway.
TEST(ReportProgressTest, ThrottlesApplyReportsButAlwaysPublishesTheLast) {
  RegisteredApp f;
  ManualClock clock;
  ProgressThrottle throttle;
  auto report = [&](const sync::SyncProgress& p) { report_progress(f.app, throttle, clock, p); };

  report(apply(1, 500, "a.txt"));
  clock.advance(40ms);
  report(apply(2, 500));
  clock.advance(40ms);
  report(apply(3, 500));
  EXPECT_EQ(published(f), (std::vector<std::string>{syncing(1, 500, "a.txt")}));

  clock.advance(170ms);  // 250 ms after the first publication
  report(apply(4, 500));
  clock.advance(1ms);
  report(apply(500, 500));  // the total always passes
  report(apply(600, 500));
  EXPECT_EQ(published(f), (std::vector<std::string>{syncing(1, 500, "a.txt"), syncing(4, 500), syncing(500, 500),
                                                    syncing(600, 500)}));
}

// The phase must be exactly apply in lower case, and a total of zero is never published.
TEST(ReportProgressTest, OtherPhasesAndZeroTotalsNeverPublish) {
  RegisteredApp f;
  ManualClock clock;
  ProgressThrottle throttle;
  for (const char* phase : {"scan", "hash", "plan", "done", "Apply"})
    report_progress(f.app, throttle, clock, sync::SyncProgress{std::nullopt, phase, 5, 5});
  report_progress(f.app, throttle, clock, apply(0, 0));
  EXPECT_TRUE(published(f).empty());
}

// The second callback publishes its first report even though the first callback published moments
// before. The 260 ms of real time then lets its next report through.
TEST(ReportProgressTest, EachCallbackStartsWithoutPublicationAndUsesRealTime) {
  RegisteredApp f;
  auto first = progress_callback(f.app);
  first(apply(1, 10));
  first(apply(2, 10));
  auto second = progress_callback(f.app);  // the next space's pass
  second(apply(1, 7));
  std::this_thread::sleep_for(260ms);
  second(apply(2, 7));
  EXPECT_EQ(published(f), (std::vector<std::string>{syncing(1, 10), syncing(1, 7), syncing(2, 7)}));
}

}  // namespace
}  // namespace vorlix::app
