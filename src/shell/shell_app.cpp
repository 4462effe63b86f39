/*
 * Implements ShellApp's window registry, its thread hand-offs, and its event and tray callbacks.
 * The event sink and the tray refresher are replaced under mu_ and called on a copy taken outside
 * the lock. Tasks go to the main loop through post_to_main or run_on_main, or onto detached
 * threads named "task".
 */
#include "shell/shell_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <gtk/gtk.h>

#include "app/app_state.h"
#include "shell/logging.h"
#include "shell/main_loop.h"
#include "shell/notifications.h"

namespace vorlix::shell {

// A second window with the same label replaces the first.
void ShellApp::add_window(std::string label, GtkWindow* window) { windows_[std::move(label)] = window; }

GtkWindow* ShellApp::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void ShellApp::post(std::move_only_function<void()> task) { post_to_main(std::move(task)); }

void ShellApp::spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    pthread_setname_np(pthread_self(), "task");
    task();
  }).detach();
}

void ShellApp::set_event_sink(EventSink sink) {
  std::lock_guard lock(mu_);
  event_sink_ = std::move(sink);
}

void ShellApp::set_tray_refresher(TrayRefresher refresher) {
  std::lock_guard lock(mu_);
  tray_refresher_ = std::move(refresher);
}

app::AppState* ShellApp::registered_state() const { return managed<app::AppState>().get(); }

void ShellApp::emit(std::string_view event, std::string_view payload_json) {
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    sink = event_sink_;
  }
  // The call runs outside mu_, so a sink may replace itself or block without holding up
  // set_event_sink.
  if (sink) sink(event, payload_json);
}

std::expected<void, std::string> ShellApp::notify(std::string_view title, std::string_view body) {
  return show_desktop_notification(title, body);
}

void ShellApp::refresh_tray(const app::TrayStatusLine& line, bool status_enabled) {
  TrayRefresher refresher;
  {
    std::lock_guard lock(mu_);
    refresher = tray_refresher_;
  }
  if (refresher) refresher(line, status_enabled);
}

void ShellApp::run_on_main_thread(std::move_only_function<void()> task) { run_on_main(std::move(task)); }

void ShellApp::run_on_main_thread_and_wait(std::move_only_function<void()> task) {
  // On the thread that owns the default main context the task runs inline, because posting and
  // waiting there would block the very loop that must run it.
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The references to task and done stay valid because this frame waits until the task has
  // finished.
  post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void ShellApp::exit(int status) {
  // _exit skips destructors and atexit handlers. So the log writer first gets up to two seconds to
  // flush, and the standard streams are flushed by hand.
  if (auto guard = managed<LogWriterGuard>()) guard->flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace vorlix::shell
