#include "shell/notifications.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

namespace vorlix::shell {

namespace {

constexpr const char* kAppName = "Vórlix Fichiers";

std::mutex& notify_mutex() {
  static std::mutex mu;
  return mu;
}

// Whether the daemon reads the body as markup: it says so among its
// capabilities, asked at each notification (notifications are rare, and the
// daemon may have been replaced since the last one).
bool server_renders_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next)
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

std::string notification_body_text(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string text(escaped);
  g_free(escaped);
  return text;
}

std::expected<void, std::string> show_desktop_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex());
  if (!notify_is_initted() && !notify_init(kAppName)) return std::unexpected(std::string("notify_init failed"));
  std::string title_text(title);
  std::string body_text = notification_body_text(body, server_renders_body_markup());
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
