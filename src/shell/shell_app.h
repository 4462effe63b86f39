// The desktop program's application handle: the GtkApplication, its windows by
// label, the managed-state registry (one value per type; a second registration
// keeps the first), events to the page, notifications, the tray hook, work
// posted to the main thread, tasks on threads of their own, and the exit.
//
// Created once by run() on the main thread; lives until the process ends.
// Members marked "main thread" must be called there; the rest from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "app/app_handle.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace vorlix::shell {

class ShellApp final : public app::AppHandle {
 public:
  explicit ShellApp(GtkApplication* application) : application_(application) {}

  GtkApplication* application() const { return application_; }

  // Registers `value` under its type; when one is registered already, keeps
  // it and discards `value`. Answers the registered value.
  template <typename T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = managed_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return std::static_pointer_cast<T>(it->second);
  }
  // The registered value of type T, or null.
  template <typename T>
  std::shared_ptr<T> managed() const {
    std::lock_guard lock(mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Main thread: the windows the program created, by label.
  void add_window(std::string label, GtkWindow* window);
  GtkWindow* window(std::string_view label) const;

  // Queues `task` on the main loop, never running it inline.
  void post(std::move_only_function<void()> task);
  // Starts `task` on a detached thread of its own: tasks may block without
  // limit (the update loop never returns; several wait for the sync lock).
  void spawn(std::function<void()> task);

  // Where events to the page go (the page bridge installs it); until then
  // events are dropped.
  using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;
  void set_event_sink(EventSink sink);
  // Where tray refreshes go (the tray installs it); until then nothing.
  using TrayRefresher = std::function<void(const app::TrayStatusLine&, bool status_enabled)>;
  void set_tray_refresher(TrayRefresher refresher);

  app::AppState* registered_state() const override;
  void emit(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  void refresh_tray(const app::TrayStatusLine& line, bool status_enabled) override;
  void run_on_main_thread(std::move_only_function<void()> task) override;
  // Runs `task` on the main thread and returns once it has run: inline when
  // called there. Blocks while the main thread is busy; the caller must hold
  // no lock that the main thread may take.
  void run_on_main_thread_and_wait(std::move_only_function<void()> task);
  // Flushes the log writer (at most 2 s) and ends the process with `status`
  // at once, as AppHandle::exit says: no teardown runs under the detached
  // threads still using the state.
  [[noreturn]] void exit(int status) override;

 private:
  GtkApplication* application_;
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::map<std::string, GtkWindow*, std::less<>> windows_;  // main thread only
  EventSink event_sink_;
  TrayRefresher tray_refresher_;
};

}  // namespace vorlix::shell
