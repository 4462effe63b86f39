// Stories of background synchronisation with the real timing: the sync loop
// and the watcher thread run as the program runs them, against the local
// drive service, and nothing calls a pass explicitly.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/sync_service/sync_loop.h"
#include "app/sync_service/watcher.h"
#include "support/drive_fixture.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::DriveFixture;

// For each test, runs the watcher and the sync loop on their own threads, wakes the loop once, and
// waits up to 20 s for the first idle status before the test body starts.
class BackgroundSyncStory : public ::testing::Test {
 protected:
  BackgroundSyncStory() {
    fs::create_directories(root);
    f.set_spaces({SyncContext{std::nullopt, "Personnel", true, root}});
    watcher = std::jthread([this](std::stop_token stop) { watcher_thread(f.app, stop); });
    sync = std::jthread([this](std::stop_token stop) { sync_thread_main(f.app, stop); });
    f.state->wake.notify_one();  // as the session restore at start does
    EXPECT_TRUE(wait_for_state("idle", 0, 20s));
  }
  // The sync thread is stopped and joined before the watcher. Both are joined before the fixture
  // `f` that they use is destroyed.
  ~BackgroundSyncStory() override {
    sync.request_stop();
    sync.join();
    watcher.request_stop();
    watcher.join();
  }

  // Waits for `state` among the publications after the first `seen` ones.
  bool wait_for_state(const std::string& state, std::size_t seen, std::chrono::seconds timeout) {
    // Scans from index `seen` on every check, so an idle status published before the step being
    // awaited does not count.
    return f.app.wait_until(
        [&](auto&) {
          auto states = f.states();
          for (std::size_t i = seen; i < states.size(); ++i)
            if (states[i] == state) return true;
          return false;
        },
        timeout);
  }
  // Polls every 100 ms and checks once more at the deadline, so a condition met during the last
  // sleep is still seen.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::seconds timeout) {
    auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  DriveFixture f;
  // Initialised from `f`, which is declared before it and so is built first.
  const std::string root = f.root("perso");
  std::jthread watcher;
  std::jthread sync;
};

TEST_F(BackgroundSyncStory, ALocalFileIsUploadedSecondsAfterItSettles) {
  std::this_thread::sleep_for(1s);  // the watcher's first check has the folder
  f.write(root + "/notes.txt", "écrit à la main");
  auto written = Steady::now();
  // The upload is awaited on the service rather than locally, and its delay is measured from the
  // moment the write finished.
  ASSERT_TRUE(eventually([&] { return f.service.find(DriveFixture::space(std::nullopt), "notes.txt").has_value(); },
                         20s));
  auto uploaded_after = Steady::now() - written;
  // The 2 s floor checks that the upload waits for the file to settle; the 8 s ceiling checks that
  // it comes soon after.
  EXPECT_GE(uploaded_after, 2s);
  EXPECT_LT(uploaded_after, 8s);
  auto item = f.service.find(DriveFixture::space(std::nullopt), "notes.txt");
  EXPECT_EQ(f.service.content(DriveFixture::space(std::nullopt), item->id), "écrit à la main");
}

// There is no wake and no local change: the file created on the service must arrive through the
// loop's own timer, within 35 s.
TEST_F(BackgroundSyncStory, AServiceChangeReachesTheFolderOnTheTimer) {
  auto created = Steady::now();
  ASSERT_TRUE(f.service.create_file(DriveFixture::space(std::nullopt), std::nullopt, "distant.txt", "d").has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(root + "/distant.txt"); }, 40s));
  EXPECT_LT(Steady::now() - created, 35s);
  EXPECT_EQ(DriveFixture::read(root + "/distant.txt"), "d");
}

// Moving the folder away must be reported as unavailable without deleting anything on the service.
// Moving it back and waking the loop resumes to idle, with the files intact on both sides.
TEST_F(BackgroundSyncStory, AFolderMovedAwayIsReportedAndResumesWhenBack) {
  std::this_thread::sleep_for(1s);  // the watcher's first check has the folder
  std::size_t seen = f.states().size();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) f.write(root + "/" + name, name);
  ASSERT_TRUE(eventually(
      [&] { return f.service.find(DriveFixture::space(std::nullopt), "c.txt").has_value(); }, 20s));
  ASSERT_TRUE(wait_for_state("idle", seen, 20s));

  const std::string away = f.root("ailleurs");
  fs::rename(root, away);
  f.state->wake.notify_one();
  const std::string unavailable =
      "Personnel : dossier inaccessible (Volume indisponible : le disque de ce dossier est absent ou débranché.)";
  ASSERT_TRUE(f.app.wait_until([&](auto&) { return f.last_status()->detail == unavailable; }, 20s));
  EXPECT_FALSE(fs::exists(root));
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_TRUE(f.service.find(DriveFixture::space(std::nullopt), name).has_value()) << name;

  seen = f.states().size();
  fs::rename(away, root);
  f.state->wake.notify_one();
  ASSERT_TRUE(wait_for_state("idle", seen, 20s));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(DriveFixture::read(root + "/" + name), name);
    EXPECT_TRUE(f.service.find(DriveFixture::space(std::nullopt), name).has_value()) << name;
  }
}

}  // namespace
}  // namespace vorlix::app
