/*
 * Converts a text starting with '/' into a file URI through GFile, so that characters needing
 * escapes get percent-encoded. Anything else goes to GIO unchanged, and on failure GIO's message
 * is returned.
 */
#include "shell/opener.h"

#include <gio/gio.h>

namespace vorlix::shell {

std::expected<void, std::string> open_with_system_opener(std::string_view path_or_url) {
  std::string uri(path_or_url);
  if (!uri.empty() && uri.front() == '/') {
    GFile* file = g_file_new_for_path(uri.c_str());
    char* file_uri = g_file_get_uri(file);
    uri = file_uri;
    g_free(file_uri);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "échec de l'ouverture";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace vorlix::shell
