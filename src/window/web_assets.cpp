#include "window/web_assets.hpp"

#include <brotli/decode.h>

namespace node_lib::window {

const WebAsset* find_web_asset(std::span<const WebAsset> assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress(const WebAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // One extra byte of room would hide a stream longer than recorded; the exact size makes the
  // decoder report it instead.
  const auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return make_error("embedded page file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace node_lib::window
