// Bind mounts for tests of what a removal must never cross into. Mounting needs root and a system
// that lets this process mount; a test skips when `mount` says it cannot.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace node_test {

class BindMounts {
 public:
  // Every mount made below `under` is detached when this goes, wherever a rename has moved it.
  explicit BindMounts(std::filesystem::path under) : under_(std::move(under)) {}
  BindMounts(const BindMounts&) = delete;
  BindMounts& operator=(const BindMounts&) = delete;
  ~BindMounts() { detach_all(); }

  // Mounts the directory `from` at the directory `at`. False when this process may not mount (not
  // root, or no right to here); any other failure fails the test.
  bool mount(const std::filesystem::path& from, const std::filesystem::path& at);
  // Makes the directory `dir` read-only where it stands (a read-only bind mount of itself); false as
  // `mount` says.
  bool make_read_only(const std::filesystem::path& dir);
  // Mounts a file system of a few pages at the directory `at`, runs `before` (for the files a test
  // wants there), then fills it, so that no file there can grow (a full disk); false as `mount` says.
  bool make_full(const std::filesystem::path& at, const std::function<void()>& before);
  // The mount points below `under` now, deepest first.
  std::vector<std::filesystem::path> points() const;
  void detach_all();

 private:
  std::filesystem::path under_;
};

// The names in a directory, sorted; none when it cannot be read.
std::vector<std::filesystem::path> names_in(const std::filesystem::path& dir);

}  // namespace node_test
