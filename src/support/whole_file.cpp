/*
 * Both readers end in one loop that appends what a read yields to a growing string until a read
 * gives zero bytes; the path version adds the opening and closes the descriptor on either outcome.
 */
#include "support/whole_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace node_lib {

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(std::strerror(errno));
    if (n == 0) return out;
    // `out` never exceeds `limit`, so the subtraction cannot wrap: with limit 10 and 8 bytes held,
    // a read of 3 fails.
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return make_error("file is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(std::strerror(errno));
  Result<std::string> out = read_to_end(fd, limit);
  ::close(fd);
  return out;
}

}  // namespace node_lib
