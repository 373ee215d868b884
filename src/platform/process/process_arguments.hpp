// The arguments the program was started with, the program path first, as the system recorded them.
#pragma once

#include <string>
#include <vector>

namespace node_lib::platform {

// Empty when the system cannot say.
std::vector<std::string> process_arguments();

}  // namespace node_lib::platform
