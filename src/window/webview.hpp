// The main window's page: a WebKit view serving the embedded page from the "ostrel" scheme (secure,
// CORS-enabled) with the content security policy on every response. GTK main thread only.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "window/bridge.hpp"

namespace node_lib::window {

// Registers the page scheme on the default web context (once) and makes a view with the page's
// bridge (`handlers` must outlive it) that loads the page, or, for the desktop tests, `test_url`
// instead (that one address is then admitted beside the page's own origin).
WebKitWebView* make_page_view(const BridgeHandlers* handlers, const std::string& test_url = "");

// Hands one node event to the page's listeners.
void deliver_event(WebKitWebView* view, std::string_view name, const std::string& payload_json);

}  // namespace node_lib::window
