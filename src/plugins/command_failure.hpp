// The text that explains why a finished command failed, from what it printed.
#pragma once

#include "platform/process/child_process.hpp"

#include <string>

namespace node_lib::plugins {

// Standard error as UTF-8 (ill-formed bytes replaced by U+FFFD), trimmed of white space; when that
// is empty, standard output the same way (which may be empty too).
std::string command_failure_detail(const platform::Output& output);

}  // namespace node_lib::plugins
