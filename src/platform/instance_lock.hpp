// One running node per user and device identifier, also without a session bus: an exclusive
// advisory lock on "<runtime dir>/com.ostrel.node.lock", held for the life of the process (the
// system releases it when the process ends, however it ends).
#pragma once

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

}  // namespace node_lib::platform
