#include "platform/linux/proc_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace node_lib::platform {

namespace {

// Files under /proc that are read here hold a line or two; a larger one is not what was asked for.
constexpr std::size_t kLimit = 1 << 16;

}  // namespace

std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kLimit) return std::nullopt;
  }
}

std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_to_end(fd);
  ::close(fd);
  return out;
}

}  // namespace node_lib::platform
