/*
 * Brings up the application's state and workers once the windows exist, and builds the command
 * router the pages use. setup_app shows start-up failures in the failure box and still answers
 * success, so the caller keeps running. Only a tray failure reaches the caller, which then exits
 * with status 1. The data directory is made private and locked before state.db is opened, and
 * AppState is registered before the resume task and the three detached workers, all of which take
 * `app`.
 */
#include "shell/setup.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/updates/app_version.h"
#include "app/commands/command_table.h"
#include "app/accounts/session_restore.h"
#include "app/sync_service/sync_loop.h"
#include "app/updates/update_check.h"
#include "app/updates/update_install.h"
#include "app/updates/update_status.h"
#include "app/updater/registry.h"
#include "app/sync_service/watcher.h"
#include "shell/autostart.h"
#include "shell/desktop_facilities.h"
#include "shell/instance_lock.h"
#include "shell/keychain.h"
#include "shell/logging.h"
#include "shell/paths.h"
#include "shell/presentation.h"
#include "shell/startup_failure.h"
#include "shell/tray.h"
#include "vorlix/api/auth.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"

namespace vorlix::shell {
namespace {

constexpr std::string_view kTarget = "vorlix_drive_lib";

// First start: launch at login is turned on once; the user's later choice,
// "0" included, stands.
void enable_autostart_on_first_start(store::Store& app_store) {
  auto failure = [](const std::string& text) {
    logf(LogLevel::Warn, kTarget, "activation du lancement au démarrage: {}", text);
  };
  // Any stored value, "0" included, means the choice was already made, so only a missing key goes
  // on to enable. A read error is logged and launch at login is left alone.
  auto preference = store::get_config(app_store, "autostart_preference");
  if (!preference) return failure(preference.error().text());
  if (*preference) return;
  // When enabling fails nothing is written, so the next start tries again. When enabling works but
  // writing fails, the next start enables once more.
  if (auto enabled = XdgLaunchAtLogin().enable(); !enabled) return failure(enabled.error());
  if (auto written = store::set_config(app_store, "autostart_preference", "1"); !written) {
    failure(written.error().text());
  }
}

// The data directory with its instance lock and "state.db", or the text the
// failure box shows.
std::expected<std::shared_ptr<store::Store>, std::string> open_local_state(ShellApp& app,
                                                                           const std::filesystem::path& data_dir) {
  if (auto made = make_private_dir(data_dir); !made) return std::unexpected(made.error());
  // The lock is taken before state.db, so a second process on the same data directory fails before
  // opening the database. `app` keeps the descriptor for the process's life.
  auto lock = acquire_instance_lock(data_dir);
  if (!lock) return std::unexpected(lock.error());
  app.manage(std::make_shared<InstanceLock>(InstanceLock{*lock}));
  auto opened = store::open_store((data_dir / "state.db").string());
  if (!opened) return std::unexpected(opened.error().text());
  return *opened;
}

}  // namespace

app::CommandRouter make_command_router(ShellApp& app) {
  std::vector<app::CommandRow> rows = app::app_command_rows();
  // The update rows are appended after the core rows, and the combined vector goes to the
  // dispatcher.
  std::ranges::move(app::update_command_rows({
                        .get_update_status = app::get_update_status,
                        .check_update = app::check_update,
                        .install_update = [](app::AppHandle& handle,
                                             const std::string& version) { return app::install_update(handle, version); },
                    }),
                    std::back_inserter(rows));
  return app::page_router(std::make_shared<const app::CommandDispatcher>(app, shell_desktop(app), std::move(rows)));
}

std::expected<void, std::string> setup_app(ShellApp& app, bool started_at_login, const UpdaterSettings& updater) {
  // Registered before anything can fail, so the window handlers always find a Presentation.
  app.manage(std::make_shared<Presentation>());

  auto data_home = resolve_data_home();
  if (!data_home) {
    show_startup_failure(app, data_home.error());
    // Returning success keeps the process alive to show the failure box; nothing else starts.
    return {};
  }
  // Logging is optional. When install_logging yields nothing, start-up goes on without a guard.
  if (auto guard = install_logging(log_dir_of(*data_home), system_clock())) app.manage(std::move(guard));
  api::set_session_persister(persist_session_in_keychain);

  const std::filesystem::path data_dir = data_dir_of(*data_home);
  auto app_store = open_local_state(app, data_dir);
  if (!app_store) {
    show_startup_failure(app, app_store.error());
    return {};
  }
  auto state = std::make_shared<app::AppState>(*app_store, data_dir, std::make_shared<SecretServiceKeychain>());
  enable_autostart_on_first_start(**app_store);
  app.manage(state);

  // A normal launch shows the window now. A launch at login leaves that to the resume task, which
  // may keep the window hidden.
  if (!started_at_login) show_main_window(app, false);
  // The task captures `app` by reference, so ShellApp must live as long as the process.
  app.spawn([&app, started_at_login] { resume_session_at_startup(app, started_at_login); });
  if (auto tray = create_tray(app, data_dir); !tray) return std::unexpected(tray.error());
  // The workers are detached with a stop token that never requests a stop, so they run until the
  // process ends through ShellApp::exit.
  std::thread([&app] {
    pthread_setname_np(pthread_self(), "sync");
    app::sync_thread_main(app, std::stop_token{});
  }).detach();
  std::thread([&app] {
    pthread_setname_np(pthread_self(), "watcher");
    app::watcher_thread(app, std::stop_token{});
  }).detach();
  if (!updater.endpoints.empty()) {
    app::register_updater({.endpoint = updater.endpoints.front(),
                           .public_key = updater.public_key,
                           .running_version = std::string(app::kAppVersion)});
  }
  // The check loop starts even when no endpoint was registered.
  std::thread([&app] {
    pthread_setname_np(pthread_self(), "updater");
    app::update_check_loop(app, std::stop_token{});
  }).detach();
  return {};
}

void resume_session_at_startup(ShellApp& app, bool started_at_login) {
  app::AppState& state = app::app_state(app);
  // The lock is held across the restore, the wake-up and the config read.
  std::lock_guard lock(state.sync_lock);
  bool show_window = true;
  // The outcome is either an error, true for a restored session, or false when no session was
  // stored. Only true together with onboarding_done "1" keeps a login launch hidden. For example,
  // a login launch with a restored session and onboarding_done "0" still shows the window.
  const auto outcome = app::restore_session(state);
  if (!outcome) {
    logf(LogLevel::Warn, kTarget, "reprise de session échouée: {}", outcome.error());
  } else if (*outcome) {
    log(LogLevel::Info, kTarget, "session reprise depuis le trousseau");
    state.wake.notify_one();
    auto done = store::get_config(*state.app_store, "onboarding_done");
    if (done && *done == "1") show_window = false;
  } else {
    log(LogLevel::Info, kTarget, "aucune session persistée");
  }
  if (started_at_login && show_window) show_main_window(app, false);
  state.resume_pending.store(false);
  app.emit("app://status-changed", "null");
}

}  // namespace vorlix::shell
