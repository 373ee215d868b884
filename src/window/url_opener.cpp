/*
 * Checks a URL against the opener's scope and only then passes it to GIO, turning a refusal by
 * either into an error Status.
 */
#include "window/url_opener.hpp"

#include <gio/gio.h>

#include <string>

#include "window/url_scope.hpp"

namespace node_lib::window {

Status open_url(std::string_view url) {
  if (!opener_allows(url)) return make_error("URL not allowed by the opener's scope: " + std::string(url));
  // GIO takes a null-terminated string, which a string_view does not promise.
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler for " + text;
    if (error != nullptr) g_error_free(error);
    return make_error(std::move(message));
  }
  return Status{};
}

}  // namespace node_lib::window
