/*
 * Creates the web view for the program's page, serves that page from a private scheme and keeps
 * navigation on its origin. make_page_view registers the scheme and connects its handlers before
 * it starts the load, so the first navigation already passes the policy check. The hooks pointer
 * travels as signal data and is read in later callbacks, so the hooks must outlive the view and a
 * running script. If they name a script and a result file, the first finished load runs the script
 * and its outcome is written as JSON. Events for the page go in as evaluated script.
 */
#include "shell/webview.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/app_config.hpp"
#include "shell/page_scheme.hpp"
#include "shell/url_opener.hpp"

namespace node_lib::shell {

namespace {

void answer_page_request(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = serve_page(path != nullptr ? path : "/");
  // Copies the body, since WebKit may still read the stream after `page` has ended with this
  // function.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated header names as separate entries.
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the request hold references of their own, so the local ones are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_page_scheme(WebKitWebContext* context) {
  // The flag covers the process, not the context: a second context would be left without the
  // scheme. That suffices while the caller passes the default context, where registering the
  // scheme again would be an error.
  static bool registered = false;
  if (registered) return;
  registered = true;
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
  const auto* hooks = static_cast<const PageTestHooks*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The test address is admitted only by exact match, so a different path on the same host is not
  // covered by it.
  const bool admitted = uri != nullptr && (own_origin(uri) || (hooks != nullptr && !hooks->url.empty() && uri == hooks->url));
  // A new-window request falls through even for the page's own address, so no second view is
  // opened from here.
  if (admitted && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Without a user gesture the address is dropped silently. The opener's result does not matter,
  // as the view refuses the navigation in either case.
  if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) (void)open_url(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Written whole under a temporary name, then renamed: a test polling for the file never reads half.
void write_test_result(const PageTestHooks& hooks, const nlohmann::json& result) {
  // Lies in the same folder as the result, so the rename stays within one file system.
  const std::string partial = hooks.result_file + ".partial";
  // The temporary stream closes at the end of this statement, which puts the data in the file
  // before the rename.
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << result.dump();
  std::error_code ignored;
  std::filesystem::rename(partial, hooks.result_file, ignored);
}

// Writes one object either way: a script that returns 2 gives {"value":2}, one that throws gives
// {"error": and the message}.
void test_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  const auto* hooks = static_cast<const PageTestHooks*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    write_test_result(*hooks, {{"error", error != nullptr ? error->message : "the script failed"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  // Undefined has no JSON form and is recorded as null.
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  // Parsing is told not to throw, because an exception would pass into the C code that made this
  // callback.
  write_test_result(*hooks, {{"value", text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nullptr}});
  g_free(text);
  g_object_unref(value);
}

void run_test_script(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnecting matches both function and data, so `data` must be the pointer given at
  // connection. A later load in the same view then does not run the script again.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(run_test_script), data);  // once
  const auto* hooks = static_cast<const PageTestHooks*>(data);
  std::ifstream in(hooks->script_file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string script = body.str();
  // The text runs as the body of an async function, so it can await, and what it returns is what
  // test_script_done receives.
  webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, nullptr, test_script_done,
                                                 const_cast<PageTestHooks*>(hooks));
}

}  // namespace

// The view comes back with a floating reference, which the container it is placed in takes over.
// Null hooks give the normal page without a test script.
WebKitWebView* make_page_view(const BridgeHandlers* handlers, const PageTestHooks* hooks) {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_page_scheme(context);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), const_cast<PageTestHooks*>(hooks));
  install_bridge(view, handlers);
  // Both files are needed: one supplies the script, the other takes its outcome.
  if (hooks != nullptr && !hooks->script_file.empty() && !hooks->result_file.empty()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(run_test_script), const_cast<PageTestHooks*>(hooks));
  }
  const std::string url = hooks != nullptr && !hooks->url.empty() ? hooks->url : std::string(kPageUrl);
  webkit_web_view_load_uri(view, url.c_str());
  return view;
}

// The name is quoted as a JSON string, but the payload goes in verbatim and must already be valid
// JSON. Name a"b with payload {"n":1} becomes emit("a\"b", {"n":1}).
void deliver_event(WebKitWebView* view, std::string_view name, const std::string& payload_json) {
  // The page's bridge dispatches to its listeners; before it exists the event has nowhere to go.
  const std::string script = "window.ostrelBridge && window.ostrelBridge.emit(" +
                             nlohmann::json(std::string(name)).dump() + ", " + payload_json + ");";
  // No callback is passed, so the caller does not learn whether the script ran or a listener
  // threw.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace node_lib::shell
