/*
 * Shows a non-modal GTK message dialog whose buttons carry their index as response id. The labels
 * and the callback live in a heap Pending, bound to the "response" handler with free_pending as
 * its destroy notifier. on_response maps the response id back to a label, destroys the dialog
 * (which frees Pending) and only then runs the callback.
 */
#include "shell/message_box.h"

#include <gtk/gtk.h>

namespace vorlix::shell {
namespace {

struct Pending {
  std::vector<std::string> buttons;
  std::move_only_function<void(std::optional<std::string>)> on_answer;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Question: return GTK_MESSAGE_QUESTION;
  }
  // Reached only for a value outside the enum's four cases.
  return GTK_MESSAGE_OTHER;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> answer;
  // Only ids in 0..buttons.size()-1 map to a label. GTK's negative ids (window close, Escape, and
  // the OK button added when no buttons are given) answer none.
  if (response >= 0 && static_cast<size_t>(response) < pending->buttons.size()) answer = pending->buttons[response];
  // Moved out first because the next line frees pending; the callback then runs after the dialog
  // is gone.
  auto on_answer = std::move(pending->on_answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending` through the closure's notifier
  if (on_answer) on_answer(std::move(answer));
}

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

}  // namespace

void show_message_box(const std::string& title, const std::string& message, MessageKind kind,
                      const std::vector<std::string>& buttons,
                      std::move_only_function<void(std::optional<std::string>)> on_answer) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                             buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  }
  // Owned by the signal connection from here on, not by this function.
  auto* pending = new Pending{buttons, std::move(on_answer)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, free_pending, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace vorlix::shell
