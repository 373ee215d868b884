// Texts bound for a child's command line. An argument is a C string there, so a NUL ends it: a child
// started with one would run with less than it was asked, and say nothing of it.
#pragma once

#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace node_lib::platform {

// Success when no argument holds a NUL character. Otherwise the error "{field} holds a NUL
// character" for the first that does, the field being the option it follows without its leading
// dashes, with "-" read as "_" ("--negative-prompt" gives "negative_prompt"), or `text_field` for an
// argument that follows no option (the texts after "--", a positional id).
Status refuse_nul_arguments(const std::vector<std::string>& args, std::string_view text_field = "argument");

}  // namespace node_lib::platform
