// One URL path segment built from a name, for upload URLs under a relay-given base.
#pragma once

#include <string>
#include <string_view>

namespace node_lib::text {

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hexadecimal), so a
// "/" stays inside the one segment.
std::string encode_path_segment(std::string_view text);

// The base without its trailing "/"s.
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace node_lib::text
