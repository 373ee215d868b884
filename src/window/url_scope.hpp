// The URL opener's scope: which URLs the page may hand to the system's default handler.
#pragma once

#include <span>
#include <string_view>

#include "shell/app_config.hpp"

namespace node_lib::window {

// True when the URL matches one allowed pattern ("*" matches any run of characters). The scheme is
// compared without regard to letter case; a URL without a valid scheme, or holding a control
// character, is refused.
bool opener_allows(std::string_view url, std::span<const shell::OpenerPattern> scope = shell::kOpenerScope);

}  // namespace node_lib::window
