// The update notification through the desktop's notification service
// (libnotify), run inside `desktop-session --notifications`: two checks that
// find the same version, then a restart on the same state.db, show it once.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/updates/update_check.h"
#include "app/updater/registry.h"
#include "shell/notifications.h"
#include "support/registered_app.h"
#include "updater_support.h"

namespace vorlix::app {
namespace {

// The recording handle, except that notifications go to the desktop.
class DesktopHandle final : public AppHandle {
 public:
  explicit DesktopHandle(AppState* state) : recorder_(state) {}
  AppState* registered_state() const override { return recorder_.registered_state(); }
  void emit(std::string_view event, std::string_view payload) override { recorder_.emit(event, payload); }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    return shell::show_desktop_notification(title, body);
  }
  void refresh_tray(const TrayStatusLine& line, bool status_enabled) override {
    recorder_.refresh_tray(line, status_enabled);
  }
  void run_on_main_thread(std::move_only_function<void()> task) override { task(); }
  void exit(int status) override { recorder_.exit(status); }

 private:
  testing::RecordingAppHandle recorder_;
};

// The mock daemon's record of its calls, as gdbus prints it.
std::string daemon_calls() {
  std::string out;
  FILE* p = ::popen("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                    "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls", "r");
  char buf[4096];
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  return out;
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(UpdateNotification, ShownOncePerVersionAlsoAfterARestart) {
  testing::SigningKey key;
  testing::UpdateServer server;
  server.set_manifest(server.manifest_for("0.2.0", key.sign("pkg", "0.2.0")));
  UpdaterConfig config;
  config.endpoint = server.url("/latest.json");
  config.public_key = key.public_key();
  config.running_version = "0.1.0-beta.5";
  register_updater(config);

  testing::RegisteredApp fx;
  DesktopHandle app(fx.state.get());
  ASSERT_TRUE(check_update(app));
  ASSERT_TRUE(check_update(app));
  auto reopened = store::open_store((fx.data / "state.db").string());
  ASSERT_TRUE(reopened);
  AppState restarted(*reopened, fx.data.path(), fx.keychain);
  DesktopHandle after_restart(&restarted);
  ASSERT_TRUE(check_update(after_restart));

  const std::string calls = daemon_calls();
  EXPECT_EQ(count(calls, "'Notify'"), 1u) << calls;
  EXPECT_NE(calls.find("0.2.0"), std::string::npos) << calls;
}

}  // namespace
}  // namespace vorlix::app
