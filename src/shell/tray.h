// The tray icon "main": a StatusNotifierItem (libayatana-appindicator) whose
// icon is a picture file, whose title carries the tooltip, and whose GtkMenu
// is built once: a status publication changes the status entry's label and
// sensitivity in place, so every entry keeps its id on the bus and a click
// read before a publication still reaches its entry. GTK and appindicator
// calls happen on the main thread only; refreshes may come from any thread
// and wait for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "shell/shell_app.h"

namespace vorlix::shell {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Vórlix Fichiers";
inline constexpr std::string_view kStartingStatusLine = "Démarrage…";

// The six entries: "status" (the line, enabled by the flag), a separator,
// "open_folder", "settings", a separator, "quit"; plain labels. Activating an
// entry calls on_tray_menu_event with its id. The menu with one reference
// for the caller, or the failure's text. Main thread.
std::expected<GtkMenu*, std::string> build_tray_menu(ShellApp& app, std::string_view status, bool status_enabled);

// Builds the start-up menu ("Démarrage…", disabled) and the icon "main" with
// the plain picture written under tray_picture_folder(data_dir) and the
// tooltip "Vórlix Fichiers", keeps it in `app` for the process's life and
// installs it as the target of AppHandle::refresh_tray. Main thread.
std::expected<void, std::string> create_tray(ShellApp& app, const std::filesystem::path& data_dir);

// The menu handler: "quit" and "open_folder" start quit_after_sync and
// open_first_space_folder on task threads and return; "status" and
// "settings" show the main window even after the user closed it; any other id
// does nothing. Main thread.
void on_tray_menu_event(ShellApp& app, std::string_view id);

}  // namespace vorlix::shell
