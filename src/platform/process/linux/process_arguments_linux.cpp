// process_arguments on Linux: the kernel's NUL-separated copy in /proc/self/cmdline.
#include "platform/process/process_arguments.hpp"

#include <fstream>
#include <iterator>

namespace node_lib::platform {

// Splits the kernel's copy of the command line at its NUL bytes, program name first; the list is
// empty when the file cannot be opened.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and the last NUL adds none.
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(all.substr(start));
      break;
    }
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace node_lib::platform
