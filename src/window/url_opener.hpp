// Opens a URL with the desktop's default handler, for the schemes the opener's scope allows.
#pragma once

#include <string_view>

#include "support/result.hpp"

namespace node_lib::window {

// Refuses a URL outside the scope with "URL not allowed by the opener's scope: <url>"; otherwise the
// desktop's error text when no handler takes it.
Status open_url(std::string_view url);

}  // namespace node_lib::window
