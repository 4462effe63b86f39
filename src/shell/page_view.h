// The web view that shows the page, served from the program's own assets
// under the scheme "vorlix" with host "app".
//
// Only the program's page is ever shown: navigations anywhere but
// vorlix://app/ are refused (links, `location`, dropped files), no new window
// is ever opened and no address goes on to a browser or opener. Developer
// extras are off. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vorlix::shell {

inline constexpr std::string_view kPageUri = "vorlix://app/index.html";

// True for an address of the program's own page (vorlix://app/…).
bool is_app_page(std::string_view uri);

// A new web view (floating reference, for packing into a window) whose web
// context serves `assets` (which must outlive it) with the policy
// `csp_directives` (joined by "; ") plus the page's script hashes. Load
// kPageUri to show the page. WebKit keeps its data under `data_folder` and its
// cache under `data_folder`/"cache" (created when first needed); with no
// folder it keeps them in memory only and writes nothing.
WebKitWebView* create_page_view(const AssetTable& assets, std::string csp_directives,
                                const std::optional<std::filesystem::path>& data_folder);

}  // namespace vorlix::shell
