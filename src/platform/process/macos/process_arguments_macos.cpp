// process_arguments on macOS: the C runtime's own argument vector.
#include "platform/process/process_arguments.hpp"

#include <crt_externs.h>

namespace node_lib::platform {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  const int count = *_NSGetArgc();
  char** values = *_NSGetArgv();
  for (int i = 0; i < count; ++i) arguments.emplace_back(values[i]);
  return arguments;
}

}  // namespace node_lib::platform
