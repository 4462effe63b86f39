// A recording application handle for tests: remembers every event,
// notification, tray refresh (line and status entry) and exit, runs main-thread tasks inline, and can
// be told to fail notifications. Thread-safe: the code under test calls it
// from its own threads while the test reads it and waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/tray/tray_status.h"

namespace vorlix::app::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

struct RecordedTrayRefresh {
  TrayStatusLine line;
  bool status_enabled = false;
  bool operator==(const RecordedTrayRefresh&) const = default;
};

struct RecordedNotification {
  std::string title;
  std::string body;
};

class RecordingAppHandle final : public AppHandle {
 public:
  explicit RecordingAppHandle(AppState* state = nullptr) : state_(state) {}

  void set_state(AppState* state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  // Every later notify() fails with `text` (nullopt: succeeds again).
  void fail_notifications(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    notify_error_ = std::move(text);
  }

  AppState* registered_state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void emit(std::string_view event, std::string_view payload_json) override {
    record([&] { events_.push_back({std::string(event), std::string(payload_json), std::chrono::steady_clock::now()}); });
  }
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::optional<std::string> error;
    record([&] {
      notifications_.push_back({std::string(title), std::string(body)});
      error = notify_error_;
    });
    if (error) return std::unexpected(*error);
    return {};
  }
  void refresh_tray(const TrayStatusLine& line, bool status_enabled) override {
    record([&] { tray_refreshes_.push_back({line, status_enabled}); });
  }
  void run_on_main_thread(std::move_only_function<void()> task) override { task(); }
  void exit(int status) override {
    record([&] { exit_status_ = status; });
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Payloads of the events named `name`, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<RecordedNotification> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::vector<RecordedTrayRefresh> tray_refreshes() const {
    std::lock_guard lock(mu_);
    return tray_refreshes_;
  }
  std::optional<int> exit_status() const {
    std::lock_guard lock(mu_);
    return exit_status_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    notifications_.clear();
    tray_refreshes_.clear();
  }

  // Waits until `done(*this)` holds, re-testing after every recorded call;
  // false when `timeout` passes first.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (true) {
      std::uint64_t seen = generation_;
      lock.unlock();
      bool ok = done(*this);
      lock.lock();
      if (ok) return true;
      if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return false;
    }
  }

 private:
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lock(mu_);
      f();
      ++generation_;
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  AppState* state_;
  std::optional<std::string> notify_error_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedNotification> notifications_;
  std::vector<RecordedTrayRefresh> tray_refreshes_;
  std::optional<int> exit_status_;
  std::uint64_t generation_ = 0;
};

}  // namespace vorlix::app::testing
