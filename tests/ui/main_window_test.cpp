// The finished page in the program's real web view under Xvfb, behind the real
// bridge, with a scripted router standing in for the command layer: the main
// view mounts, follows a "sync-status" event and is photographed at 480 × 640.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/commands/command_invocation.h"
#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/page_view.h"

// Last: it brings the X11 headers, whose macros clash with the names above.
#include "support/page_driver.h"

namespace vorlix::shell {
namespace {

using page_driver::run_js;
using page_driver::spin_until;
using page_driver::wait_loaded;

// The answers of a signed-in account whose first run is complete.
const std::map<std::string, std::string> kAnswers = {
    {"get_app_status",
     R"({"finder_integration":false,"finder_legacy_folders":false,"server_url":"https://drive.example.test",)"
     R"("signed_in":true,"user_email":"camille@example.test","user_name":"Camille","onboarding_done":true,"resume_pending":false})"},
    {"get_sync_status",
     R"({"state":"syncing","detail":null,"last_sync":null,"progress":{"done":3,"total":10,"current":"Photos/été.jpg"},"guard":null,"needs_2fa":false})"},
    {"get_quota", R"({"used_bytes":3435973837,"max_bytes":10737418240,"percent":32})"},
    {"recent_activity",
     R"([{"ts":"2026-12-13 14:30:00","action":"upload","rel_path":"Documents/rapport.pdf","direction":"up","detail":null},)"
     R"({"ts":"2026-12-13 14:20:00","action":"blocked","rel_path":"Photos/<img src=x onerror=alert(1)>.jpg","direction":"up","detail":"Nom refusé par le serveur"},)"
     R"({"ts":"2026-12-13 14:10:00","action":"conflict","rel_path":"Notes.txt","direction":null,"detail":"copie conservée : Notes (conflit).txt"}])"},
    {"get_paused", "false"},
    {"get_autostart", "true"},
    {"list_sync_contexts",
     R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/home/camille/Vórlix Fichiers"}])"},
    {"sync_now", "null"},
};

bool scripted_router(app::CommandInvocation& invocation) {
  const auto answer = kAnswers.find(invocation.name);
  if (answer == kAnswers.end()) return false;
  invocation.reply.resolve(answer->second);
  return true;
}

TEST(MainWindow, MainViewFollowsTheCoreAndIsPhotographed) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  WebKitWebView* view = create_page_view(page_assets(), build_app_context(&page_assets()).config.csp(), {});
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  auto bridge = std::make_unique<PageBridge>(view, scripted_router);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
  wait_loaded(view);

  const auto label = [&] {
    return run_js(view, "const d = document.querySelector('[role=img]'); return d ? d.getAttribute('aria-label') : null;");
  };
  spin_until([&] { return label() == R"x("Indicateur d'état : Synchronisation… (3 / 10)")x"; });
  EXPECT_EQ(label(), R"x("Indicateur d'état : Synchronisation… (3 / 10)")x");

  bridge->emit("sync-status",
               R"({"state":"idle","detail":null,"last_sync":null,"progress":null,"guard":null,"needs_2fa":false})");
  spin_until([&] { return label() == R"("Indicateur d'état : À jour")"; });
  EXPECT_EQ(label(), R"("Indicateur d'état : À jour")");
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('li').length;"), "3");
  EXPECT_EQ(run_js(view, "return document.querySelectorAll('img').length;"), "0");
  EXPECT_EQ(run_js(view, "return document.documentElement.scrollWidth <= 480;"), "true");

  // The folder is shared with the page flows, which may not have run first.
  const char* shots = std::getenv("VORLIX_UI_SHOTS");
  const std::string dir = shots != nullptr ? shots : ".";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/window-main-480x640.png";
  EXPECT_TRUE(page_driver::photograph(window, path, 480, 640)) << path;

  bridge.reset();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace vorlix::shell
