// The watcher thread and its handler: which folders are watched, when a new
// watcher replaces the old one, and which batches wake the loop.
#include "app/sync_service/watcher.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/accounts/spaces.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RegisteredApp;

// Polls without waiting. It returns true only if a signal was pending, and taking it uses it up,
// so a second call right after returns false unless another signal came in.
bool took_permit(Wake& wake) { return wake.wait_for(0ns); }

// Each case feeds one batch to on_watch_events and checks whether it posts a signal. A batch built
// from plain strings, an empty batch and an event without paths post nothing. Paths inside a
// .vorlix folder, at the root or deeper, also post nothing, while a single path outside is enough.
// The match is on the whole component and its case, so .vorlixe and .Vorlix count as ordinary
// folders.
TEST(OnWatchEventsTest, SignalsOnceForAPathOutsideEveryMetadataFolder) {
  RegisteredApp f;
  Wake& wake = f.state->watch_wake;
  // Builds a batch with one event per inner list, each list holding that event's paths.
  auto events = [](std::vector<std::vector<std::string>> paths) {
    std::vector<WatchEvent> out;
    for (auto& p : paths) out.push_back(WatchEvent{std::move(p)});
    return WatchBatch(std::move(out));
  };
  struct Case {
    WatchBatch batch;
    bool signal;
  };
  const Case cases[] = {
      {WatchBatch(std::vector<std::string>{"inotify: queue"}), false},
      {events({}), false},
      {events({{}}), false},
      {events({{"/s/.vorlix/tmp/x.part"}}), false},
      {events({{"/s/.vorlix/tmp/x.part"}, {"/s/a.txt"}}), true},
      {events({{"/s/.vorlix/tmp/x.part", "/s/b/c.txt"}}), true},
      {events({{"/s/sub/.vorlix/trash/y"}}), false},
      {events({{"/s/.vorlixe/y"}}), true},
      {events({{"/s/.Vorlix/y"}}), true},
      {events({{"/s/a"}, {"/s/b"}, {"/s/c"}}), true},
  };
  // All cases share one wake, so the second poll also makes sure no permit is left over that would
  // let the next case pass by mistake.
  for (const auto& c : cases) {
    on_watch_events(c.batch, wake);
    EXPECT_EQ(took_permit(wake), c.signal);
    EXPECT_FALSE(took_permit(wake));  // one signal at most
  }
}

// Spellings of one folder collapse to the one given first: "/a/b/" over "/a/b", and "/a//b/./c"
// over "/a/b/c". "/a/bc" stays apart from "/a/b". Order goes by component, so "/a-b" comes last
// because component "a" sorts before "a-b", even though '-' is below '/' as a byte.
TEST(FolderSetTest, OneFolderPerPathComparedByWholeComponents) {
  EXPECT_THAT(folder_set({"/a/bc", "/a/b/", "/a-b", "/a/b", "/a//b/./c", "/a/b/c"}),
              ElementsAre("/a/b/", "/a//b/./c", "/a/bc", "/a-b"));
}

// A watcher seam that refuses the folders it is told to and records what the
// thread did with it.
struct FakeWatchers {
  // Each destruction counts as a drop. Every folder asked for is recorded before a refused one is
  // turned down. The handler is kept so a test can push events through a watcher by hand.
  struct Watcher final : FolderWatcher {
    Watcher(FakeWatchers& owner, WatchHandler handler) : owner(owner), handler(std::move(handler)) {}
    ~Watcher() override {
      std::lock_guard lock(owner.mu);
      ++owner.dropped;
    }
    std::expected<void, std::string> watch(const std::string& folder) override {
      std::lock_guard lock(owner.mu);
      owner.watched.push_back(folder);
      if (owner.refused.count(folder)) return std::unexpected(std::string("No space left on device (os error 28)"));
      return {};
    }
    FakeWatchers& owner;
    WatchHandler handler;
  };

  // Counts every attempt, failed ones included. last is a raw pointer to the newest watcher and
  // stays usable only while the thread has not dropped it.
  WatcherFactory factory() {
    return [this](const WatcherSettings&, WatchHandler handler)
               -> std::expected<std::unique_ptr<FolderWatcher>, std::string> {
      std::lock_guard lock(mu);
      ++created;
      if (fail_creation) return std::unexpected(std::string("Too many open files (os error 24)"));
      auto w = std::make_unique<Watcher>(*this, std::move(handler));
      last = w.get();
      return w;
    };
  }
  // The watcher thread writes the counters while a test reads them, so reads during a running test
  // go through the lock.
  int count(const int& field) {
    std::lock_guard lock(mu);
    return field;
  }

  std::mutex mu;
  std::set<std::string> refused;
  bool fail_creation = false;
  int created = 0;
  int dropped = 0;
  Watcher* last = nullptr;
  std::vector<std::string> watched;
};

class WatcherThreadTest : public ::testing::Test {
 protected:
  // The thread sees the stored list only at its next check, hence the sleeps after each call.
  void spaces(std::vector<SyncContext> list) {
    ASSERT_TRUE(store_sync_contexts(*f.state->app_store, list).has_value());
  }
  // Creates the folder under the temporary directory and returns a context over it, enabled unless
  // told otherwise, with the name used for both of the first two fields.
  SyncContext space(const std::string& name, bool enabled = true) {
    fs::create_directories(folders / name);
    return SyncContext{name, name, enabled, folders / name};
  }
  // The watcher thread over the fake watchers, checking every 20 ms.
  std::jthread watching() {
    WatcherThreadOptions options{.period = 20ms, .settings = {}, .factory = fakes.factory()};
    return std::jthread([this, options](std::stop_token stop) { watcher_thread(f.app, stop, options); });
  }
  // The jthread's destructor requests a stop and joins when this returns, so afterwards the
  // counters are settled and can be read without the lock.
  void run_for(std::chrono::milliseconds d) {
    std::jthread thread = watching();
    std::this_thread::sleep_for(d);
  }
  std::vector<std::string> watcher_lines() {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
      if (line.target == "vorlix_drive_lib::watcher") out.push_back(line.text);
    return out;
  }

  RegisteredApp f;
  test::TempDir folders;
  FakeWatchers fakes;
  LogCapture capture;
};

// Folder a is refused and b accepted, while the disabled one is never asked for. The refusal is
// logged once and the summary counts only b. Over 150 ms, about seven 20 ms checks, no second
// watcher is made for the unchanged set.
TEST_F(WatcherThreadTest, AnUnwatchableFolderIsReportedOnceAndTheOthersAreWatched) {
  spaces({space("a"), space("b"), space("off", false)});
  fakes.refused.insert(folders / "a");
  run_for(150ms);
  EXPECT_EQ(fakes.created, 1);  // the same set is never tried again
  EXPECT_THAT(fakes.watched, ElementsAre((folders / "a").string(), (folders / "b").string()));
  EXPECT_THAT(watcher_lines(),
              ElementsAre("surveillance de " + (folders / "a").string() +
                              " impossible: No space left on device (os error 28); scan périodique toutes les cinq "
                              "minutes",
                          "surveillance active sur 1 dossier(s)"));
}

TEST_F(WatcherThreadTest, KeepsTheWatcherWhenEverySpaceIsDisabledOrNoneCanBeWatched) {
  spaces({space("a")});
  std::jthread thread = watching();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(fakes.count(fakes.created), 1);
  // Kept to show later that this watcher still delivers after a failed replacement.
  FakeWatchers::Watcher* first = fakes.last;
  EXPECT_TRUE(took_permit(f.state->watch_wake));  // the start of a watch

  spaces({space("a", false)});  // nothing to watch: no new watcher, no log
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fakes.count(fakes.created), 1);
  EXPECT_EQ(fakes.count(fakes.dropped), 0);

  {
    std::lock_guard lock(fakes.mu);
    fakes.refused.insert(folders / "b");  // a new set that cannot be watched at all
  }
  spaces({space("b")});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fakes.count(fakes.created), 2);
  EXPECT_EQ(fakes.count(fakes.dropped), 1);  // the new one; the first keeps delivering
  EXPECT_FALSE(took_permit(f.state->watch_wake));  // no watch began
  // An event pushed through the kept watcher still reaches the wake.
  first->handler(WatchBatch(std::vector<WatchEvent>{WatchEvent{{folders / "a/x"}}}));
  EXPECT_TRUE(f.state->watch_wake.wait_for(0ns));

  spaces({space("c")});
  std::this_thread::sleep_for(100ms);
  thread.request_stop();
  thread.join();
  // Three creations: the first, the one refused for b, and the one for c.
  EXPECT_EQ(fakes.count(fakes.created), 3);
  EXPECT_EQ(fakes.count(fakes.dropped), 3);  // the first was replaced, the third ended with the thread
  EXPECT_EQ(watcher_lines().back(), "surveillance active sur 1 dossier(s)");
}

// A trailing slash, a trailing "/.", a doubled leading slash and the plain path all name the
// watched folder. So none of them makes a new watcher, posts a signal or logs again.
TEST_F(WatcherThreadTest, TheSameFolderSpelledAnotherWayKeepsTheWatcher) {
  spaces({space("a")});
  std::jthread thread = watching();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(fakes.count(fakes.created), 1);
  EXPECT_TRUE(took_permit(f.state->watch_wake));
  const std::string a = (folders / "a").string();
  for (const std::string& spelling : {a + "/", a + "/.", "/" + a, a}) {
    SCOPED_TRACE(spelling);
    spaces({SyncContext{"a", "a", true, spelling}});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fakes.count(fakes.created), 1);
    EXPECT_FALSE(took_permit(f.state->watch_wake));
  }
  thread.request_stop();
  thread.join();
  EXPECT_THAT(watcher_lines(), ElementsAre("surveillance active sur 1 dossier(s)"));
}

// Creation fails once, is logged with the "watcher: " prefix, and is not tried again for the same
// set over about five checks.
TEST_F(WatcherThreadTest, AWatcherThatCannotBeCreatedIsLoggedOnce) {
  spaces({space("a")});
  fakes.fail_creation = true;
  run_for(100ms);
  EXPECT_EQ(fakes.created, 1);
  EXPECT_THAT(watcher_lines(), ElementsAre("watcher: Too many open files (os error 24)"));
}

// Runs the thread with its default options, so the real watcher is used. The log is polled every
// 50 ms for up to 12 s until the summary line shows the new space is watched.
TEST(WatcherThreadRealTimeTest, FindsANewSpaceFolderAtTheTenSecondCheckAndSignalsItsChanges) {
  RegisteredApp f;
  test::TempDir folders;
  LogCapture capture;
  std::jthread thread([&](std::stop_token stop) { watcher_thread(f.app, stop); });
  std::this_thread::sleep_for(500ms);  // the first check found nothing
  fs::create_directories(folders / "perso/sub");
  ASSERT_TRUE(store_sync_contexts(*f.state->app_store, {SyncContext{std::nullopt, "Perso", true, folders / "perso"}})
                  .has_value());
  auto watching = [&] { return capture.joined().find("surveillance active sur 1 dossier(s)") != std::string::npos; };
  auto deadline = std::chrono::steady_clock::now() + 12s;
  while (!watching() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(watching());
  // One signal as the watch begins, for whatever changed before it; then none until a change.
  EXPECT_TRUE(f.state->watch_wake.wait_for(0ns));
  EXPECT_FALSE(f.state->watch_wake.wait_for(0ns));

  // The file sits in a subfolder, so the watch reaches below the space's top folder.
  std::ofstream(folders / "perso/sub/new.txt") << "x";
  EXPECT_TRUE(f.state->watch_wake.wait_for(4s));
  // Writes under .vorlix/tmp are filtered out as in on_watch_events, so no signal comes within 3
  // s.
  fs::create_directories(folders / "perso/.vorlix/tmp");
  std::ofstream(folders / "perso/.vorlix/tmp/a.part") << "x";
  EXPECT_FALSE(f.state->watch_wake.wait_for(3s));
}

}  // namespace
}  // namespace vorlix::app
