// The commands' dialogs (folder, save, and the desktop facilities' message
// dialog) in a real GTK main loop under Xvfb, answered by gtk_dialog_response
// as a user would; and without any display.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/desktop_facilities.h"
#include "shell/file_dialogs.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"

namespace vorlix::shell {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::optional<std::string>, std::string>;

// Runs the main loop on this (the main) thread until `done` holds, at most 10 s.
template <typename Done>
bool pump_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The dialog of GTK type `type`, once the main loop has shown it on screen
// (mapped: a dialog may be visible a moment before it has a window).
GtkWidget* open_dialog(GType type) {
  GtkWidget* found = nullptr;
  EXPECT_TRUE(pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found != nullptr;
  }));
  return found;
}

GtkFileChooser* open_chooser() {
  GtkWidget* dialog = open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return dialog == nullptr ? nullptr : GTK_FILE_CHOOSER(dialog);
}

// A text of the chooser, "" when none.
std::string chooser_text(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}
std::string filename(GtkFileChooser* chooser) { return chooser_text(gtk_file_chooser_get_filename(chooser)); }
std::string current_folder(GtkFileChooser* chooser) {
  return chooser_text(gtk_file_chooser_get_current_folder(chooser));
}

template <typename T>
T answer_of(std::future<T>& answer) {
  const bool answered = pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(answered);
  if (!answered) return std::unexpected(std::string("no answer"));
  return answer.get();
}

using Confirmed = std::expected<bool, std::string>;

std::future<Confirmed> ask_async(ShellDesktop& desktop) {
  return std::async(std::launch::async,
                    [&desktop] { return desktop.ask("Confirmer les suppressions", "Placer 3 éléments ?", "Supprimer ces éléments", "Annuler"); });
}

struct FileDialogs : ::testing::Test {
  FileDialogs() { EXPECT_TRUE(gtk_init_check(nullptr, nullptr)); }
  test::TempDir dir;
};

TEST_F(FileDialogs, TheSaveDialogProposesTheNameAndAnswersTheChosenPath) {
  auto answer = std::async(std::launch::async, [] { return pick_save_path_dialog("diagnostic.json", "JSON", {"json"}); });
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "diagnostic.json");
  g_free(name);
  EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "JSON");
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  // The folder is looked up by the main loop; accepting before that is ignored.
  EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == dir.path(); })) << current_folder(chooser);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer_of(answer), Answer(dir / "diagnostic.json"));
}

TEST_F(FileDialogs, TheFolderDialogAnswersAFolderAndClosingItIsACancel) {
  const std::string chosen = dir / "Mes documents à synchroniser";
  std::filesystem::create_directories(chosen);
  auto answer = std::async(std::launch::async, [] { return pick_folder_dialog(); });
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));
  ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, chosen.c_str()));
  // The folder is listed, then selected, by the main loop.
  EXPECT_TRUE(pump_until([&] { return filename(chooser) == chosen; })) << filename(chooser);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer_of(answer), Answer(chosen));

  answer = std::async(std::launch::async, [] { return pick_folder_dialog(); });
  chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer_of(answer), Answer(std::nullopt));

  answer = std::async(std::launch::async, [] { return pick_folder_dialog(); });
  chooser = open_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer_of(answer), Answer(std::nullopt));
}

// Escape as the dialog takes it: through its key bindings (GtkDialog binds
// Escape to its "close" signal), whichever child has the focus.
void press_escape(GtkWidget* dialog) {
  EXPECT_TRUE(gtk_bindings_activate(G_OBJECT(dialog), GDK_KEY_Escape, GdkModifierType(0)));
}

bool is_toplevel(GtkWidget* widget) {
  GList* windows = gtk_window_list_toplevels();
  const bool found = g_list_find(windows, widget) != nullptr;
  g_list_free(windows);
  return found;
}

// Every way a user ends a dialog; the answer a closing gives is none.
enum class Close { Escape, WindowClose, CancelButton, Accept };

void close_dialog(GtkWidget* dialog, Close how, const std::string& folder) {
  switch (how) {
    case Close::Escape: press_escape(dialog); break;
    case Close::WindowClose: gtk_window_close(GTK_WINDOW(dialog)); break;
    case Close::CancelButton:
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)));
      break;
    case Close::Accept: {
      // Accepted once the chooser has listed a folder: before that it ignores the answer.
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == folder; }));
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      break;
    }
  }
}

// Each dialog, ended each way several times in a row, answers once and is
// destroyed exactly once (the test runs with GLib criticals fatal, so a
// destroy of a dead widget aborts it).
TEST_F(FileDialogs, EveryWayOfEndingADialogAnswersOnceAndDestroysItOnce) {
  struct Kind {
    const char* name;
    std::function<Answer()> pick;
  };
  const Kind kinds[] = {{"folder", [] { return pick_folder_dialog(); }},
                        {"save", [] { return pick_save_path_dialog("diagnostic.json", "JSON", {"json"}); }}};
  for (const Kind& kind : kinds) {
    for (Close how : {Close::Escape, Close::WindowClose, Close::CancelButton, Close::Accept}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << kind.name << " closed by " << static_cast<int>(how) << ", round " << round);
        auto answer = std::async(std::launch::async, kind.pick);
        GtkFileChooser* chooser = open_chooser();
        ASSERT_NE(chooser, nullptr);
        GtkWidget* dialog = GTK_WIDGET(chooser);
        int destroyed = 0;
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }),
                         &destroyed);
        close_dialog(dialog, how, dir.path());
        const Answer answered = answer_of(answer);
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(answered->has_value(), how == Close::Accept);
        ASSERT_TRUE(pump_until([&] { return destroyed > 0; }));
        // Whatever GTK or the dialog still had queued for it has run by now.
        const auto settle = std::chrono::steady_clock::now() + 300ms;
        pump_until([&] { return std::chrono::steady_clock::now() > settle; });
        EXPECT_EQ(destroyed, 1);
        EXPECT_FALSE(is_toplevel(dialog));
      }
    }
  }
}

// Response ids are the buttons' positions: 0 confirm, 1 cancel.
TEST_F(FileDialogs, TheMessageDialogIsTrueOnlyForItsConfirmButton) {
  ShellApp app{nullptr};
  ShellDesktop desktop(app);
  for (auto [response, expected] : {std::pair{0, true}, {1, false}, {int{GTK_RESPONSE_DELETE_EVENT}, false}}) {
    SCOPED_TRACE(response);
    auto answer = ask_async(desktop);
    GtkWidget* dialog = open_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirmer les suppressions");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_EQ(answer_of(answer), Confirmed(expected));
  }
}

TEST(FileDialogsWithoutDisplay, NoDialogCanBeShownSoTheChannelCloses) {
  EXPECT_FALSE(gtk_init_check(nullptr, nullptr));
  auto answer = std::async(std::launch::async, [] { return pick_folder_dialog(); });
  EXPECT_EQ(answer_of(answer), Answer(std::unexpected("channel closed")));
  ShellApp app{nullptr};
  ShellDesktop desktop(app);
  auto confirmed = ask_async(desktop);
  EXPECT_EQ(answer_of(confirmed), Confirmed(std::unexpected("channel closed")));
}

}  // namespace
}  // namespace vorlix::shell
