/*
 * Assembles the program's constant AppContext from fixed window, policy, updater and package
 * values, and decides which page calls to shell operations are let through. The grant list is
 * built once; the context holds a copy of it and is_granted consults it.
 */
#include "shell/app_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/updates/app_version.h"

namespace vorlix::shell {

// 32 × 32 pixels of 4 bytes each gives 4096 bytes, exposed through icon_rgba.
extern const std::uint8_t kWindowIconRgba[4096];

namespace {

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = "Vórlix Fichiers";
  w.width = 480;
  w.height = 640;
  w.min_width = 420;
  w.min_height = 560;
  w.center = true;
  w.visible = false;
  return w;
}

// The page reaches the core through a script message handler, which needs no
// address: the page may connect nowhere.
std::vector<std::string> csp_directives() {
  return {
      "default-src 'self'",  "connect-src 'none'",  "img-src 'self' data:", "style-src 'self' 'unsafe-inline'",
      "object-src 'none'",   "base-uri 'none'",     "form-action 'none'",   "frame-src 'none'",
  };
}

UpdaterSettings updater_settings() {
  // Only the public half of the signing key is part of the program.
  return {{"https://telechargement.vorlix.app/drive/latest.json"},
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDM2MzI0OThGQ0Y5OEFGNwpSV1QzaXZuOG1DUmpRMGxnOG41bWpIYndr"
          "bHR5Zm4vTFd3dTVXdWFzK293OEZlQ2xsajN5MTl4Vwo="};
}

const std::vector<CommandGrant>& command_grants() {
  // Built once, on first call, by the static initialiser. Each of the three operations is granted
  // to local pages in the "onboarding", "settings" and "tray" windows.
  static const std::vector<CommandGrant> grants = [] {
    std::vector<CommandGrant> out;
    for (std::string_view op : {kOpMessageBox, kOpListen, kOpUnlisten}) {
      out.push_back({std::string(op), true, {"onboarding", "settings", "tray"}});
    }
    return out;
  }();
  return grants;
}

}  // namespace

// With these eight directives the result is "default-src 'self'; connect-src 'none'; …", kept in
// their order.
std::string AppConfig::csp() const { return fmt::format("{}", fmt::join(csp_directives, "; ")); }

AppContext build_app_context(const AssetTable* assets) {
  AppContext ctx;
  ctx.config.product_name = "Vorlix Fichiers";
  ctx.config.main_binary_name = "vorlix-fichiers";
  ctx.config.version = std::string(app::kAppVersion);
  ctx.config.identifier = std::string(kAppIdentifier);
  ctx.config.windows = {main_window_config()};
  ctx.config.csp_directives = csp_directives();
  ctx.config.updater = updater_settings();
  ctx.assets = assets;
  ctx.icon_rgba = std::span<const std::uint8_t>(kWindowIconRgba);
  ctx.package = {"Vorlix Fichiers", *app::parse_semver(app::kAppVersion), "Vorlix",
                 "Vórlix Fichiers — client de synchronisation de bureau", "vorlix-drive"};
  ctx.grants = command_grants();
  return ctx;
}

bool is_granted(std::string_view operation, bool local_page, std::string_view window_label) {
  const auto& grants = command_grants();
  const auto grant = std::find_if(grants.begin(), grants.end(),
                                  [&](const CommandGrant& g) { return g.operation == operation; });
  // An operation that no grant names is refused, whatever the page or window.
  if (grant == grants.end()) return false;
  // A local-only grant refuses any page that is not the program's own; a grant that is not
  // local-only lets every page on to the label test.
  if (grant->local && !local_page) return false;
  // The label must match one entry exactly: "shell.listen" called by a local page in window
  // "settings" is granted, but the same call from a window labelled "main" is refused.
  return std::find(grant->window_labels.begin(), grant->window_labels.end(), window_label) !=
         grant->window_labels.end();
}

std::string command_not_allowed(std::string_view command) { return fmt::format("Command {} not allowed", command); }

}  // namespace vorlix::shell
