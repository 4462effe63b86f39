#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/commands/safety_commands.h"
#include "app/tray/tray_actions.h"
#include "app/tray/tray_icon.h"
#include "shell/desktop_facilities.h"
#include "shell/presentation.h"
#include "shell/tray_picture.h"

namespace vorlix::shell {
namespace {

struct MenuEntry {
  std::string_view id;  // empty for a separator
  std::string_view label;
};

struct EntryTarget {
  ShellApp* app;
  std::string id;
};

void on_entry_activated(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<const EntryTarget*>(data);
  on_tray_menu_event(*target->app, target->id);
}

void free_entry_target(gpointer data, GClosure*) { delete static_cast<EntryTarget*>(data); }

GtkWidget* new_entry(ShellApp& app, const MenuEntry& entry) {
  if (entry.id.empty()) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
  if (item == nullptr) return nullptr;
  g_signal_connect_data(item, "activate", G_CALLBACK(on_entry_activated),
                        new EntryTarget{&app, std::string(entry.id)}, free_entry_target, GConnectFlags{});
  return item;
}

// The status entry's line and flag. The label is given with every "_"
// doubled and read as mnemonic text, so that it shows "_" as written: the
// menu's bus export passes an entry's label on unescaped when it changes.
void show_status(GtkMenuItem* entry, std::string_view line, bool enabled) {
  std::string escaped;
  for (char c : line) escaped += c == '_' ? std::string_view("__") : std::string_view(&c, 1);
  gtk_menu_item_set_use_underline(entry, TRUE);
  gtk_menu_item_set_label(entry, escaped.c_str());
  gtk_widget_set_sensitive(GTK_WIDGET(entry), enabled);
}

// The command's own body, with this desktop's opener.
std::expected<void, std::string> open_context_folder(ShellApp& app, const std::optional<std::string>& slug) {
  app::CommandContext context{app, &app::app_state(app), shell_desktop(app), {}};
  context.args.slug = slug;
  if (auto opened = app::open_context_folder(context); !opened) return std::unexpected(opened.error());
  return {};
}

// The one tray icon; lives until the process ends.
class Tray {
 public:
  // `menu` is the one built at set-up, whose first entry is the status line;
  // the caller's reference to it is kept for the process's life.
  Tray(ShellApp& app, AppIndicator* indicator, GtkMenu* menu, std::filesystem::path picture_folder,
       app::TrayImage plain)
      : app_(app), indicator_(indicator), status_entry_(first_entry(menu)),
        picture_folder_(std::move(picture_folder)), plain_(std::move(plain)) {}

  // Any thread but the main one waits for it.
  void refresh(const app::TrayStatusLine& line, bool status_enabled) {
    auto picture = write_tray_picture(picture_folder_, line.badge, app::tray_icon_image(plain_, line.badge));
    app_.run_on_main_thread_and_wait([&] {
      if (picture) app_indicator_set_icon_full(indicator_, picture->c_str(), std::string(kTrayTooltip).c_str());
      app_indicator_set_title(indicator_, fmt::format("{} — {}", kTrayTooltip, line.text).c_str());
      // In place: a new menu would give every entry a new id on the bus, and a
      // click read before this publication would be refused or lost.
      show_status(status_entry_, line.text, status_enabled);
    });
  }

 private:
  static GtkMenuItem* first_entry(GtkMenu* menu) {
    GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
    auto* first = GTK_MENU_ITEM(entries->data);
    g_list_free(entries);
    return first;
  }

  ShellApp& app_;
  AppIndicator* indicator_;
  GtkMenuItem* const status_entry_;  // main thread only; the menu keeps it
  const std::filesystem::path picture_folder_;
  const app::TrayImage plain_;
};

}  // namespace

std::expected<GtkMenu*, std::string> build_tray_menu(ShellApp& app, std::string_view status, bool status_enabled) {
  const MenuEntry entries[] = {
      {"status", status},
      {"", ""},
      {"open_folder", "Ouvrir le dossier Vórlix Fichiers"},
      {"settings", "Réglages…"},
      {"", ""},
      {"quit", "Quitter Vórlix Fichiers"},
  };
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected("menu du tray impossible à créer");
  g_object_ref_sink(menu);
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = new_entry(app, entry);
    if (item == nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return std::unexpected(fmt::format("entrée « {} » du menu impossible à créer", entry.label));
    }
    if (entry.id == "status") show_status(GTK_MENU_ITEM(item), status, status_enabled);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return GTK_MENU(menu);
}

std::expected<void, std::string> create_tray(ShellApp& app, const std::filesystem::path& data_dir) {
  auto menu = build_tray_menu(app, kStartingStatusLine, false);
  if (!menu) return std::unexpected(menu.error());
  auto folder = tray_picture_folder(data_dir);
  app::TrayImage plain = decode_tray_png();
  auto picture = folder ? write_tray_picture(*folder, app::TrayBadge::None, plain)
                        : std::expected<std::filesystem::path, std::string>(std::unexpected(folder.error()));
  if (!picture) {
    gtk_widget_destroy(GTK_WIDGET(*menu));
    g_object_unref(*menu);
    return std::unexpected(fmt::format("icône du tray impossible à écrire: {}", picture.error()));
  }
  AppIndicator* indicator = app_indicator_new(std::string(kTrayId).c_str(), picture->c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, *menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = app.manage(std::make_shared<Tray>(app, indicator, *menu, *folder, std::move(plain)));
  app.set_tray_refresher(
      [tray](const app::TrayStatusLine& line, bool status_enabled) { tray->refresh(line, status_enabled); });
  return {};
}

void on_tray_menu_event(ShellApp& app, std::string_view id) {
  if (id == "quit") {
    app.spawn([&app] { app::quit_after_sync(app); });
  } else if (id == "open_folder") {
    app.spawn([&app] {
      app::open_first_space_folder(app, [&app](const auto& slug) { return open_context_folder(app, slug); });
    });
  } else if (id == "status" || id == "settings") {
    show_main_window(app, true);
  }
}

}  // namespace vorlix::shell
