/*
 * Builds the main window from a WindowConfig: title, default and minimum sizes, resizability,
 * decorations and optional centring. It sets the icon only from a buffer of the exact expected
 * size, and registers the window with ShellApp under its label. Close requests go to
 * on_main_window_event, which decides whether the window actually closes.
 */
#include "shell/main_window.h"

#include <gtk/gtk.h>

#include "shell/presentation.h"

namespace vorlix::shell {
namespace {

// Returning TRUE stops GTK's default handling, so the window stays open whenever
// on_main_window_event answers true.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer app) {
  return on_main_window_event(*static_cast<ShellApp*>(app), GTK_WINDOW(widget)) ? TRUE : FALSE;
}

// gdk_pixbuf_new_from_data only wraps the caller's bytes, with no destroy notifier. The copy gives
// the icon pixels of its own, independent of the span's lifetime, and the wrapper is dropped at
// once.
GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  GdkPixbuf* view = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

}  // namespace

GtkWindow* create_main_window(ShellApp& app, const WindowConfig& config, std::span<const std::uint8_t> icon_rgba) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app.application()));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Exactly kIconSize × kIconSize × 4 bytes (one RGBA quad per pixel) are required; any other
  // length, empty included, leaves the window without this icon.
  if (icon_rgba.size() == static_cast<size_t>(kIconSize * kIconSize * 4)) {
    GdkPixbuf* icon = icon_pixbuf(icon_rgba);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // The handler dereferences &app on every close request, so the ShellApp must outlive the window.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &app);
  app.add_window(config.label, window);
  if (config.visible) gtk_widget_show(GTK_WIDGET(window));
  return window;
}

}  // namespace vorlix::shell
