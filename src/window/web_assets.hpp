// The page's files, compiled into the window program Brotli-compressed and keyed by their absolute
// path ("/index.html", "/assets/index-<hash>.js", ...). The table itself is generated from the web
// build.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::window {

struct WebAsset {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // served (decompressed) size
};

// Every embedded file, sorted by path.
std::span<const WebAsset> web_assets();

// The entry for an exact path, or nullptr.
const WebAsset* find_web_asset(std::span<const WebAsset> assets, std::string_view path);

// The served bytes; fails when the stored data does not decode to exactly `size` bytes.
Result<std::string> decompress(const WebAsset& asset);

}  // namespace node_lib::window
