#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace node_lib::atomic_file {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

Error io_error(const std::string& what, const std::filesystem::path& p, int err) {
  return Error("failed to " + what + " " + p.string() + ": " + errno_text(err));
}

// Unlinks the temporary file unless released.
struct TempGuard {
  std::filesystem::path path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  return tmp;
}

Status write(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> final_mode) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error("failed to create directory " + parent.string() + ": " + ec.message());
  }

  const auto tmp = temp_sibling(target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("create", tmp, errno);
  TempGuard guard{tmp};

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_error("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("sync", tmp, err);
  }
  if (::close(fd) != 0) return io_error("close", tmp, errno);

  if (::rename(tmp.c_str(), target.c_str()) != 0) return io_error("rename", tmp, errno);
  guard.armed = false;

  // Make the rename itself durable; a failure here leaves a complete file, so it is not an error.
  const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }

  if (final_mode && ::chmod(target.c_str(), *final_mode) != 0) return io_error("set mode of", target, errno);
  return {};
}

}  // namespace node_lib::atomic_file
