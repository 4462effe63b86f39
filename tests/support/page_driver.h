// Driving the page in a real web view from a test on the main thread: spin the
// GLib main loop, run script in the page, wait for loads, photograph the window.
// Include it last: it pulls in the X11 headers, whose macros (Bool, Status)
// clash with names declared after them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <gdk/gdkx.h>

namespace vorlix::page_driver {

using namespace std::chrono_literals;

// Runs the main loop until `done` or the timeout.
inline void spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  // A ticking source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// Runs `body` as the body of an async function in the page; answers the JSON
// text of what it returns, "error: <message>" when it throws, "timeout" when it never ends.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct JsResult {
    bool done = false;
    std::string json;
  };
  auto result = std::make_shared<JsResult>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<JsResult>> holder(static_cast<std::shared_ptr<JsResult>*>(data));
        JsResult& r = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          r.json = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          r.json = text != nullptr ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        }
        r.done = true;
      },
      new std::shared_ptr<JsResult>(result));
  spin_until([&] { return result->done; });
  return result->done ? result->json : "timeout";
}

inline void wait_loaded(WebKitWebView* view) {
  spin_for(50ms);
  spin_until([&] { return !webkit_web_view_is_loading(view); });
}

// Photographs the window into `path` (ImageMagick's import) once it shows more
// than one flat colour: the first composited frame can come a while after the
// page mounted. True when a drawn picture of exactly width × height was taken.
inline bool photograph(GtkWidget* window, const std::string& path, int width, int height) {
  const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  const std::string shoot = fmt::format(
      "import -window {0} '{1}' && test \"$(identify -format '%w %h' '{1}')\" = '{2} {3}' && "
      "convert '{1}' -format '%[fx:standard_deviation>0.01]' info: | grep -q 1",
      xid, path, width, height);
  for (int attempt = 0; attempt < 40; ++attempt) {
    spin_for(250ms);
    if (std::system(shoot.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace vorlix::page_driver
