// What the page scheme answers for a request path, without the webview: status, MIME type, headers
// and body. The window process's web view registers the scheme and hands each request's path here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window/web_assets.hpp"

namespace node_lib::window {

struct PageResponse {
  int status = 0;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // the policy on every response
  std::string body;
};

// MIME type by file extension (ASCII case-insensitive); application/octet-stream when unknown.
std::string_view mime_type_for(std::string_view path);

// "/" is "/index.html"; a query or fragment is ignored; any other path that is not in the table, or
// whose stored data is damaged, gets a plain-text error (404 or 500).
PageResponse serve_page(std::string_view path, std::span<const WebAsset> assets);
PageResponse serve_page(std::string_view path);

// The window's page as the window process starts: its entry is embedded and decodes. Fails with the
// reason otherwise.
Status check_page(std::span<const WebAsset> assets);
Status check_page();

}  // namespace node_lib::window
