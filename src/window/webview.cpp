#include "window/webview.hpp"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "shell/app_config.hpp"
#include "window/page_scheme.hpp"
#include "window/url_opener.hpp"

namespace node_lib::window {

using shell::kPageHost;
using shell::kPageScheme;
using shell::kPageUrl;

namespace {

void answer_page_request(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = serve_page(path != nullptr ? path : "/");
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool own_origin(std::string_view uri) {
  return uri.starts_with(std::string(kPageScheme) + "://" + std::string(kPageHost) + "/");
}

// The page stays on its own origin; a link elsewhere that the user follows goes to the desktop's
// handler (within the opener's scope), never into this view.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  const auto* test_url = static_cast<const std::string*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool admitted = uri != nullptr && (own_origin(uri) || (test_url != nullptr && uri == *test_url));
  if (admitted && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) (void)open_url(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

WebKitWebView* make_page_view(const BridgeHandlers* handlers, const std::string& test_url) {
  // A context of the view's own, not the default one that lives as long as the program: when the
  // view goes, the web engine's network process goes with the context.
  WebKitWebContext* context = webkit_web_context_new();
  register_page_scheme(context);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);  // the view's own reference keeps it
  // In the compositing mode the view does not paint what an expose asks for: on an X11 desktop
  // without a compositor, where a closed menu was stays unpainted until the page draws again. The
  // page is small and mostly still, so it is drawn without that mode.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Kept for the view's life: the policy compares every navigation with it.
  auto* admitted = test_url.empty() ? nullptr : new std::string(test_url);
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide_policy), admitted,
                        +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                        static_cast<GConnectFlags>(0));
  install_bridge(view, handlers);
  const std::string url = admitted != nullptr ? *admitted : std::string(kPageUrl);
  webkit_web_view_load_uri(view, url.c_str());
  return view;
}

void deliver_event(WebKitWebView* view, std::string_view name, const std::string& payload_json) {
  // The page's bridge dispatches to its listeners; before it exists the event has nowhere to go.
  const std::string script = "window.ostrelBridge && window.ostrelBridge.emit(" +
                             nlohmann::json(std::string(name)).dump() + ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace node_lib::window
