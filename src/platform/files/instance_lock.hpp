// One running node per user and device identifier, also without a session bus: an exclusive
// advisory lock on "<runtime dir>/com.ostrel.node.lock", held for the life of the process (the
// system releases it when the process ends, however it ends). And the same kind of lock on a
// directory itself, which no deleted or replaced lock file inside it can undo.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/env.hpp"
#include "support/result.hpp"

namespace node_lib::platform {

class InstanceLock {
 public:
  // Where the lock lives: $XDG_RUNTIME_DIR when it is absolute, else the configuration directory.
  static Result<std::filesystem::path> user_path(const env::Env& env);

  // Takes the lock without waiting. Fails with "another ostrel node is already running (lock held on
  // <path>)" when another process holds it, or with the system's text.
  static Result<InstanceLock> acquire(const std::filesystem::path& path);
  // The same, for a caller that words the refusal itself: nothing when another process holds it.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An exclusive advisory lock on a directory, taken through a descriptor of the directory itself
// opened without following a link at its last component, held until the value goes (or the process
// ends). The usual clean-up of temporary directories by age leaves a directory locked so alone.
class DirectoryLock {
 public:
  // Takes the lock without waiting: nothing when another process holds it. Fails with the system's
  // reason alone (a link or a file at the name, a file system that refuses locks), for the caller to
  // name the directory.
  static Result<std::optional<DirectoryLock>> try_acquire(const std::filesystem::path& dir);

  // What the descriptor holds, as the system describes it: its device, inode, owner and mode.
  const struct stat& identity() const { return identity_; }

  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_), identity_(other.identity_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  DirectoryLock(int fd, const struct stat& identity) : fd_(fd), identity_(identity) {}
  int fd_ = -1;
  struct stat identity_ {};
};

}  // namespace node_lib::platform
