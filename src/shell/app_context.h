// The program's static configuration: identity, the one window, the page's
// security policy, the updater's endpoint and key, the window icon, the package
// description and the grants of the shell operations the page may call.
//
// Everything here is a constant of the program; build_app_context cannot fail
// and its result never changes. Any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater/semver.h"

namespace vorlix::shell {

// The page's embedded files (defined with the embedded assets).
class AssetTable;

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = false;  // at creation
  bool resizable = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool devtools = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // A minisign public-key file (comment line and key line), base64 on one line.
  std::string public_key;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> csp_directives;  // in order
  UpdaterSettings updater;

  // The directives joined by "; ".
  std::string csp() const;
};

struct PackageDescription {
  std::string name;
  app::SemVer version;
  std::string authors;
  std::string description;
  std::string build_name;
};

// Which page may call one shell operation: only the program's own pages
// (`local`), from a window whose label equals one of `window_labels`.
struct CommandGrant {
  std::string operation;
  bool local = true;
  std::vector<std::string> window_labels;
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;  // static data of the program, never owned
  std::span<const std::uint8_t> icon_rgba;  // 32 × 32, RGBA, rows top to bottom
  PackageDescription package;
  std::vector<CommandGrant> grants;
};

inline constexpr std::string_view kAppIdentifier = "app.vorlix.fichiers";
inline constexpr std::string_view kMainWindowLabel = "onboarding";
inline constexpr int kIconSize = 32;

// The shell operations the page may call (the bridge's names for them).
inline constexpr std::string_view kOpMessageBox = "shell.message_box";
inline constexpr std::string_view kOpListen = "shell.listen";
inline constexpr std::string_view kOpUnlisten = "shell.unlisten";

AppContext build_app_context(const AssetTable* assets);

// The access decision for a page's call of a shell operation: granted only
// when a grant names the operation, the page is the program's own and the
// window label matches one of the grant's labels. Pure.
bool is_granted(std::string_view operation, bool local_page, std::string_view window_label);

// The refusal text of a call the bridge does not let through.
std::string command_not_allowed(std::string_view command);

}  // namespace vorlix::shell
