// Trimming by the Unicode White_Space property (ASCII blanks, NEL, NBSP, the U+2000 spaces, line and
// paragraph separators, ideographic space...), on UTF-8 text.
#pragma once

#include <string_view>

namespace node_lib::text {

// `s` without its leading and trailing white space. Bytes that are not well-formed UTF-8 are kept.
std::string_view trim_unicode(std::string_view s);

}  // namespace node_lib::text
