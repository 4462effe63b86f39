// The update status, the update check and the installation against a loopback
// update server, a real state.db and a recording application handle.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/updates/update_check.h"
#include "app/updates/update_install.h"
#include "app/updates/update_status.h"
#include "app/updater/registry.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "updater_support.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

using testing::read_file;
using testing::SigningKey;
using test::TempDir;
using testing::UpdateServer;
using testing::write_file;

// Exits 3 when run. Each failure test compares the target with this text to show that a refused
// update left the installed program untouched.
constexpr const char* kOldProgram = "#!/bin/sh\nexit 3\n";
// A fresh process reports the running version as installed, phase "unchecked", and null version
// and detail.
constexpr const char* kInitialJson =
    R"({"installed_version":"0.1.0-beta.5","phase":"unchecked","version":null,"detail":null})";

// Runs `body` in a fresh copy of this test process (the update status is one
// per process) and expects it to exit 0; `body` reports failures on stderr.
template <typename F>
void in_fresh_process(F body) {
  // The threadsafe style re-runs the test binary for the child instead of forking, so the child
  // does not inherit a status that earlier tests changed in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr output; only the exit code decides.
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Members are built before SetUp, so the server's URL and the key exist when the first
// configuration is registered. Every test starts with the old program installed under bin and the
// updater pointed at the loopback manifest.
class UpdateOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(install / "bin");
    write_file(target(), kOldProgram);
    // Mode 0755 is what the installation test expects the replaced program to keep.
    std::filesystem::permissions(target(), std::filesystem::perms(0755));
    use_endpoint(server.url("/latest.json"));
  }

  std::string target() const { return install / "bin/vorlix-fichiers"; }

  // Registers a whole configuration each time. Tests call it again to swap the endpoint, read
  // time-out or deadlines, and later operations use the last registration.
  void use_endpoint(const std::string& endpoint, std::chrono::seconds read_timeout = std::chrono::seconds(60),
                    UpdateDeadlines deadlines = {}) {
    UpdaterConfig config;
    config.endpoint = endpoint;
    config.public_key = key.public_key();
    // The running version matches installed_version in every expected status.
    config.running_version = std::string(kAppVersion);
    config.target = target();
    config.read_timeout = read_timeout;
    config.deadlines = deadlines;
    register_updater(std::move(config));
  }

  // Offers `version` with `package` (signed for `signed_version`, the same by default).
  void offer(const std::string& version, const std::string& package = "#!/bin/sh\nexit 7\n",
             const std::optional<std::string>& notes = std::nullopt, const std::string& path = "/package",
             std::optional<std::string> signed_version = std::nullopt) {
    server.set_package(package);
    // The signature binds the package bytes to a version. Passing a different signed_version
    // yields a manifest whose signature names another version than it announces.
    server.set_manifest(server.manifest_for(version, key.sign(package, signed_version.value_or(version)), path, notes));
  }

  // The payloads of every "update-status" event so far, then forgets them.
  std::vector<std::string> take_statuses() {
    std::vector<std::string> out;
    // Filters by event name, so other events the handle records are skipped.
    for (const auto& e : fx.app.events()) {
      if (e.name == kUpdateStatusEvent) out.push_back(e.payload);
    }
    // Clearing drops every recorded event, so the next call sees only what was emitted after this
    // one.
    fx.app.clear();
    return out;
  }

  static std::string status(std::string_view phase, std::optional<std::string> version = std::nullopt,
                            std::optional<std::string> detail = std::nullopt) {
    // Serializes with the same function as the code under test, so expectations compare the exact
    // JSON text, installed version included.
    return serialize_update_status({std::string(kAppVersion), std::string(phase), std::move(version), std::move(detail)});
  }

  testing::RegisteredApp fx;
  SigningKey key;
  UpdateServer server;
  TempDir install;
};

// ---- Status -------------------------------------------------------------------

TEST(UpdateStatusTest, StartsUncheckedInEveryProcess) {
  in_fresh_process([] {
    auto json = get_update_status();
    // The child's assertions cannot reach the parent, so a mismatch is printed to stderr before
    // returning false.
    if (!json || *json != kInitialJson) std::fprintf(stderr, "%s\n", json ? json->c_str() : json.error().c_str());
    return json && *json == kInitialJson;
  });
}

TEST_F(UpdateOperationsTest, EverySetEmitsTheWholeStatus) {
  set_update_status(fx.app, "available", "0.2.0", "Notes « é »\n");
  set_update_status(fx.app, "checking", std::nullopt, std::nullopt);
  // Setting the same phase twice still emits twice; nothing is deduplicated.
  set_update_status(fx.app, "checking", std::nullopt, std::nullopt);
  set_update_status(fx.app, "restart_ready", "0.2.0", std::string(kRestartReadyDetail));
  // The first payload is spelled out: the detail's newline is escaped as \n, while the guillemets
  // and é stay as UTF-8 text.
  EXPECT_EQ(take_statuses(),
            (std::vector<std::string>{
                R"({"installed_version":"0.1.0-beta.5","phase":"available","version":"0.2.0","detail":"Notes « é »\n"})",
                status("checking"), status("checking"), status("restart_ready", "0.2.0", std::string(kRestartReadyDetail))}));
  // A read returns the last status set.
  EXPECT_EQ(get_update_status(), status("restart_ready", "0.2.0", std::string(kRestartReadyDetail)));
}

// A handle whose emission throws, as a failing task would inside the lock.
class ThrowingHandle final : public AppHandle {
 public:
  AppState* registered_state() const override { return nullptr; }
  void emit(std::string_view, std::string_view) override {
    // Counts calls before throwing, so the test can tell that the second set never reached emit.
    ++emitted;
    throw std::runtime_error("emit failed");
  }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
  void refresh_tray(const TrayStatusLine&, bool) override {}
  void run_on_main_thread(std::move_only_function<void()> task) override { task(); }
  void exit(int) override {}
  int emitted = 0;
};

TEST(UpdateStatusTest, BrokenLockDropsChangesAndFailsReads) {
  in_fresh_process([] {
    ThrowingHandle app;
    // The child reaches its return only if set_update_status keeps the exception from escaping.
    set_update_status(app, "checking", std::nullopt, std::nullopt);  // throws inside: the lock breaks
    // With the lock broken, this set never reaches emit, so emitted stays 1.
    set_update_status(app, "current", std::nullopt, std::nullopt);
    auto json = get_update_status();
    // Reads report the broken lock as an error instead of a status.
    return app.emitted == 1 && !json && json.error() == "poisoned lock: another task failed inside";
  });
}

// ---- Check --------------------------------------------------------------------

TEST_F(UpdateOperationsTest, CheckPublishesCurrentOrAvailable) {
  // 0.1.0-beta.4 ranks below the running 0.1.0-beta.5, so the check ends "current". Every check
  // first emits "checking".
  offer("0.1.0-beta.4");
  ASSERT_TRUE(check_update(fx.app));
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("current")}));

  // The manifest's notes become the status detail. Below, 0.2.1 is offered without notes and gives
  // a null detail.
  offer("0.2.0", "pkg", "Corrections diverses");
  ASSERT_TRUE(check_update(fx.app));
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("available", "0.2.0", "Corrections diverses")}));

  offer("0.2.1");
  ASSERT_TRUE(check_update(fx.app));
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("available", "0.2.1")}));
}

TEST_F(UpdateOperationsTest, FailedCheckLogsTheTechnicalText) {
  // A 503 reply fails the check whatever its body.
  server.set_manifest("{}", 503);
  LogCapture logs;
  auto checked = check_update(fx.app);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "réponse inattendue du serveur de mises à jour (503)");
  // The status carries only the generic detail. The returned error and the WARN log line carry the
  // status code.
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("error", std::nullopt, std::string(kCheckFailedDetail))}));
  EXPECT_NE(logs.joined().find("WARN vorlix_drive_lib::updater: vérification de mise à jour: réponse inattendue du serveur "
                               "de mises à jour (503)"),
            std::string::npos)
      << logs.joined();
}

// A silent server fails the check after the read time-out and gives the guard
// back, so the next check runs.
TEST_F(UpdateOperationsTest, SilentServerEndsInErrorAndTheNextCheckRuns) {
  // Accepts connections but never answers, so the 1 s read time-out ends the request.
  testing::SilentListener silent;
  use_endpoint(silent.url("/latest.json"), std::chrono::seconds(1));
  auto stalled = check_update(fx.app);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("erreur réseau: ")) << stalled.error();
  EXPECT_EQ(take_statuses().back(), status("error", std::nullopt, std::string(kCheckFailedDetail)));

  // Back on the real server with the installed version on offer. A "current" result shows the
  // failed check released the guard.
  use_endpoint(server.url("/latest.json"));
  offer("0.1.0-beta.5");
  EXPECT_TRUE(check_update(fx.app));
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("current")}));
}

// A server that trickles its reply (10 bytes a second, about 30 s here) holds
// no update operation past its deadline: the request times out, the status
// turns "error" and the guard is free for the next check.
TEST_F(UpdateOperationsTest, TricklingServerEndsAtTheDeadlineAndTheNextCheckRuns) {
  // With a 1 MiB/s floor, the 300-byte package adds next to nothing to the 1 s base. That is far
  // short of the roughly 30 s the trickle needs.
  const UpdateDeadlines quick{.manifest = std::chrono::seconds(1),
                              .package_base = std::chrono::seconds(1),
                              .package_min_rate = 1 << 20};
  const std::string package(300, 'p');
  // Restores the default time-out and deadlines, offers 0.2.0 again and expects a normal check,
  // proving the guard was given back.
  auto next_check_runs = [&] {
    use_endpoint(server.url("/latest.json"));
    offer("0.2.0");
    EXPECT_TRUE(check_update(fx.app));
    EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("available", "0.2.0")}));
  };

  offer("0.2.0", package);
  // The 60 s read time-out is far above the 1 s deadline, so a failure within seconds comes from
  // the deadline.
  use_endpoint(server.url("/trickle.json"), std::chrono::seconds(60), quick);
  auto checked = check_update(fx.app);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().ends_with("operation timed out")) << checked.error();
  EXPECT_EQ(take_statuses().back(), status("error", std::nullopt, std::string(kCheckFailedDetail)));
  next_check_runs();

  // The manifest comes from the normal route and only the package comes from a trickling route, so
  // the package deadline must end the install.
  for (const std::string path : {"/trickle", "/trickle-chunked"}) {
    SCOPED_TRACE(path);
    offer("0.2.0", package, std::nullopt, path);
    use_endpoint(server.url("/latest.json"), std::chrono::seconds(60), quick);
    auto installed = install_update(fx.app, "0.2.0");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().ends_with("operation timed out")) << installed.error();
    EXPECT_EQ(take_statuses().back(), status("error", std::nullopt, std::string(kInstallFailedDetail)));
    // The timed-out download leaves the installed program as it was.
    EXPECT_EQ(read_file(target()), kOldProgram);
    next_check_runs();
  }
}

TEST_F(UpdateOperationsTest, ConcurrentChecksRunOneAtATime) {
  // The 400 ms manifest delay keeps the first check inside the guard while the other calls try.
  offer("0.1.0");
  server.set_manifest_delay(std::chrono::milliseconds(400));
  auto first = std::async(std::launch::async, [&] { return check_update(fx.app); });
  // The first event, "checking", shows that the first check already holds the guard.
  ASSERT_TRUE(fx.app.wait_until([](auto& app) { return !app.events().empty(); }));
  auto second = check_update(fx.app);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kUpdateBusyText);
  // Installation shares the same guard, so it is refused too.
  EXPECT_EQ(install_update(fx.app, "0.1.0").error(), kUpdateBusyText);
  EXPECT_TRUE(first.get());
  // Refused calls emit no status; only the first check's two appear.
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("available", "0.1.0")}));
  // A single manifest request: the refused calls never reach the server.
  EXPECT_EQ(server.manifest_times().size(), 1u);
}

TEST_F(UpdateOperationsTest, NotifiesOncePerVersionAlsoAfterARestart) {
  offer("0.2.0");
  ASSERT_TRUE(check_update(fx.app));
  ASSERT_TRUE(check_update(fx.app));
  // The second check finds the same version and shows nothing.
  ASSERT_EQ(fx.app.notifications().size(), 1u);
  EXPECT_EQ(fx.app.notifications()[0].title, "Mise à jour de Vórlix Fichiers disponible");
  EXPECT_EQ(fx.app.notifications()[0].body, "La version 0.2.0 est prête. Ouvrez les réglages pour l’installer.");
  // The notified version is kept in the config table of state.db, which is what survives the
  // restart below.
  EXPECT_EQ(fx.config("notified_update_version"), "0.2.0");

  // The program starts again on the same state.db.
  auto reopened = store::open_store((fx.data / "state.db").string());
  ASSERT_TRUE(reopened);
  // A new state on the reopened database stands for the restarted program, and its handle has
  // recorded nothing yet.
  AppState restarted(*reopened, fx.data.path(), fx.keychain);
  testing::RecordingAppHandle app(&restarted);
  ASSERT_TRUE(check_update(app));
  // The stored version suppresses the notification in the restarted program as well.
  EXPECT_TRUE(app.notifications().empty());

  // Another version, even an older one, and a failing notification: recorded all the same.
  offer("0.1.9");
  app.fail_notifications("pas de service de notification");
  ASSERT_TRUE(check_update(app));
  // The failing notification is still attempted and counted, the check succeeds, and 0.1.9 is
  // stored.
  EXPECT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(fx.config("notified_update_version"), "0.1.9");
}

TEST_F(UpdateOperationsTest, FailedRecordOfTheNotifiedVersionEndsInError) {
  // The trigger aborts any insert of this key with a known message, so recording the notified
  // version fails.
  store::testing::raw_exec((fx.data / "state.db").string(),
                           "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = 'notified_update_version' "
                           "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END;");
  offer("0.2.0");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto checked = check_update(fx.app);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("écriture refusée"), std::string::npos) << checked.error();
    EXPECT_EQ(fx.app.notifications().size(), 1u);  // nothing was recorded, so each check notifies
    // The status reaches "available" before the failed write turns it to "error".
    EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("checking"), status("available", "0.2.0"),
                                                         status("error", std::nullopt, std::string(kCheckFailedDetail))}));
  }
  // After two failed attempts the key is still absent.
  EXPECT_FALSE(fx.config("notified_update_version"));
}

// ---- Loop ---------------------------------------------------------------------

TEST_F(UpdateOperationsTest, LoopWaitsFirstThenCountsFromTheEndOfEachCheck) {
  offer("0.1.0-beta.5");
  // Each check lasts at least 300 ms, which lets the test tell whether the interval counts from a
  // check's start or its end.
  server.set_manifest_delay(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  std::jthread loop([&](std::stop_token stop) {
    // A 200 ms first wait, then 500 ms between checks.
    update_check_loop(fx.app, stop, {std::chrono::milliseconds(200), std::chrono::milliseconds(500)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // At 100 ms nothing has been requested: the loop waits before its first check.
  EXPECT_TRUE(server.manifest_times().empty());
  ASSERT_TRUE(fx.app.wait_until([&](auto&) { return server.manifest_times().size() >= 2; }));
  // The stop token ends the loop, so join returns.
  loop.request_stop();
  loop.join();
  const auto times = server.manifest_times();
  // The first request comes no earlier than the first wait.
  EXPECT_GE(times[0] - start, std::chrono::milliseconds(200));
  // The first check lasts at least the 300 ms reply; the wait starts after it.
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(800));
}

// ---- Installation -------------------------------------------------------------

TEST_F(UpdateOperationsTest, InstallReplacesTheProgramAfterTheSyncIteration) {
  const std::string program = "#!/bin/sh\n# 0.2.0\nexit 7\n";
  offer("0.2.0", program);
  fx.set_config("autostart_preference", "1");  // lands in the write-ahead log
  std::unique_lock sync(fx.state->sync_lock);   // a sync iteration is running
  auto installing = std::async(std::launch::async, [&] { return install_update(fx.app, "0.2.0"); });
  // Two events, "downloading" and "installing", mean the package was fetched and the install now
  // waits on the sync lock the test holds.
  ASSERT_TRUE(fx.app.wait_until([](auto& app) { return app.events().size() >= 2; }));
  // While it waits for the iteration, other update operations are refused.
  EXPECT_EQ(check_update(fx.app).error(), kUpdateBusyText);
  EXPECT_EQ(install_update(fx.app, "0.2.0").error(), kUpdateBusyText);
  // Gives the waiting install time to go ahead wrongly; the checks below show that it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The install raised the cancel flag to ask the running iteration to stop.
  EXPECT_TRUE(fx.state->cancel_flag->load());
  EXPECT_EQ(read_file(target()), kOldProgram);
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("downloading", "0.2.0"),
                                                       status("installing", "0.2.0", std::string(kInstallingDetail))}));
  // Releasing the lock lets the install replace the program and report restart_ready.
  sync.unlock();
  ASSERT_TRUE(installing.get());
  EXPECT_EQ(take_statuses(), (std::vector<std::string>{status("restart_ready", "0.2.0", std::string(kRestartReadyDetail))}));
  EXPECT_EQ(read_file(target()), program);
  // The replacement keeps the 0755 mode set in SetUp.
  EXPECT_EQ(store::testing::file_mode(target()), 0755u);
  EXPECT_TRUE(fx.state->cancel_flag->load());  // only the sync loop clears it

  // The checkpoint moved the write into the database file itself.
  const std::string copy = install / "state-copy.db";
  // copy_file takes only the main database file, not its write-ahead log. So the value appears in
  // the copy only if the install checkpointed the log into it.
  std::filesystem::copy_file((fx.data / "state.db").string(), copy);
  EXPECT_EQ(store::testing::query_text(*store::testing::open_ok(copy),
                                       "SELECT value FROM config WHERE key = 'autostart_preference'"),
            "1");
}

TEST_F(UpdateOperationsTest, InstallFailuresLeaveTheProgramAndSayWhy) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  // Every row asks for 0.2.0, and each prepare replaces the previous row's manifest. The rows
  // offer the installed version, a different version, a package signed for another version, and a
  // 404 reply.
  const Case cases[] = {
      {"no update any more", [&] { offer("0.1.0-beta.5"); }, std::string(kNoUpdateText)},
      {"another version", [&] { offer("0.2.1"); }, std::string(kVersionChangedText)},
      {"signed for an older version", [&] { offer("0.2.0", "old", std::nullopt, "/package", "0.1.0-beta.4"); },
       "la signature ne porte pas la version annoncée 0.2.0"},
      {"manifest unreachable", [&] { server.set_manifest("{}", 404); },
       "réponse inattendue du serveur de mises à jour (404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    LogCapture logs;
    auto installed = install_update(fx.app, "0.2.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    // Whatever the cause, the status gets the generic install-failed detail; the precise text goes
    // to the returned error and the WARN log.
    EXPECT_EQ(take_statuses().back(), status("error", std::nullopt, std::string(kInstallFailedDetail)));
    EXPECT_NE(logs.joined().find("WARN vorlix_drive_lib::updater: installation de mise à jour: " + c.error),
              std::string::npos);
    EXPECT_EQ(read_file(target()), kOldProgram);
    // One entry left in bin: no temporary file survives a refused install.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install / "bin"), {}), 1);
  }
}

// A slow but honest server gets the time its announced length needs: 5 MiB
// at 40 KiB/s takes longer than the fixed part of the allowance alone, and
// installs. The times are those of production divided by 40 (the package and
// the rates' ratio to the floor kept), so that the test takes seconds, not minutes.
TEST_F(UpdateOperationsTest, ASlowPackageInstallsWithinTheAllowanceItsLengthGrants) {
  constexpr int kScale = 40;
  const UpdateDeadlines production;
  const UpdateDeadlines scaled{.manifest = production.manifest / kScale,
                               .package_base = production.package_base / kScale,
                               .package_min_rate = production.package_min_rate * kScale};
  const std::string package(5 << 20, 'p');
  constexpr std::uint64_t kRate = 40 * 1024 * kScale;
  server.set_package_rate(kRate);
  // 5 MiB is 5,242,880 bytes, and the server sends 40 × 1024 × 40 = 1,638,400 bytes a second, so
  // the download takes 3,200 ms. The base must be shorter than that for success to prove the
  // length-based share of the allowance.
  ASSERT_LT(scaled.package_base, std::chrono::milliseconds(package.size() * 1000 / kRate));
  offer("0.2.0", package, std::nullopt, "/paced");
  use_endpoint(server.url("/latest.json"), std::chrono::seconds(60), scaled);
  auto installed = install_update(fx.app, "0.2.0");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target()), package);
}

TEST_F(UpdateOperationsTest, InstallHoldsThePackageToTheCap) {
  // The production cap is 1 GiB; the cases pass a 1 MiB cap instead so the packages stay small.
  static_assert(kUpdateSizeCap == 1'073'741'824);
  constexpr std::uint64_t kCap = 1 << 20;
  const std::string at_cap(kCap, 'x');
  const std::string over_cap(kCap + 1, 'x');
  struct Case {
    std::string name;
    const std::string* package;
    std::string path;
    std::optional<std::string> error;
  };
  // One byte over the cap is refused whether the size is announced or the body comes from the
  // chunked route. Exactly the cap installs on both routes.
  const Case cases[] = {
      {"announced cap + 1", &over_cap, "/package", std::string(kTooLargeAbandonedText)},
      {"chunked cap + 1", &over_cap, "/chunked", std::string(kTooLargeAbandonedText)},
      {"exactly the cap", &at_cap, "/package", std::nullopt},
      {"exactly the cap, chunked", &at_cap, "/chunked", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", *c.package, std::nullopt, c.path);
    // The third argument overrides the size cap for this call.
    auto installed = install_update(fx.app, "0.2.0", kCap);
    if (c.error) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), *c.error);
      // Rows run in order on the same target: the refusals leave the old program, then each at-cap
      // row installs over it.
      EXPECT_EQ(read_file(target()), kOldProgram);
    } else {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(target()), *c.package);
    }
  }
}

}  // namespace
}  // namespace vorlix::app
