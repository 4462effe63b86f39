// The page built into the program: the generated table against ui/dist, the
// answer to each kind of request path, and the embed tool's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/page_view.h"
#include "support/temp_dir.h"
#include "vorlix/encoding.h"
#include "vorlix/hash.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;

// This reads the whole file as raw bytes. A missing file gives an empty string, because the
// unopened stream yields nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one entry of the table whose path ends with `extension`.
std::string entry_path(std::string_view extension) {
  // This returns the first match in table order. An empty string means no entry matched, and later
  // lookups with it fail.
  for (const auto& [path, bytes] : page_assets().list()) {
    if (path.ends_with(extension)) return path;
  }
  return {};
}

// The table must hold exactly four entries, ordered png, js, html, css. Each entry's bytes must
// equal the file at the same path under the dist folder.
TEST(PageAssets, EntriesAreTheDistFilesInTableOrder) {
  const auto entries = page_assets().list();
  ASSERT_EQ(entries.size(), 4u);
  const std::string_view extensions[] = {".png", ".js", ".html", ".css"};
  std::size_t files = 0;
  // Counting the regular files in the dist folder checks that no built file was left out of the
  // table.
  for (const auto& file : fs::recursive_directory_iterator(VORLIX_UI_DIST)) files += file.is_regular_file();
  EXPECT_EQ(files, 4u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [path, bytes] = entries[i];
    EXPECT_TRUE(path.ends_with(extensions[i])) << path;
    // substr(1) drops the table path's leading slash so it can be joined under the dist folder.
    EXPECT_EQ(bytes, read_file(fs::path(VORLIX_UI_DIST) / path.substr(1))) << path;
    EXPECT_EQ(page_assets().get(path), bytes) << path;
  }
  EXPECT_EQ(entries[2].first, "/index.html");
}

// Lookup is exact. There is no case folding and no added or removed slash, and neither the empty
// path nor "/" maps to index.html.
TEST(PageAssets, GetMatchesExactPathsOnly) {
  EXPECT_TRUE(page_assets().get("/index.html"));
  for (const char* key : {"index.html", "/INDEX.html", "/index.html/", "/index", "", "/"}) {
    EXPECT_FALSE(page_assets().get(key)) << key;
  }
}

TEST(PageAssets, ScriptHashIsTheDigestOfTheDecodedScript) {
  const std::string script = *page_assets().get(entry_path(".js"));
  // A SHA-256 digest is 32 bytes, which base64 makes 44 characters. Adding the 8 characters of
  // "'sha256-" and the closing quote gives 53.
  const std::string hash = "'sha256-" + base64_encode(sha256_digest(script)) + "'";
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(page_assets().policy_hashes("/index.html"), std::vector<std::string>{hash});
  // Any HTML path gets the same hash, even one that is not in the table.
  EXPECT_EQ(page_assets().policy_hashes("/other.html"), std::vector<std::string>{hash});
}

// Paths with no exact entry fall back to /index.html: the empty path, "/", a missing extension and
// folders. Percent-escapes are decoded before lookup, so "%69" gives 'i'.
TEST(PageRequest, EveryPathResolvesAsTheTableSays) {
  const std::string script = entry_path(".js");
  const std::string style = entry_path(".css");
  const std::string logo = entry_path(".png");
  std::string encoded_script = script;
  // This percent-encodes the first hyphen of the script path, so the case checks decoding against
  // a real entry's name.
  encoded_script.replace(encoded_script.find('-'), 1, "%2D");
  struct Case {
    std::string path, key, type;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/nope/", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/%69ndex.html", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {encoded_script, script, "text/javascript"},
      {style, style, "text/css"},
      {logo, logo, "image/png"},
  };
  // HTML answers must carry the configured directives plus a script-src allowing 'self' and the
  // script's hash. Other types carry no policy at all.
  const std::string directives = build_app_context(&page_assets()).config.csp();
  const std::string policy = directives + "; script-src 'self' " + page_assets().policy_hashes("/index.html")[0];
  for (const Case& c : cases) {
    const auto response = answer_page_request(page_assets(), c.path, directives);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->key, c.key) << c.path;
    EXPECT_EQ(response->content_type, c.type) << c.path;
    EXPECT_EQ(response->body, *page_assets().get(c.key)) << c.path;
    if (c.type == "text/html") {
      EXPECT_EQ(response->content_security_policy, policy) << c.path;
    } else {
      EXPECT_FALSE(response->content_security_policy) << c.path;
    }
  }
}

// Only the vorlix scheme with host exactly "app" followed by a path counts as the program's page.
// "app.evil", a missing path and other schemes containing the text are all refused.
TEST(PageOrigin, OnlyTheProgramsOwnPageIsLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"vorlix://app/x", true},       {"vorlix://app/index.html", true}, {"vorlix://app/", true},
      {"vorlix://other/", false},     {"vorlix://app.evil/", false},     {"vorlix://app", false},
      {"https://app/", false},        {"file:///tmp/vorlix://app/", false}, {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, local] : cases) EXPECT_EQ(is_app_page(uri), local) << uri;
}

// A dist of anything but the four expected files is refused, nothing written.
TEST(EmbedAssets, RefusesADistOfOtherFiles) {
  const test::TempDir dir;
  fs::create_directories(dir / "dist" / "assets");
  // Every file holds just "x". The tool is judged only on the set of file names, not on their
  // contents.
  auto write = [&](const std::string& name) { std::ofstream(dir / "dist" / name) << "x"; };
  for (const char* name : {"index.html", "assets/a-1.js", "assets/a-2.css", "assets/l-3.png"}) write(name);
  const fs::path output = dir / "table.cpp";
  const std::string command = std::string(EMBED_ASSETS) + " " + (dir / "dist").string() + " " + output.string();
  // The four expected files alone must succeed and write the table.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(output));
  for (const char* extra : {"assets/b-4.js", "other.html", "assets/font.woff2", "assets/page.html"}) {
    // The output is removed before each run, so its absence afterward proves the refused run wrote
    // nothing.
    fs::remove(output);
    write(extra);
    EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0) << extra;
    EXPECT_FALSE(fs::exists(output)) << extra;
    // The extra file is removed again, so each round adds exactly one unexpected file to the valid
    // four.
    fs::remove(dir / "dist" / extra);
  }
  // After the loop, the dist folder holds the valid four again. Removing the stylesheet leaves
  // three files, which must also be refused.
  fs::remove(dir / "dist" / "assets/a-2.css");
  EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace vorlix::shell
