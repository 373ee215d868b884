// Where the program's helper programs (the window program, the run host) are: beside the program in
// the build tree, else in the installation's folder for helper programs.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::platform {

// `name` beside the program `node`, else `libexec_from_bin` relative to the node's folder; `what`
// names it in the failure ("the window program").
Result<std::filesystem::path> find_helper_program(const std::filesystem::path& node, std::string_view name,
                                                  std::string_view libexec_from_bin, std::string_view what);

}  // namespace node_lib::platform
