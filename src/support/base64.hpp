// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::base64 {

// Standard alphabet, "=" completing the last group of four.
std::string encode(std::string_view bytes);

// Standard alphabet with canonical padding; no line breaks, no white space, no data-URL prefix.
Result<std::string> decode(std::string_view text);

// URL-safe alphabet ("-" and "_"). Unpadded: a "=" is an error. Padded: the canonical padding is required.
Result<std::string> decode_url_unpadded(std::string_view text);
Result<std::string> decode_url_padded(std::string_view text);

}  // namespace node_lib::base64
