#include "platform/tree_removal.hpp"

#include "platform/fd.hpp"
#include "platform/mount_place.hpp"
#include "support/blocking_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace node_lib::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsidePrefix = ".removing-";
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<std::uint64_t> next_aside{0};

std::string mounted_text(const fs::path& at) { return "another file system is mounted at " + at.string(); }

void warn_mounted(const fs::path& at) {
  std::fprintf(stderr, "ostrel-node: warning: %s; it and everything under it are left in place\n",
               mounted_text(at).c_str());
  std::fflush(stderr);
}

// The walk's state: the first failure is the one reported; every later one is a consequence or one
// more of the same kind, and the walk goes on to remove what it can.
class Walk {
 public:
  explicit Walk(MountPlace tree) : tree_(tree) {}

  void fail(std::string text) {
    if (!first_) first_ = Error(std::move(text));
  }
  void fail_errno(const fs::path& at, int error) { fail("cannot remove " + at.string() + ": " + std::strerror(error)); }
  void mounted(const fs::path& at) {
    warn_mounted(at);
    fail(mounted_text(at));
  }
  Status status() const {
    if (first_) return *first_;
    return {};
  }

  // The directory `name` in `parent`, opened when it lies on the tree's own mount; else nothing (a
  // mount point is warned about).
  std::optional<int> enter(int parent, const char* name, const fs::path& at) {
    const std::optional<MountPlace> place = mount_place(parent, name);
    if (!place) {
      if (errno != ENOENT) fail_errno(at, errno);
      return std::nullopt;
    }
    if (!same_mount(tree_, *place)) {
      mounted(at);
      return std::nullopt;
    }
    Fd fd(::openat(parent, name, kOpenDirectory));
    if (fd.fd < 0) {
      if (errno != ENOENT) fail_errno(at, errno);
      return std::nullopt;
    }
    // Something else may have been put at the name since it was looked at.
    const std::optional<MountPlace> opened = mount_place(fd.fd, "");
    if (!opened || !same_mount(tree_, *opened)) {
      mounted(at);
      return std::nullopt;
    }
    return fd.release();
  }

  // Everything below the open directory `root` (taken over), one level open at a time.
  void empty(int root, const fs::path& at) {
    struct Level {
      DIR* dir;
      fs::path path;
      std::string name;  // in the level above
    };
    std::vector<Level> levels;
    DIR* top = ::fdopendir(root);
    if (top == nullptr) {
      fail_errno(at, errno);
      ::close(root);
      return;
    }
    levels.push_back({top, at, {}});
    while (!levels.empty()) {
      Level& level = levels.back();
      errno = 0;
      const dirent* entry = ::readdir(level.dir);
      if (entry == nullptr) {
        if (errno != 0) fail_errno(level.path, errno);
        Level done = std::move(level);
        levels.pop_back();
        ::closedir(done.dir);
        if (!levels.empty() && ::unlinkat(::dirfd(levels.back().dir), done.name.c_str(), AT_REMOVEDIR) != 0 &&
            errno != ENOENT) {
          fail_errno(done.path, errno);
        }
        continue;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const int dir = ::dirfd(level.dir);
      fs::path path = level.path / name;
      struct stat info {};
      if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail_errno(path, errno);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        // A link goes as a link, whatever it points to.
        if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) fail_errno(path, errno);
        continue;
      }
      std::string child_name(name);
      const std::optional<int> child = enter(dir, child_name.c_str(), path);
      if (!child) continue;
      DIR* opened = ::fdopendir(*child);
      if (opened == nullptr) {
        fail_errno(path, errno);
        ::close(*child);
        continue;
      }
      levels.push_back({opened, std::move(path), std::move(child_name)});
    }
  }

 private:
  MountPlace tree_;
  std::optional<Error> first_;
};

// Renames the tree to a fresh hidden sibling, which takes no longer than one system call whatever its
// size. The name to remove: the new one, none when nothing is there or the tree is a mount point (it
// is then left, with the warning), or the tree's own name when it cannot be moved otherwise (it is
// then removed where it is).
std::optional<fs::path> move_aside(const fs::path& path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string stem = std::string(kAsidePrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path aside = path.parent_path() / (stem + std::to_string(next_aside++));
    if (std::rename(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == ENOENT) return std::nullopt;
    if (errno == EBUSY) {
      warn_mounted(path);
      return std::nullopt;
    }
    // Only a name that is taken (by a non-empty directory) is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  return path;
}

void remove_quietly(const fs::path& path) { (void)remove_tree(path); }

}  // namespace

Status remove_tree(const fs::path& given) {
  fs::path path = given.lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) {
    if (errno == ENOENT) return {};
    return make_error("cannot remove " + path.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstatat(parent.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return make_error("cannot remove " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return make_error("cannot remove " + path.string() + ": " + std::strerror(errno));
    }
    return {};
  }
  const std::optional<MountPlace> above = mount_place(parent.fd, "");
  const std::optional<MountPlace> tree = mount_place(parent.fd, name.c_str());
  if (!above || !tree) return make_error("cannot remove " + path.string() + ": " + std::strerror(errno));
  Walk walk(*tree);
  if (!same_mount(*above, *tree)) {
    walk.mounted(path);
    return walk.status();
  }
  const std::optional<int> root = walk.enter(parent.fd, name.c_str(), path);
  if (!root) return walk.status();
  walk.empty(*root, path);
  if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) walk.fail_errno(path, errno);
  return walk.status();
}

void sweep_leftover_trees(const fs::path& dir) {
  // Listed whole before anything is renamed: a name given during the walk could come up in it again.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::vector<fs::path> aside;
  for (const fs::path& entry : entries) {
    if (entry.filename().native().starts_with(kAsidePrefix)) {
      aside.push_back(entry);
    } else if (std::optional<fs::path> moved = move_aside(entry)) {
      aside.push_back(std::move(*moved));
    }
  }
  if (aside.empty()) return;
  async::detail::post_to_pool([trees = std::move(aside)] {
    for (const fs::path& tree : trees) remove_quietly(tree);
  });
}

TreeRemoval::~TreeRemoval() {
  if (!path_) return;
  std::optional<fs::path> aside = move_aside(*path_);
  if (!aside) return;
  async::detail::post_to_pool([path = std::move(*aside)] { remove_quietly(path); });
}

async::Awaitable<void> TreeRemoval::remove() {
  if (!path_) co_return;
  std::optional<fs::path> aside = move_aside(*path_);
  path_.reset();
  if (!aside) co_return;
  auto work = [path = std::move(*aside)] { remove_quietly(path); };
  co_await async::run_blocking(std::move(work));
}

}  // namespace node_lib::platform
