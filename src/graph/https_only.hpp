// The one check that what a graph job fetches from or sends to the relay goes over TLS.
#pragma once

#include "support/result.hpp"

#include <string_view>

namespace node_lib::graph {

inline constexpr std::string_view kNeedsHttps = "graph bundle URL must use HTTPS";

// Success when `url` begins "https://"; else "graph bundle URL must use HTTPS".
Status require_https(std::string_view url);

}  // namespace node_lib::graph
