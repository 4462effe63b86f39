#include "shell/page_view.h"

#include <webkit2/webkit2.h>

#include "vorlix/log.h"

namespace vorlix::shell {
namespace {

constexpr std::string_view kLogTarget = "vorlix_drive_lib::webview";

// The scheme handler's data. One is allocated per context in create_page_view and deleted by the
// context's destroy callback, so serve can read it on every request.
struct ServedPage {
  const AssetTable* assets;
  std::string csp_directives;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const ServedPage*>(data);
  if (!is_app_page(webkit_uri_scheme_request_get_uri(request))) return finish_not_found(request);
  const auto response = answer_page_request(*page->assets, webkit_uri_scheme_request_get_path(request),
                                            page->csp_directives);
  // An empty answer from answer_page_request ends as not found; serve checks nothing else.
  if (!response) return finish_not_found(request);

  // g_bytes_new copies the body, so the response no longer depends on `response`. Once the request
  // is finished, the bytes, the stream and the response each drop their local reference.
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, gint64(response->body.size()));
  webkit_uri_scheme_response_set_status(answer, 200, "OK");
  webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
  // Headers set here replace WebKit's own: Content-Type must be among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  // The Content-Security-Policy header is added only when the answer carries a policy.
  if (response->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE keeps WebKit's default handling for response decisions. Only navigation and
  // new-window decisions are judged here, and both carry a navigation action.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri != nullptr ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    log(LogLevel::Warn, kLogTarget, "navigation hors de la page refusée");
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision was taken here.
  return TRUE;
}

// Never WebKit's default folders, named after the executable in the person's
// data and cache homes: every copy of the program on the account would share
// them, whatever data home it was given.
WebKitWebsiteDataManager* website_data_manager(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return webkit_website_data_manager_new_ephemeral();
  return webkit_website_data_manager_new("base-data-directory", data_folder->c_str(), "base-cache-directory",
                                         (*data_folder / "cache").c_str(), nullptr);
}

}  // namespace

bool is_app_page(std::string_view uri) { return uri.starts_with("vorlix://app/"); }

WebKitWebView* create_page_view(const AssetTable& assets, std::string csp_directives,
                                const std::optional<std::filesystem::path>& data_folder) {
  WebKitWebsiteDataManager* data = website_data_manager(data_folder);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the manager, so the local reference is dropped at once.
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(
      context, "vorlix", serve, new ServedPage{&assets, std::move(csp_directives)},
      [](gpointer data) { delete static_cast<ServedPage*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebKit then treats vorlix: as a secure origin and allows cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorlix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorlix");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  // The view holds the context and settings it was built with, so the local references go.
  g_object_unref(settings);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // Returning null means no new view is ever made, whatever the page asked for.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                     log(LogLevel::Warn, kLogTarget, "nouvelle fenêtre refusée");
                     return static_cast<GtkWidget*>(nullptr);
                   }),
                   nullptr);
  return view;
}

}  // namespace vorlix::shell
