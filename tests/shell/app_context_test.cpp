/*
 * Checks the fixed application context that build_app_context returns for a null argument: product
 * identity and version, the single window, the content security policy, the updater endpoint and
 * key, the 32-pixel icon, and the table that decides which page operations are granted. Each test
 * builds its own context, so the tests share no state.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vorlix/encoding.h"

namespace vorlix::shell {
namespace {

TEST(AppContext, IdentityWindowAndPolicy) {
  const AppContext ctx = build_app_context(nullptr);
  EXPECT_EQ(ctx.config.product_name, "Vorlix Fichiers");
  EXPECT_EQ(ctx.config.main_binary_name, "vorlix-fichiers");
  EXPECT_EQ(ctx.config.version, "0.1.0-beta.5");
  EXPECT_EQ(ctx.config.identifier, "app.vorlix.fichiers");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "onboarding");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vórlix Fichiers");
  // Comparing the four sizes as one tuple makes a failure print all of them together.
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(480, 640, 420, 560));
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.devtools);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_EQ(ctx.config.csp(),
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
  EXPECT_EQ(ctx.package.description, "Vórlix Fichiers — client de synchronisation de bureau");
  EXPECT_EQ(ctx.package.build_name, "vorlix-drive");
  // The version's pre-release part is split on dots, so "beta.5" becomes the two identifiers
  // "beta" and "5".
  EXPECT_EQ(ctx.package.version.pre_release, (std::vector<std::string>{"beta", "5"}));
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const UpdaterSettings u = build_app_context(nullptr).config.updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  // The endpoint is pinned by its total length, its scheme and its path suffix, so any other
  // endpoint must also be exactly 51 characters long.
  EXPECT_EQ(u.endpoints[0].size(), 51u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(u.endpoints[0].ends_with("/drive/latest.json"));
  ASSERT_EQ(u.public_key.size(), 152u);
  // The key is stored as standard padded base64, but base64url_decode takes the URL alphabet
  // without padding. So '+' becomes '-', '/' becomes '_', and the trailing '=' characters are cut.
  // If the key were all '=', npos + 1 would wrap to 0 and erase everything.
  std::string url_form = u.public_key;
  std::replace(url_form.begin(), url_form.end(), '+', '-');
  std::replace(url_form.begin(), url_form.end(), '/', '_');
  url_form.erase(url_form.find_last_not_of('=') + 1);
  const auto file = base64url_decode(url_form);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  // The key itself is on the line after the first line feed of the decoded file.
  const std::string key_line = file->substr(file->find('\n') + 1);
  EXPECT_EQ(key_line.size(), 57u);  // "RW" + 54 base64 characters + line feed
  EXPECT_TRUE(key_line.starts_with("RW"));
}

TEST(AppContext, IconIsTheLogoAt32Pixels) {
  const auto icon = build_app_context(nullptr).icon_rgba;
  // 32 by 32 pixels at 4 bytes of RGBA each gives 4096 bytes.
  ASSERT_EQ(icon.size(), 4096u);
  // Pixels are stored row by row, so pixel (x, y) starts at byte (y * 32 + x) * 4. Alpha is the
  // fourth byte: (16, 3) reads byte 451.
  auto alpha = [&](int x, int y) { return icon[(y * kIconSize + x) * 4 + 3]; };
  auto red = [&](int x, int y) { return icon[(y * kIconSize + x) * 4]; };
  EXPECT_EQ(alpha(0, 0), 0);    // transparent outside the rounded square
  EXPECT_EQ(alpha(16, 3), 255);  // navy border
  EXPECT_LT(red(16, 3), 40);
  EXPECT_GT(red(12, 12), 220);  // white folder
}

TEST(AppContext, AccessDecision) {
  struct Case {
    std::string_view op;
    bool local;
    std::string_view label;
    bool granted;
  };
  // Each row gives the operation, whether the page is local, the window label and the expected
  // decision. The granted rows all combine a local page, an exact label and an operation that has
  // a grant.
  const Case cases[] = {
      {"shell.message_box", true, "onboarding", true},
      {"shell.listen", true, "onboarding", true},
      {"shell.unlisten", true, "settings", true},
      {"shell.listen", true, "tray", true},
      {"shell.listen", false, "onboarding", false},   // a foreign page
      {"shell.listen", true, "Onboarding", false},    // labels match exactly
      {"shell.listen", true, "onboarding2", false},
      {"shell.open_url", true, "onboarding", false},  // no grant
      {"", true, "onboarding", false},
  };
  for (const Case& c : cases) {
    // The row's fields are streamed into the failure message so the failing case can be
    // identified.
    EXPECT_EQ(is_granted(c.op, c.local, c.label), c.granted) << c.op << " " << c.local << " " << c.label;
  }
  // The refusal text puts the command name between fixed words.
  EXPECT_EQ(command_not_allowed("login"), "Command login not allowed");
}

}  // namespace
}  // namespace vorlix::shell
