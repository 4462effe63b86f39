#include "shell/file_dialogs.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>

#include "app/commands/desktop.h"

namespace vorlix::shell {

namespace {

using Answer = std::optional<std::string>;

// One dialog between the worker that waits and the main thread that shows it.
struct DialogJob {
  std::function<GtkWidget*()> build;
  std::promise<Answer> answer;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
  g_signal_handlers_disconnect_by_data(dialog, data);  // one answer per dialog
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  Answer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = filename;
      g_free(filename);
    }
  }
  job->answer.set_value(std::move(chosen));
  // Destroyed once the response emission is over, not inside it: the
  // response may come from deep inside the chooser's own handlers.
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_idle_add(
      [](gpointer widget) {
        gtk_widget_destroy(GTK_WIDGET(widget));
        return G_SOURCE_REMOVE;
      },
      dialog);
}

gboolean show_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  GtkWidget* dialog = gdk_display_get_default() != nullptr ? job->build() : nullptr;
  if (dialog == nullptr) {
    delete job;  // the promise breaks: the worker reads "channel closed"
    return G_SOURCE_REMOVE;
  }
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  // Escape and the close button end in a delete event: the dialog's own
  // handler answers it as a response (above), and GTK would then destroy the
  // dialog as well, before the idle destroy that response scheduled. Handled
  // here, the delete only hides it: that idle destroy is its only one.
  g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

std::expected<Answer, std::string> run_dialog(std::function<GtkWidget*()> build) {
  auto* job = new DialogJob{std::move(build), {}};
  std::future<Answer> answer = job->answer.get_future();
  g_main_context_invoke(nullptr, show_dialog, job);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(app::kChannelClosedText));
  }
}

GtkWidget* chooser(GtkFileChooserAction action, const char* accept) {
  return gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Annuler", GTK_RESPONSE_CANCEL, accept,
                                     GTK_RESPONSE_ACCEPT, nullptr);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> pick_folder_dialog() {
  return run_dialog([] { return chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir"); });
}

std::expected<std::optional<std::string>, std::string> pick_save_path_dialog(
    std::string_view suggested_name, std::string_view filter_name, const std::vector<std::string>& extensions) {
  return run_dialog([name = std::string(suggested_name), filter_name = std::string(filter_name), extensions] {
    GtkWidget* dialog = chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer");
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    return dialog;
  });
}

}  // namespace vorlix::shell
