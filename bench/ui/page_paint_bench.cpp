// page_paint_bench [runs]
//
// Time from showing the window to the page's first contentful paint (the
// Paint Timing entry), the median of `runs` fresh processes (default 5), for
// the program's page and, in the same run, for a one-line static page served
// by the same scheme; prints both and their ratio. Needs a display (run it
// under tests/support/desktop-session --display).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/page_view.h"

namespace {

using vorlix::shell::AssetEntry;
using vorlix::shell::AssetIndexSlot;
using vorlix::shell::AssetTable;

// The baseline page's text. Its length in bytes is the uncompressed size recorded in the table
// entry below.
constexpr std::string_view kStaticPage = "<!doctype html><html lang=\"fr\"><p>Vórlix Fichiers</p></html>";

// The baseline: the one-line page as the only entry of a table.
const AssetTable& static_table() {
  // Built once, on the first call. The page is compressed at the highest Brotli quality into a
  // buffer of worst-case size, then cut to the length the encoder writes back through `size`. It
  // is static so that the entry below can point into it for the rest of the process.
  static std::string compressed = [] {
    std::string out(BrotliEncoderMaxCompressedSize(kStaticPage.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, kStaticPage.size(),
                          reinterpret_cast<const std::uint8_t*>(kStaticPage.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }();
  // The entry holds the compressed bytes and, as its third member, the uncompressed length.
  static const AssetEntry entries[] = {
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()},
       kStaticPage.size()}};
  // Maps the page's path to entry 0, the only entry.
  static const AssetIndexSlot index[] = {{"/index.html", 0}};
  static const AssetTable table{entries, index, {}, {}};
  return table;
}

// Wall-clock milliseconds since the epoch. This is the same scale as performance.timeOrigin +
// startTime in the page, so the two can be subtracted; a steady clock would not match it.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Shared by the polling timer and the script callback. shown_at is taken just before the window is
// shown, elapsed is set once a paint time arrives, and asking is true while an evaluation is
// pending.
struct Probe {
  WebKitWebView* view;
  double shown_at;
  std::optional<double> elapsed;
  bool asking = false;
};

// Asks the page for its first contentful paint, as wall-clock milliseconds.
gboolean ask_paint(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->elapsed) return G_SOURCE_REMOVE;
  // Skips this tick rather than start a second evaluation while one is pending, because the timer
  // fires every 10 ms.
  if (probe->asking) return G_SOURCE_CONTINUE;
  probe->asking = true;
  // The script returns 0 while no first-contentful-paint entry exists yet, so polling goes on
  // until one appears.
  webkit_web_view_evaluate_javascript(
      probe->view,
      "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
      " return e ? performance.timeOrigin + e.startTime : 0; })()",
      -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        // Cleared before any early return, so the next tick can ask again even when the evaluation
        // failed.
        probe->asking = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        const double painted_at = jsc_value_to_double(value);
        g_object_unref(value);
        // Example: shown at 1000.0 and painted at 1123.4 gives 123.4 ms.
        if (painted_at > 0) probe->elapsed = painted_at - probe->shown_at;
      },
      probe);
  return G_SOURCE_CONTINUE;
}

// One fresh process: show the window with the page loading, wait for its paint.
int child(bool program_page) {
  gtk_init(nullptr, nullptr);
  // The argument picks the program's own assets or the one-page table; everything after this is
  // the same for both.
  const AssetTable& table = program_page ? vorlix::shell::page_assets() : static_table();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  WebKitWebView* view =
      vorlix::shell::create_page_view(table, vorlix::shell::build_app_context(&table).config.csp(), {});
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  vorlix::shell::PageBridge bridge(view, [](vorlix::app::CommandInvocation&) { return false; });
  webkit_web_view_load_uri(view, std::string(vorlix::shell::kPageUri).c_str());
  // The start time is taken after the load has started and before the window is shown.
  Probe probe{view, now_ms(), std::nullopt};
  gtk_widget_show_all(window);
  g_timeout_add(10, ask_paint, &probe);
  // The loop drives the main context itself, blocking for events, until the probe has a time or 20
  // s of wall-clock time have passed. A page that never paints gives exit status 1.
  const double deadline = now_ms() + 20000;
  while (!probe.elapsed && now_ms() < deadline) g_main_context_iteration(nullptr, TRUE);
  if (!probe.elapsed) return 1;
  // The only output on stdout, which run_child reads back with fscanf.
  std::printf("%.3f\n", *probe.elapsed);
  return 0;
}

std::optional<double> run_child(const char* self, const char* kind) {
  // Runs this same binary in child mode, with stderr discarded so that only the printed time
  // reaches the pipe.
  const std::string command = std::string(self) + " --child " + kind + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  double ms = 0;
  const bool read = std::fscanf(out, "%lf", &ms) == 1;
  // A run counts only if a number was read and pclose reports exit status 0.
  return pclose(out) == 0 && read ? std::optional(ms) : std::nullopt;
}

std::optional<double> median_of(const char* self, const char* kind, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto ms = run_child(self, kind);
    // One failed run voids the whole median.
    if (!ms) return std::nullopt;
    times.push_back(*ms);
  }
  std::sort(times.begin(), times.end());
  // Takes the middle element; with an even count it is the upper one, so four sorted times a<b<c<d
  // give c. main keeps runs at least 1, so the vector is never empty here.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: any kind other than "page" measures the static page.
  if (argc == 3 && std::string_view(argv[1]) == "--child") return child(std::string_view(argv[2]) == "page");
  // A non-numeric or non-positive argument becomes 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // All static runs come first, then all page runs, each in a fresh process.
  const auto baseline = median_of(self.c_str(), "static", runs);
  const auto page = median_of(self.c_str(), "page", runs);
  if (!baseline || !page) {
    std::fprintf(stderr, "page_paint_bench: no first contentful paint (is there a display?)\n");
    return 1;
  }
  std::printf("first contentful paint after showing the window, median of %d fresh processes\n", runs);
  std::printf("  one-line static page: %8.1f ms\n", *baseline);
  std::printf("  the program's page:   %8.1f ms   ratio %.2f\n", *page, *page / *baseline);
  return 0;
}
