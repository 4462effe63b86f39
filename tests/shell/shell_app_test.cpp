// The application handle's registry, the session resume at start against a
// real "state.db" and an in-memory secret store, GLib's messages in the log,
// and launch at login in a private config folder. Each case runs in a process
// of its own under CTest (one changes XDG_CONFIG_HOME).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <glib.h>

#include "app/app_state.h"
#include "shell/autostart.h"
#include "shell/logging.h"
#include "shell/presentation.h"
#include "shell/setup.h"
#include "support/fake_keychain.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"

namespace vorlix::shell {
namespace {

// A second manage of the same type returns the object already registered and drops the new one.
// presentation_state staying false shows the dropped object's dismissed=true never took effect.
// With no AppState managed, registered_state stays null.
TEST(ShellApp, ASecondRegistrationKeepsTheFirst) {
  ShellApp app(nullptr);
  EXPECT_EQ(app.managed<Presentation>(), nullptr);
  auto first = app.manage(std::make_shared<Presentation>());
  auto second = std::make_shared<Presentation>();
  second->dismissed = true;
  EXPECT_EQ(app.manage(second), first);
  EXPECT_EQ(app.managed<Presentation>(), first);
  EXPECT_FALSE(presentation_state(app));
  EXPECT_EQ(app.registered_state(), nullptr);
}

// A real state.db in a temporary folder with the fake keychain, plus a Presentation. The sink
// records each emission as "event payload" and samples, at that moment, resume_pending and whether
// sync_lock is held.
struct ResumeFixture : ::testing::Test {
  ResumeFixture() {
    auto opened = store::open_store((data / "state.db").string());
    EXPECT_TRUE(opened);
    state = app.manage(std::make_shared<app::AppState>(*opened, data.path(), keychain));
    app.manage(std::make_shared<Presentation>());
    app.set_event_sink([this](std::string_view event, std::string_view payload) {
      events.push_back(std::string(event) + " " + std::string(payload));
      pending_at_emit = state->resume_pending.load();
      // try_lock failing means someone else holds the lock; on success it is released at once so
      // the sampling leaves the lock as it found it.
      lock_held_at_emit = !state->sync_lock.try_lock();
      if (!lock_held_at_emit) state->sync_lock.unlock();
    });
  }

  test::TempDir data;
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  ShellApp app{nullptr};
  std::shared_ptr<app::AppState> state;
  std::vector<std::string> events;
  // Starts true, so the test reads false only when an emission happened with the flag already
  // cleared.
  bool pending_at_emit = true;
  bool lock_held_at_emit = false;
};

TEST_F(ResumeFixture, NothingStoredClearsThePendingFlagBeforeTellingThePageUnderTheLock) {
  LogCapture capture;
  // Nothing stored in the config, so resume finds no account, logs at INFO, and emits a single
  // null status.
  resume_session_at_startup(app, false);
  EXPECT_EQ(capture.joined(), "INFO vorlix_drive_lib: aucune session persistée\n");
  EXPECT_EQ(events, std::vector<std::string>{"app://status-changed null"});
  EXPECT_FALSE(pending_at_emit);
  EXPECT_TRUE(lock_held_at_emit);
  EXPECT_TRUE(state->sync_lock.try_lock());  // released last
  state->sync_lock.unlock();
  // A zero-millisecond wait shows wake was never signalled.
  EXPECT_FALSE(state->wake.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(ResumeFixture, AnUnavailableSecretStoreIsAWarning) {
  ASSERT_TRUE(store::set_config(*state->app_store, "server_url", "http://127.0.0.1:9"));
  ASSERT_TRUE(store::set_config(*state->app_store, "keychain_account", "http://127.0.0.1:9/oidc|alice"));
  // The fake keychain's unavailable text ends up verbatim after "trousseau indisponible: " in the
  // warning below.
  keychain->unavailable = "bus fermé";
  LogCapture capture;
  resume_session_at_startup(app, true);
  EXPECT_EQ(capture.joined(), "WARN vorlix_drive_lib: reprise de session échouée: trousseau indisponible: bus fermé\n");
  // Even on failure the page gets exactly one event and the pending flag is cleared.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(state->resume_pending.load());
}

TEST(GlibLogs, GoToTheApplicationLog) {
  // GLib messages are logged under their own domain as target, with WARNING shown as WARN and
  // DEBUG as DEBUG.
  forward_glib_logs();
  LogCapture capture;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "widget sans parent");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "%s", "détail");
  EXPECT_EQ(capture.joined(), "WARN Gtk: widget sans parent\nDEBUG GLib-GIO: détail\n");
}

TEST(LaunchAtLogin, EnableWritesTheEntryForTheRunningExecutable) {
  test::TempDir config;
  // The autostart folder is looked up under XDG_CONFIG_HOME, so the entry lands in the temporary
  // folder.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  const XdgLaunchAtLogin launch;
  EXPECT_EQ(launch.is_enabled(), false);
  ASSERT_TRUE(launch.enable());
  EXPECT_EQ(launch.is_enabled(), true);
  std::ifstream in(config / "autostart" / "app.vorlix.fichiers.desktop");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // /proc/self/exe resolves to the running test binary, the executable the Exec line must launch.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=" + autostart_exec_line(exe) + "\n"), std::string::npos) << text;
  ASSERT_TRUE(launch.disable());
  EXPECT_EQ(launch.is_enabled(), false);
  // Disabling when no entry exists counts as success.
  EXPECT_TRUE(launch.disable());  // already gone: success
}

}  // namespace
}  // namespace vorlix::shell
