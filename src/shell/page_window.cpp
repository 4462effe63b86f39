/*
 * Builds the page for one window. It creates a page view under the data home, a bridge to the
 * command router, and an event sink that sends the application's events through that bridge, then
 * loads the window's page.
 */
#include "shell/page_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/page_bridge.h"
#include "shell/page_view.h"
#include "shell/paths.h"

namespace vorlix::shell {

void attach_page(ShellApp& app, GtkWindow* window, const AppContext& context, const WindowConfig& config,
                 app::CommandRouter router) {
  // Without a data home the set-up reports it; the page still shows, keeping nothing.
  const auto data_home = resolve_data_home();
  WebKitWebView* view = create_page_view(*context.assets, context.config.csp(),
                                         data_home ? std::optional(web_view_dir_of(*data_home)) : std::nullopt);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // The bridge registers its handler before the load, so the handler exists before any page script
  // can post. The sink keeps the shared bridge alive.
  auto bridge = app.manage(std::make_shared<PageBridge>(view, std::move(router)));
  app.set_event_sink([bridge](std::string_view event, std::string_view payload_json) {
    bridge->emit(std::string(event), std::string(payload_json));
  });
  // A config.url of "index.html" loads kPageUri.
  webkit_web_view_load_uri(view, ("vorlix://app/" + config.url).c_str());
}

}  // namespace vorlix::shell
