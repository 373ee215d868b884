// Decoders of outside text: Base64 (relay inline images, sign-in payloads) and RFC 3339 times.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/base64.hpp"
#include "support/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = node_lib::base64::decode(text); d.ok()) {
    if (node_lib::base64::encode(*d) != text) __builtin_trap();  // strict decoding is canonical
  }
  (void)node_lib::base64::decode_url_padded(text);
  (void)node_lib::base64::decode_url_unpadded(text);
  if (auto t = node_lib::time::parse_rfc3339(text)) (void)node_lib::time::format_rfc3339(*t);
  return 0;
}
