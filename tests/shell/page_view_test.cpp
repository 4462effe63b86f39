// The page in a real web view under Xvfb: served from the built-in table
// under its policy, the bridge's calls, events and message box, and the
// navigations it refuses. A test router stands in for the command layer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_invocation.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/page_view.h"
#include "support/temp_dir.h"
#include "vorlix/json.h"

// Last: it brings the X11 headers, whose macros clash with the names above.
#include "support/page_driver.h"

namespace vorlix::shell {
namespace {

using namespace std::chrono_literals;

using page_driver::run_js;
using page_driver::spin_for;
using page_driver::spin_until;
using page_driver::wait_loaded;

// Posts one message to the bridge as the page does; answers the envelope text.
std::string post(WebKitWebView* view, const std::string& message_js) {
  // The bridge answers postMessage with a promise, which the awaited script returns as JSON text.
  const std::string reply = run_js(view, "return await window.webkit.messageHandlers.vorlix.postMessage(" + message_js + ");");
  auto parsed = json::parse(reply);
  // The bridge's answer is envelope text wrapped as a JSON string, so it is unwrapped here. Any
  // other reply is returned raw so a failing check shows it.
  return parsed && parsed->kind() == json::Value::Kind::String ? parsed->as_string() : reply;
}

// The command layer's stand-in: a few names with known answers.
struct TestRouter {
  // This counts only the names the router handles; unknown names take their increment back. The
  // foreign-page test relies on this staying 0.
  std::atomic<int> calls{0};

  // Returning false leaves the name unhandled, and the envelope then reports "Command … not
  // found". Returning true means the reply was taken, even if it is answered later or never.
  bool operator()(app::CommandInvocation& invocation) {
    ++calls;
    const std::string& name = invocation.name;
    if (name == "answer") {
      invocation.reply.resolve(R"({"n":42,"texte":"À jour"})");
    } else if (name == "fail") {
      invocation.reply.reject("Stockage plein — libérez de l'espace");
    } else if (name == "args") {
      // This case expects a `slug` argument. Its answer joins the calling window's label and the
      // slug, for example "onboarding:équipe".
      const json::Value* slug = invocation.args.find("slug");
      invocation.reply.resolve(json::write_string(invocation.window_label + ":" + slug->as_string()));
    } else if (name == "later") {
      // The reply moves to a detached thread and is resolved 50 ms later from there. This checks
      // that answers given off the main thread still reach the page.
      std::thread([reply = std::move(invocation.reply)]() mutable {
        std::this_thread::sleep_for(50ms);
        reply.resolve(R"("plus tard")");
      }).detach();
    } else if (name == "drop") {
      // The reply is destroyed on another thread without an answer. The page then gets "ended
      // without an answer" instead of waiting forever.
      std::thread([reply = std::move(invocation.reply)] {}).detach();
    } else {
      --calls;
      return false;
    }
    return true;
  }
};

class PageViewTest : public ::testing::Test {
 protected:
  // The 480×640 size matches the photograph test. The view gets the built-in table, the program's
  // policy and a temporary data folder. The bridge is attached before the first load.
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 480, 640);
    view_ = create_page_view(page_assets(), build_app_context(&page_assets()).config.csp(), web_data_.path());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    bridge_ = std::make_unique<PageBridge>(view_, [this](app::CommandInvocation& i) { return router_(i); });
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
    // The page counts as ready only once its root element has children. This means the page's
    // script has rendered, not just that the document loaded.
    wait_mounted();
  }

  void TearDown() override {
    // The bridge goes first, while the view it was built on still exists. The final spin lets
    // queued main-loop work run before the next test.
    bridge_.reset();
    gtk_widget_destroy(window_);
    spin_for(50ms);
  }

  void wait_mounted() {
    wait_loaded(view_);
    spin_until([&] { return std::atoi(run_js(view_, "return document.getElementById('root').childElementCount;").c_str()) > 0; });
  }

  // Replaces the page's delivery function by one that records every call.
  void record_deliveries() {
    // Each call is recorded with its payload parsed from JSON. The script's result must be true,
    // showing the replacement was installed.
    ASSERT_EQ(run_js(view_, "window.__got = []; window.__vorlixDeliver = (h, e, i, p) => "
                            "window.__got.push({h, e, i, p: JSON.parse(p)}); return true;"),
              "true");
  }

  // The number of recorded deliveries to handlers at or above 1000 (the
  // page's own subscriptions use small handler ids).
  int delivery_count() { return std::atoi(run_js(view_, "return window.__got.filter(d => d.h >= 1000).length;").c_str()); }

  // This posts a subscription request and returns the id found in the envelope's value, or 0 if
  // the reply is not JSON.
  std::uint64_t listen(const std::string& event, int handler) {
    const std::string reply =
        post(view_, fmt::format(R"({{cmd: "shell.listen", args: {{event: "{}", handler: {}}}}})", event, handler));
    auto envelope = json::parse(reply);
    EXPECT_TRUE(envelope) << reply;
    return envelope ? *json::read_u64(*envelope->find("value")) : 0;
  }

  // Members are destroyed in reverse order. So bridge_ goes before router_, which its callback
  // uses, and the data folder is removed last.
  test::TempDir web_data_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  TestRouter router_;
  std::unique_ptr<PageBridge> bridge_;
};

TEST_F(PageViewTest, PageMountsAndIsPhotographedAt480x640) {
  EXPECT_EQ(webkit_web_view_get_uri(view_), std::string(kPageUri));
  EXPECT_EQ(run_js(view_, "return document.title;"), R"("Vórlix Fichiers")");
  EXPECT_EQ(run_js(view_, "return document.documentElement.lang;"), R"("fr")");
  // Developer extras must be off in the view's settings.
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)));
  EXPECT_TRUE(page_driver::photograph(window_, "page-480x640.png", 480, 640));
}

// The policy must block a script element added at runtime, as well as eval and new Function. The
// 100 ms wait gives an allowed inline script time to run.
TEST_F(PageViewTest, InjectedInlineScriptAndEvalDoNotRun) {
  const std::string result = run_js(view_, R"(
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    await new Promise(r => setTimeout(r, 100));
    let evaluated = 'ran';
    try { window.eval('1'); } catch (e) { evaluated = e.name; }
    let built = 'ran';
    try { new Function('return 1')(); } catch (e) { built = e.name; }
    return [window.__inline === undefined, evaluated, built];)");
  EXPECT_EQ(result, R"([true,"EvalError","EvalError"])");
}

// Each message must produce exactly this envelope. A handled answer, a rejection, an answer from a
// thread, a dropped reply, an unknown name, a refused name, invalid arguments and a message that
// is not {cmd, args} are each covered.
TEST_F(PageViewTest, CallsAnswerThroughTheEnvelope) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({cmd: "answer", args: {}})", R"({"ok":true,"value":{"n":42,"texte":"À jour"}})"},
      {R"({cmd: "fail", args: {}})", R"({"ok":false,"error":"Stockage plein — libérez de l'espace"})"},
      {R"({cmd: "args", args: {slug: "équipe"}})", R"({"ok":true,"value":"onboarding:équipe"})"},
      {R"({cmd: "later", args: {}})", R"({"ok":true,"value":"plus tard"})"},
      {R"({cmd: "drop", args: {}})", R"({"ok":false,"error":"Command drop ended without an answer"})"},
      {R"({cmd: "nope", args: {}})", R"({"ok":false,"error":"Command nope not found"})"},
      {R"({cmd: "shell.open", args: {}})", R"({"ok":false,"error":"Command shell.open not allowed"})"},
      {R"({cmd: "shell.listen", args: {event: "sync-status"}})",
       R"({"ok":false,"error":"invalid args `handler` for command `shell.listen`"})"},
      {R"({cmd: "shell.message_box", args: {title: "t", message: "m", kind: "info", buttons: ["a"]}})",
       R"({"ok":false,"error":"invalid args `buttons` for command `shell.message_box`"})"},
      {R"("answer")", R"({"ok":false,"error":"message invalide : {cmd, args} attendu"})"},
  };
  for (const auto& [message, envelope] : cases) EXPECT_EQ(post(view_, message), envelope) << message;
}

TEST_F(PageViewTest, SubscriptionsReceiveTheirEventsUntilEnded) {
  record_deliveries();
  // Two subscriptions to the same event must receive distinct ids.
  const std::uint64_t first = listen("sync-status", 1001);
  const std::uint64_t second = listen("sync-status", 1002);
  // This subscription to another event must receive nothing from the sync-status emit below.
  listen("update-status", 1003);
  EXPECT_NE(first, second);
  // Quotes, a closing script tag and U+2028 stay data: the payload is an argument.
  bridge_->emit("sync-status", R"({"state":"idle","detail":"'); window.__bad = 1; ('</script>)" "\u2028\"}");
  spin_until([&] { return delivery_count() >= 2; });
  // The extra 100 ms lets any unexpected third delivery arrive before counting.
  spin_for(100ms);
  const std::string detail = R"('); window.__bad = 1; ('</script>)" "\u2028";
  // Each record is [handler, event, subscription id, state, detail]. The hostile detail must come
  // back byte for byte.
  EXPECT_EQ(run_js(view_, "return window.__got.filter(d => d.h >= 1000).map(d => [d.h, d.e, d.i, d.p.state, d.p.detail]);"),
            fmt::format(R"([[1001,"sync-status",{},"idle",{}],[1002,"sync-status",{},"idle",{}]])", first,
                        json::write_string(detail), second, json::write_string(detail)));
  EXPECT_EQ(run_js(view_, "return window.__bad === undefined;"), "true");

  // Ending one subscription by its id leaves the other on the same event active.
  EXPECT_EQ(post(view_, fmt::format(R"({{cmd: "shell.unlisten", args: {{event: "sync-status", id: {}}}}})", first)),
            R"({"ok":true,"value":null})");
  bridge_->emit("sync-status", R"({"state":"syncing"})");
  spin_until([&] { return delivery_count() >= 3; });
  spin_for(100ms);
  // Handler 1001 appears once, before it was ended. Handler 1002 appears twice.
  EXPECT_EQ(run_js(view_, "return window.__got.filter(d => d.h >= 1000).map(d => d.h);"), "[1001,1002,1002]");
}

TEST_F(PageViewTest, EventsKeepTheOrderOfEmitsFromSeveralThreads) {
  record_deliveries();
  listen("tick", 2001);
  std::mutex order;
  int next = 0;
  std::vector<std::thread> threads;
  // 4 threads × 50 emits give 200 events. The mutex makes each seq number follow the order in
  // which emit was called.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(order);  // emit never waits, so it may be called under a lock
        bridge_->emit("tick", fmt::format(R"({{"seq":{}}})", next++));
      }
    });
  }
  for (auto& t : threads) t.join();
  spin_until([&] { return delivery_count() >= 200; });
  // The n-th delivery must carry seq n, so any reordering between threads fails.
  EXPECT_EQ(run_js(view_, "return window.__got.filter(d => d.h >= 1000).every((d, n) => d.p.seq === n);"), "true");
  // Exactly 200, so duplicates would also fail.
  EXPECT_EQ(delivery_count(), 200);
}

TEST_F(PageViewTest, ReloadDropsEverySubscription) {
  listen("sync-status", 3001);
  // A reload replaces the page's window object, so deliveries are recorded only after it is
  // mounted again.
  webkit_web_view_reload(view_);
  wait_mounted();
  record_deliveries();
  bridge_->emit("sync-status", R"({"state":"idle"})");
  // 300 ms gives a stale subscription time to deliver before the count is checked.
  spin_for(300ms);
  EXPECT_EQ(delivery_count(), 0);
  // A subscription made after the reload works normally.
  listen("sync-status", 3002);
  bridge_->emit("sync-status", R"({"state":"idle"})");
  spin_until([&] { return delivery_count() >= 1; });
  EXPECT_EQ(run_js(view_, "return window.__got.filter(d => d.h >= 1000).map(d => d.h);"), "[3002]");
}

// This returns the last visible message dialog among the toplevels, or null when none is shown.
// Only the list is freed, not the windows in it.
GtkDialog* open_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

// Pressing a button answers its label. Closing the window answers "Annuler", the box's second
// label.
TEST_F(PageViewTest, MessageBoxAnswersTheLabelPressedOrTheCancelLabel) {
  const std::string box =
      R"({cmd: "shell.message_box", args: {title: "Confirmer", message: "Resynchroniser cet espace ?",
          kind: "warning", buttons: ["Resynchroniser", "Annuler"]}})";
  // The confirm button pressed from a timer, once the box is up.
  g_timeout_add(100, [](gpointer) {
    GtkDialog* dialog = open_message_dialog();
    // The timer retries every 100 ms until the box is visible, then removes itself.
    if (dialog == nullptr) return gboolean(G_SOURCE_CONTINUE);
    // Response 0 belongs to the button whose label the expected answer shows, the first one.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, 0)));
    return gboolean(G_SOURCE_REMOVE);
  }, nullptr);
  EXPECT_EQ(post(view_, box), R"({"ok":true,"value":"Resynchroniser"})");
  // The box closed by its window's close control.
  g_timeout_add(100, [](gpointer) {
    GtkDialog* dialog = open_message_dialog();
    if (dialog == nullptr) return gboolean(G_SOURCE_CONTINUE);
    gtk_window_close(GTK_WINDOW(dialog));
    return gboolean(G_SOURCE_REMOVE);
  }, nullptr);
  EXPECT_EQ(post(view_, box), R"({"ok":true,"value":"Annuler"})");
}

// This counts only visible toplevels, so hidden windows do not look like new ones opening.
int toplevel_count() {
  GList* windows = gtk_window_list_toplevels();
  int n = 0;
  for (GList* w = windows; w != nullptr; w = w->next) n += gtk_widget_get_visible(GTK_WIDGET(w->data));
  g_list_free(windows);
  return n;
}

TEST_F(PageViewTest, NavigationsAwayAreRefusedAndNothingOpens) {
  // Each attempt is either a top-level navigation, a link click or a new-window request. The last
  // one targets the program's own page, yet still must not open a window.
  const char* attempts[] = {
      "location.href = 'https://example.invalid/';",
      "location.href = 'file:///etc/hostname';",  // where a dropped file would lead
      "const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.click();",
      "const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.target = '_blank';"
      " document.body.appendChild(a); a.click();",
      "window.__opened = window.open('https://example.invalid/');",
      "window.__opened = window.open('vorlix://app/index.html');",
  };
  const int windows = toplevel_count();
  for (const char* attempt : attempts) {
    run_js(view_, attempt);
    spin_for(300ms);
    // After each 300 ms wait, the view must still show the page and no visible window may have
    // been added.
    EXPECT_EQ(webkit_web_view_get_uri(view_), std::string(kPageUri)) << attempt;
    EXPECT_EQ(toplevel_count(), windows) << attempt;
  }
  // Only the last window.open result is left. It must be null, meaning even a request for the
  // program's own page opened nothing.
  EXPECT_EQ(run_js(view_, "return window.__opened === null;"), "true");
  // The program's own pages stay reachable.
  run_js(view_, "location.href = 'vorlix://app/index';");
  spin_until([&] { return std::string(webkit_web_view_get_uri(view_)) == "vorlix://app/index"; });
  wait_mounted();
  EXPECT_EQ(run_js(view_, "return document.title;"), R"("Vórlix Fichiers")");
}

// This supplies the file as a one-entry text/uri-list when the drop target asks for the data.
void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A file dragged from another window and dropped onto the page: the drop
// takes the file's address and the same document stays.
TEST_F(PageViewTest, ADroppedFileDoesNotNavigate) {
  const test::TempDir dir;
  const std::string dropped = (dir / "dropped.txt").string();
  std::ofstream(dropped) << "x";
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* source = gtk_event_box_new();
  gtk_widget_set_size_request(source, 120, 120);
  gtk_container_add(GTK_CONTAINER(source_window), source);
  GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  const std::string uri = "file://" + dropped;
  // The URI string is a local of the test body, so it outlives the drag that reads it.
  g_signal_connect(source, "drag-data-get", G_CALLBACK(give_uri), const_cast<char*>(uri.c_str()));
  bool delivered = false;  // the page took the file's data
  // A second handler on the same signal records that data was requested. The swapped connection
  // passes the flag pointer as the callback's only argument.
  g_signal_connect_swapped(source, "drag-data-get", G_CALLBACK(+[](bool* flag) { *flag = true; }), &delivered);
  // The windows are placed side by side, so the pointer can travel from the source into the page.
  gtk_window_move(GTK_WINDOW(window_), 400, 100);
  gtk_window_move(GTK_WINDOW(source_window), 50, 100);
  gtk_widget_show_all(source_window);
  spin_for(500ms);
  ASSERT_EQ(run_js(view_, "window.__over = 0; document.addEventListener('dragover', () => { window.__over += 1; });"
                          " return true;"),
            "true");
  int sx = 0, sy = 0, tx = 0, ty = 0;
  gdk_window_get_origin(gtk_widget_get_window(source), &sx, &sy);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &tx, &ty);
  // xdotool drives the pointer while this thread keeps both windows' loop
  // running; the button is released only once the page has seen the drag.
  auto drive = [](const std::string& steps) {
    std::atomic<bool> done = false;
    std::thread driver([&] {
      std::system(("xdotool " + steps).c_str());
      done = true;
    });
    spin_until([&] { return done.load(); });
    driver.join();
  };
  // The button is pressed inside the source, moved 20 px to start a drag, then moved into the view
  // at (100, 300).
  drive(fmt::format("mousemove {} {} sleep 0.2 mousedown 1 sleep 0.2 mousemove {} {} sleep 0.2 mousemove {} {}",
                    sx + 60, sy + 60, sx + 80, sy + 80, tx + 100, ty + 300));
  // The pointer is nudged 2 px at a time, at most 50 times, until the page has counted three
  // dragover events.
  for (int step = 0; step < 50 && std::atoi(run_js(view_, "return window.__over;").c_str()) < 3; ++step) {
    drive("mousemove_relative 2 2 sleep 0.1");
  }
  drive("mousemove_relative 2 2 sleep 1 mouseup 1");
  // This waits up to 10 s for the page to request the file's data, then 1 s more for any
  // navigation to happen.
  spin_until([&] { return delivered; }, 10s);
  spin_for(1s);
  EXPECT_TRUE(delivered);
  // When WebKit follows the drop it asks to navigate to the file, which the
  // policy refuses; either way the same document is still there.
  EXPECT_GE(std::atoi(run_js(view_, "return window.__over;").c_str()), 3);
  EXPECT_EQ(webkit_web_view_get_uri(view_), std::string(kPageUri));
  gtk_widget_destroy(source_window);
}

// WebKit's own default is a folder named after the executable in the data and
// cache homes, which every copy of the program on the account would share.
TEST(PageViewData, WebKitKeepsItsFilesInTheGivenFolderOrNowhere) {
  namespace fs = std::filesystem;
  // These are WebKit's default folders, named after the program in the cache and data homes.
  const fs::path shared_cache = fs::path(g_get_user_cache_dir()) / g_get_prgname();
  const fs::path shared_data = fs::path(g_get_user_data_dir()) / g_get_prgname();
  fs::remove_all(shared_cache);  // a view on WebKit's default context may have left them
  fs::remove_all(shared_data);
  const test::TempDir folder;
  const std::string csp = build_app_context(&page_assets()).config.csp();
  // One view gets the temporary folder and must persist its data. The other gets none and must be
  // ephemeral.
  for (const std::optional<fs::path>& data_folder : {std::optional(folder.path()), std::optional<fs::path>()}) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* view = create_page_view(page_assets(), csp, data_folder);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
    wait_loaded(view);
    EXPECT_EQ(webkit_web_view_is_ephemeral(view), !data_folder);
    spin_for(500ms);
    gtk_widget_destroy(window);
  }
  // WebKit writes its folders after the views close, so this polls until both appear.
  spin_until([&] { return fs::exists(folder / "cache" / "WebKitCache") && fs::exists(folder / "storage"); });
  EXPECT_TRUE(fs::exists(folder / "cache" / "WebKitCache"));
  EXPECT_TRUE(fs::exists(folder / "storage"));
  // Neither run may have created the shared default folders that were removed at the start.
  EXPECT_FALSE(fs::exists(shared_cache)) << shared_cache;
  EXPECT_FALSE(fs::exists(shared_data)) << shared_data;
}

// A page that is not the program's own calls nothing, not even the shell's
// own operations, though the handler is there.
TEST(ForeignPage, EveryCallIsRefusedAndNothingRuns) {
  // This is a plain view, not one made by create_page_view, loading a page from an https origin. A
  // bridge is still attached to it.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  TestRouter router;
  auto bridge = std::make_unique<PageBridge>(view, [&](app::CommandInvocation& i) { return router(i); });
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<p>ailleurs</p>", "https://foreign.example/");
  wait_loaded(view);
  // Routed commands and the shell's own subscription command are both refused by name.
  EXPECT_EQ(post(view, R"({cmd: "answer", args: {}})"), R"({"ok":false,"error":"Command answer not allowed"})");
  EXPECT_EQ(post(view, R"({cmd: "shell.listen", args: {event: "sync-status", handler: 1}})"),
            R"({"ok":false,"error":"Command shell.listen not allowed"})");
  // The router never runs, which the call counter shows by staying at 0.
  EXPECT_EQ(router.calls, 0);
  bridge.reset();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace vorlix::shell
