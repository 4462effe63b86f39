#include "shell/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace vorlix::shell {

namespace {

constexpr const char* kAppName = "Vórlix Fichiers";

std::mutex& notify_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<void, std::string> show_desktop_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex());
  if (!notify_is_initted() && !notify_init(kAppName)) return std::unexpected(std::string("notify_init failed"));
  std::string title_text(title);
  std::string body_text(body);
  NotifyNotification* n = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string text = error != nullptr ? error->message : "notification refused";
  g_clear_error(&error);
  return std::unexpected(text);
}

}  // namespace vorlix::shell
