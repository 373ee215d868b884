/*
 * Takes flock locks without waiting and ties each to a descriptor owned by a move-only value,
 * whose destructor closes it and so releases the lock. Both try_acquire functions open a
 * descriptor and pass it to lock_or_close; an empty optional means another holder has the lock,
 * which InstanceLock::acquire turns into an error.
 */
#include "platform/files/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files/config_dir.hpp"

namespace node_lib::platform {

namespace {

// Locks the open `fd` without waiting: true when taken, false when another holder has it, else the
// system's reason; the descriptor is closed unless taken.
Result<bool> lock_or_close(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // Kept first, because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  return make_error(std::strerror(error));
}

}  // namespace

Result<std::filesystem::path> InstanceLock::user_path(const env::Env& env) {
  const std::string name = std::string(kBundleIdentifier) + ".lock";
  const std::optional<std::string> runtime = env.get("XDG_RUNTIME_DIR");
  if (runtime && runtime->starts_with('/')) return std::filesystem::path(*runtime) / name;
  Result<std::filesystem::path> config = ConfigDir::user(env).resolve();
  if (!config) return std::move(config).error();
  return *config / name;
}

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
  Result<std::optional<InstanceLock>> taken = try_acquire(path);
  if (!taken) return std::move(taken).error();
  if (!*taken) return make_error("another ostrel node is already running (lock held on " + path.string() + ")");
  return std::move(**taken);
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& path) {
  std::error_code ec;
  // A failure here is not reported on its own: if the directory is missing, the open below fails
  // with the reason.
  std::filesystem::create_directories(path.parent_path(), ec);
  // O_CLOEXEC matters for the lock too: a program started by exec would otherwise inherit the
  // descriptor and could hold the lock after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error("cannot open " + path.string() + ": " + std::strerror(errno));
  Result<bool> taken = lock_or_close(fd);
  if (!taken) return make_error("cannot lock " + path.string() + ": " + taken.error().message());
  if (!*taken) return std::optional<InstanceLock>();
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  // A moved-from value holds -1 and closes nothing, so the lock stays with its new owner.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<DirectoryLock>> DirectoryLock::try_acquire(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat identity {};
  // Asked of the descriptor, not the name, so identity() describes the locked directory even if
  // the name changes.
  if (::fstat(fd, &identity) != 0) {
    const int error = errno;
    ::close(fd);
    return make_error(std::strerror(error));
  }
  Result<bool> taken = lock_or_close(fd);
  if (!taken) return std::move(taken).error();
  if (!*taken) return std::optional<DirectoryLock>();
  return std::optional<DirectoryLock>(DirectoryLock(fd, identity));
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace node_lib::platform
