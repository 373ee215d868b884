// The main window's page: a WebKit view serving the embedded page from the "ostrel" scheme (secure,
// CORS-enabled) with the content security policy on every response. GTK main thread only.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"

namespace node_lib::shell {

// What the desktop tests ask of the view (read from the environment by the program): another page
// loaded instead of the node's own, admitted by the navigation policy, and a script (an async
// function body) run in the page once the first load has finished, its value written to a file as
// {"value": ...} or {"error": "..."}.
struct PageTestHooks {
  std::string url;
  std::string script_file;
  std::string result_file;
};

// Registers the page scheme on the default web context (once) and makes a view with the page's
// bridge (`handlers` must outlive it) that loads the page. `hooks`, when given, must outlive the view.
WebKitWebView* make_page_view(const BridgeHandlers* handlers, const PageTestHooks* hooks = nullptr);

// Hands one node event to the page's listeners.
void deliver_event(WebKitWebView* view, std::string_view name, const std::string& payload_json);

}  // namespace node_lib::shell
