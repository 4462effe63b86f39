#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/app_context.h"
#include "shell/assets.h"
#include "shell/logging.h"
#include "shell/main_window.h"
#include "shell/page_window.h"
#include "shell/paths.h"
#include "shell/presentation.h"
#include "shell/setup.h"

namespace vorlix::shell {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct Launch {
  ShellApp* app = nullptr;
  AppContext context;
  bool started_at_login = false;
  bool set_up = false;
};

void* build_context_thread(void* out) {
  static_cast<Launch*>(out)->context = build_app_context(&page_assets());
  return nullptr;
}

// Built on a thread with a deep stack; failing to start it ends the process.
void build_context(Launch& launch) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &launch) != 0 || pthread_join(thread, nullptr) != 0) {
    std::fputs("Vórlix Fichiers : impossible de construire le contexte de l’application\n", stderr);
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
}

int fail_build(const std::string& reason) {
  std::fprintf(stderr, "Impossible de démarrer Vórlix Fichiers : %s\n", reason.c_str());
  return 0;
}

void on_second_instance(ShellApp& app, const std::vector<const char*>& argv) {
  if (has_autostart_flag(static_cast<int>(argv.size()), argv.data())) return;
  show_main_window(app, true);
}

// The primary's own command line starts the application; another launch's is
// handed over here.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (g_application_command_line_get_is_remote(command_line)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    on_second_instance(*launch->app, std::vector<const char*>(argv, argv + argc));
    g_strfreev(argv);
    return 0;
  }
  if (launch->set_up) return 0;
  launch->set_up = true;
  const app::CommandRouter router = make_command_router(*launch->app);
  for (const WindowConfig& config : launch->context.config.windows) {
    GtkWindow* window = create_main_window(*launch->app, config, launch->context.icon_rgba);
    attach_page(*launch->app, window, launch->context, config, router);
  }
  if (auto done = setup_app(*launch->app, launch->started_at_login, launch->context.config.updater); !done) {
    std::fprintf(stderr, "Impossible de démarrer Vórlix Fichiers : %s\n", done.error().c_str());
    launch->app->exit(1);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  forward_glib_logs();
  static Launch* const launch = new Launch;  // lives as long as the process
  launch->started_at_login = has_autostart_flag(argc, argv);
  build_context(*launch);

  // GApplication would silently run as a second, non-unique instance without
  // a session bus: refuse instead.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    const std::string reason = error->message;
    g_error_free(error);
    return fail_build(reason);
  }
  GtkApplication* application =
      gtk_application_new(launch->context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  launch->app = new ShellApp(application);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), launch);
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    const std::string reason = error->message;
    g_error_free(error);
    return fail_build(reason);
  }
  if (g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr) {
    return fail_build("pas de connexion au bus de session");
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    // Hands argv and the working directory to the running instance.
    g_application_run(G_APPLICATION(application), argc, argv);
    return 0;
  }
  // Only an exit with a status ends the program: hiding the last window does not.
  g_application_hold(G_APPLICATION(application));
  g_application_run(G_APPLICATION(application), argc, argv);
  return 0;
}

}  // namespace vorlix::shell
