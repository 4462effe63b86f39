// A scripted DesktopFacilities for tests: records every opened address and
// every dialog shown, answers dialogs from queues the test fills (an empty
// queue answers "channel closed"), and keeps launch at login as a flag.
// `on_open` can act as the browser (e.g. follow a sign-in address).
// Thread-safe: commands call it from their own threads.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/desktop.h"

namespace vorlix::app::testing {

// What one ask() call received, kept in call order by asked().
struct AskedDialog {
  std::string title;
  std::string text;
  std::string confirm;
  std::string cancel;
};

// The arguments of one pick_save_path() call, as save_dialogs() returns them.
struct SaveDialog {
  std::string suggested_name;
  std::string filter_name;
  std::vector<std::string> extensions;
};

class ScriptedDesktop final : public DesktopFacilities {
 public:
  using Opener = std::function<std::expected<void, std::string>(const std::string&)>;

  // The address is recorded and the opener copied under the lock. The opener then runs outside it,
  // so a browser opener that starts threads or calls back into this object cannot deadlock. With
  // no opener set, opening always succeeds.
  std::expected<void, std::string> open(std::string_view path_or_url) override {
    Opener opener;
    {
      std::lock_guard lock(mu_);
      opened_.emplace_back(path_or_url);
      opener = on_open_;
    }
    if (opener) return opener(std::string(path_or_url));
    return {};
  }
  // The call is recorded first, then the oldest scripted answer is taken. If none is queued, the
  // answer is the channel-closed error.
  std::expected<bool, std::string> ask(std::string_view title, std::string_view text, std::string_view confirm,
                                       std::string_view cancel) override {
    std::lock_guard lock(mu_);
    asked_.push_back({std::string(title), std::string(text), std::string(confirm), std::string(cancel)});
    return next(ask_answers_);
  }
  // Only counts the call; the answer comes from the folder queue in FIFO order.
  std::expected<std::optional<std::string>, std::string> pick_folder() override {
    std::lock_guard lock(mu_);
    ++folder_pickers_;
    return next(folder_answers_);
  }
  std::expected<std::optional<std::string>, std::string> pick_save_path(
      std::string_view suggested_name, std::string_view filter_name,
      const std::vector<std::string>& extensions) override {
    std::lock_guard lock(mu_);
    save_dialogs_.push_back({std::string(suggested_name), std::string(filter_name), extensions});
    return next(save_answers_);
  }
  // While an autostart error is set, both reading and setting fail. A failed set leaves the flag
  // unchanged.
  std::expected<bool, std::string> autostart_enabled() override {
    std::lock_guard lock(mu_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    return autostart_;
  }
  std::expected<void, std::string> set_autostart(bool enabled) override {
    std::lock_guard lock(mu_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    autostart_ = enabled;
    return {};
  }
  // Returns an error until set_log_directory gives a folder.
  std::expected<std::string, std::string> log_directory() override {
    std::lock_guard lock(mu_);
    return log_directory_;
  }

  // Scripting.
  void on_open(Opener opener) {
    std::lock_guard lock(mu_);
    on_open_ = std::move(opener);
  }
  // Answers are consumed one per dialog, in the order they were queued.
  void answer_ask(std::expected<bool, std::string> answer) { push(ask_answers_, std::move(answer)); }
  void answer_folder(std::expected<std::optional<std::string>, std::string> answer) {
    push(folder_answers_, std::move(answer));
  }
  void answer_save(std::expected<std::optional<std::string>, std::string> answer) {
    push(save_answers_, std::move(answer));
  }
  // nullopt lets the autostart calls succeed again.
  void fail_autostart(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    autostart_error_ = std::move(text);
  }
  void set_log_directory(std::expected<std::string, std::string> directory) {
    std::lock_guard lock(mu_);
    log_directory_ = std::move(directory);
  }

  // Observations.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<AskedDialog> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int folder_pickers() const {
    std::lock_guard lock(mu_);
    return folder_pickers_;
  }
  std::vector<SaveDialog> save_dialogs() const {
    std::lock_guard lock(mu_);
    return save_dialogs_;
  }
  bool autostart() const {
    std::lock_guard lock(mu_);
    return autostart_;
  }

 private:
  // Takes the lock itself, so only the scripting methods, which do not already hold mu_, may call
  // it.
  template <typename T>
  void push(std::deque<T>& queue, T answer) {
    std::lock_guard lock(mu_);
    queue.push_back(std::move(answer));
  }
  // Expects the caller to hold mu_, and does not lock again. It works for every queue here because
  // each T is a std::expected with a string error, so an empty queue can become an unexpected
  // value.
  template <typename T>
  static T next(std::deque<T>& queue) {
    if (queue.empty()) return std::unexpected(std::string(kChannelClosedText));
    T answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  mutable std::mutex mu_;
  Opener on_open_;
  std::vector<std::string> opened_;
  std::vector<AskedDialog> asked_;
  // Counts folder pickers shown, since they take no arguments to record.
  int folder_pickers_ = 0;
  std::vector<SaveDialog> save_dialogs_;
  std::deque<std::expected<bool, std::string>> ask_answers_;
  std::deque<std::expected<std::optional<std::string>, std::string>> folder_answers_;
  std::deque<std::expected<std::optional<std::string>, std::string>> save_answers_;
  bool autostart_ = false;
  std::optional<std::string> autostart_error_;
  // The default error text for log_directory() until a test sets a folder.
  std::expected<std::string, std::string> log_directory_ = std::unexpected(std::string("pas de dossier de journaux"));
};

}  // namespace vorlix::app::testing
