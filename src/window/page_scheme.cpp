/*
 * Turns a request path into a complete response from the embedded assets. The path is normalized,
 * looked up and decompressed, and success and failure alike pass through with_policy, so errors
 * carry the same protective headers as pages. The check functions run the same lookup and decoding
 * for the entry page alone, so a damaged or absent page can be reported before it is requested.
 */
#include "window/page_scheme.hpp"

#include <array>

#include "shell/app_config.hpp"

namespace node_lib::window {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// The leading dot keeps entries apart: "/a.mjs" does not end in ".js". Only the end counts, so
// "/app.js.map" is application/json.
constexpr std::array<MimeEntry, 13> kMimeTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
    {".map", "application/json"},
}};

// Only `text` is folded to lower case, so `suffix` must already be lower case: "/A.PNG" matches
// ".png", but nothing matches ".PNG".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

PageResponse with_policy(int status, std::string_view mime_type, std::string body) {
  PageResponse response;
  response.status = status;
  response.mime_type = std::string(mime_type);
  response.headers = {
      {"Content-Security-Policy", std::string(shell::kContentSecurityPolicy)},
      {"Content-Type", std::string(mime_type)},
      {"X-Content-Type-Options", "nosniff"},
  };
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  for (const auto& entry : kMimeTypes) {
    if (ends_with_ignoring_case(path, entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

PageResponse serve_page(std::string_view path, std::span<const WebAsset> assets) {
  // Without a match the position is npos and substr keeps the whole path. "/?tab=1" is cut to "/"
  // and then becomes "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const WebAsset* asset = find_web_asset(assets, path);
  if (asset == nullptr) return with_policy(404, "text/plain", "not found");
  auto body = decompress(*asset);
  if (!body) return with_policy(500, "text/plain", body.error().message());
  return with_policy(200, mime_type_for(path), std::move(body).value());
}

PageResponse serve_page(std::string_view path) { return serve_page(path, web_assets()); }

Status check_page(std::span<const WebAsset> assets) {
  // The configured page name has no leading slash, while lookups use paths that begin with one.
  const std::string entry = "/" + std::string(shell::kMainWindow.page);
  const WebAsset* page = find_web_asset(assets, entry);
  if (page == nullptr) return make_error("the page " + entry + " is not embedded");
  Result<std::string> bytes = decompress(*page);
  if (!bytes) return make_error("the page " + entry + " does not decode: " + bytes.error().message());
  return Status{};
}

Status check_page() { return check_page(web_assets()); }

}  // namespace node_lib::window
