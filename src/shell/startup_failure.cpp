/*
 * Builds the start-up failure text and shows it. The message joins a fixed notice, the raw error
 * and one of two advice paragraphs. Showing it logs the error, hides the main window at once, and
 * posts the box to the main loop; the box's completion ends the process with status 1.
 */
#include "shell/startup_failure.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "shell/message_box.h"
#include "shell/presentation.h"
#include "vorlix/log.h"

namespace vorlix::shell {

std::string startup_failure_message(std::string_view error) {
  constexpr std::string_view first =
      "Vórlix Fichiers ne peut pas ouvrir son état local. Vos fichiers n’ont pas été modifiés.";
  const std::string_view advice =
      error.find("RECOVERY_REQUIRED:") != std::string_view::npos
          ? "Conservez les données locales et contactez l’assistance pour une récupération accompagnée. Ne supprimez "
            "pas la base ni les copies de fichiers pour forcer une reprise."
          : "Vérifiez l’espace disque et les permissions, puis relancez l’application. Ne supprimez pas la base "
            "d’état.";
  // Three paragraphs separated by blank lines: for "RECOVERY_REQUIRED: db" the result is the
  // notice, that text unchanged, then the recovery advice.
  return fmt::format("{}\n\n{}\n\n{}", first, error, advice);
}

void show_startup_failure(ShellApp& app, const std::string& error) {
  logf(LogLevel::Error, "vorlix_drive_lib", "démarrage impossible: {}", error);
  if (GtkWindow* window = main_window(app)) gtk_widget_hide(GTK_WIDGET(window));
  // The box is posted, not shown here, so this call returns before it appears; `app` is captured
  // by reference, which holds because ShellApp lives until the process ends.
  app.post([&app, message = startup_failure_message(error)] {
    show_message_box(std::string(kStartupFailureTitle), message, MessageKind::Error, {},
                     [&app](std::optional<std::string>) { close_startup_failure_box(app); });
  });
}

void close_startup_failure_box(ShellApp& app) { app.exit(1); }

}  // namespace vorlix::shell
