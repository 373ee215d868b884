#include "graph/https_only.hpp"

#include <string>

namespace node_lib::graph {

Status require_https(std::string_view url) {
  if (!url.starts_with("https://")) return make_error(std::string(kNeedsHttps));
  return {};
}

}  // namespace node_lib::graph
