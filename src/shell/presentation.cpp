/*
 * Keeps the main window's dismissed flag in the registered Presentation and applies it to show and
 * close requests. show_main_window queues its work to the main thread, where the flag is read and
 * written.
 */
#include "shell/presentation.h"

#include <gtk/gtk.h>

#include "shell/app_context.h"

namespace vorlix::shell {

bool presentation_state(const ShellApp& app) { return app.managed<Presentation>()->dismissed.load(); }

GtkWindow* main_window(const ShellApp& app) { return app.window(kMainWindowLabel); }

void show_main_window(ShellApp& app, bool force) {
  // `app` is captured by reference and must outlive the queued task. The flag is checked when the
  // task runs, not when it is posted.
  app.post([&app, force] { show_main_window_on_main_thread(app, force); });
}

void show_main_window_on_main_thread(ShellApp& app, bool force) {
  auto presentation = app.managed<Presentation>();
  if (!show_goes_ahead(force, presentation->dismissed.load())) return;
  // The flag is cleared before the window lookup, so it resets even when no window has the label.
  presentation->dismissed.store(false);
  GtkWindow* window = main_window(app);
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

bool on_main_window_event(ShellApp& app, GtkWindow* window) {
  if (window == nullptr || window != main_window(app)) return false;
  app.managed<Presentation>()->dismissed.store(true);
  // Hiding cannot fail in GTK: there is no error to log here.
  gtk_widget_hide(GTK_WIDGET(window));
  return true;
}

}  // namespace vorlix::shell
