#include "platform/files/tree_removal.hpp"

#include "platform/fd.hpp"
#include "platform/files/mount_place.hpp"
#include "support/blocking_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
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

Error left_in_place(const fs::path& tree, const std::string& why) {
  return Error("cannot remove all of " + tree.string() + ": " + why);
}

void say_left(const Error& left) {
  std::fprintf(stderr, "ostrel-node: warning: %s\n", left.message().c_str());
  std::fflush(stderr);
}

// How many levels of a deep tree are open at once. The others are closed on the way down and opened
// again from below on the way up, so a removal's descriptors do not grow with the tree's depth.
constexpr std::size_t kOpenLevels = 16;

// How many entries go between two checks that the walk is still inside the tree: a directory moved
// out of it while the walk is inside (rescued by a person or a backup tool) loses at most these.
constexpr std::size_t kBatch = 100;

// How many levels one look upwards goes: "../" this many times stays well below the longest path the
// system resolves.
constexpr std::size_t kUpAtOnce = 1000;

// One directory on the walk's way down. Only the deepest `kOpenLevels` hold a stream.
struct Level {
  std::string name;  // in the level above; empty for the tree itself
  dev_t device = 0;
  ino_t inode = 0;
  DIR* dir = nullptr;
  // What stays in it (a mount point, what could not be removed): a level read again passes over it
  // instead of trying it again. Sorted up to `sorted`; what is added after that was met in this pass.
  std::vector<std::string> kept;
  std::size_t sorted = 0;
  bool reading = false;  // read from since it was opened or rewound
  bool reread = false;   // something went while it was half read: a second pass finds what that moved
};

// A directory the walk may go into, opened; or why not.
struct Opened {
  int fd = -1;
  bool gone = false;  // no longer there: nothing stays
  dev_t device = 0;
  ino_t inode = 0;
};

// The walk's state: the first failure is the one reported; every later one is a consequence or one
// more of the same kind, and the walk goes on to remove what it can.
class Walk {
 public:
  Walk(fs::path root, MountPlace tree, const detail::BeforeBatch& before_batch)
      : root_(std::move(root)), tree_(tree), before_batch_(before_batch) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { close_all(); }

  Status status() const {
    if (first_) return *first_;
    return {};
  }
  // The directory `name` in `parent`, opened when it lies on the tree's own mount, and made writable
  // when it is the user's own. Else no descriptor: `gone` when nothing is there any more, otherwise
  // it stays and the failure is recorded (a mount point among them). `at` is how deep `parent` lies
  // (0: above the tree).
  Opened enter(int parent, const char* name, std::size_t at) {
    const std::optional<MountPlace> place = mount_place(parent, name);
    if (!place) return failed(at, name, errno);
    if (!same_mount(tree_, *place)) return mounted(at, name);
    Fd fd(::openat(parent, name, kOpenDirectory));
    if (fd.fd < 0) return failed(at, name, errno);
    // Something else may have been put at the name since it was looked at.
    const std::optional<MountPlace> opened = mount_place(fd.fd, "");
    if (!opened || !same_mount(tree_, *opened)) return mounted(at, name);
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) return failed(at, name, errno);
    // A run may have left its own directories read-only; they are emptied all the same.
    constexpr mode_t kNeeded = S_IWUSR | S_IXUSR;
    if (info.st_uid == ::geteuid() && (info.st_mode & kNeeded) != kNeeded &&
        ::fchmod(fd.fd, (info.st_mode & 07777) | kNeeded) != 0) {
      return failed(at, name, errno);
    }
    return {.fd = fd.release(), .device = info.st_dev, .inode = info.st_ino};
  }

  // Everything below the tree, `root` (taken over, as `enter` opened it).
  void empty(const Opened& root) {
    if (!push(root, {})) return;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      level.reading = true;
      errno = 0;
      const dirent* entry = ::readdir(level.dir);
      if (entry == nullptr) {
        if (errno != 0) {
          fail_at(levels_.size(), {}, errno);
        } else if (level.reread) {
          ::rewinddir(level.dir);
          start_pass(level);
          continue;
        }
        if (!up()) return;
        continue;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (std::binary_search(level.kept.begin(), level.kept.begin() + static_cast<std::ptrdiff_t>(level.sorted),
                             std::string_view(name))) {
        continue;
      }
      const int dir = ::dirfd(level.dir);
      struct stat info {};
      if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) keep(level, name, errno);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        if (!may_remove()) {
          close_all();
          return;
        }
        // A link goes as a link, whatever it points to.
        if (::unlinkat(dir, name, 0) == 0) {
          level.reread = true;
        } else if (errno != ENOENT) {
          keep(level, name, errno);
        }
        continue;
      }
      const Opened child = enter(dir, name, levels_.size());
      if (child.fd < 0) {
        if (!child.gone) stays(level, name);
        continue;
      }
      push(child, name);
    }
  }

 private:
  // The path of `name` in the level `depth` levels down (0: the tree itself, as `name` when empty).
  fs::path path_at(std::size_t depth, std::string_view name) const {
    if (depth == 0) return root_;
    fs::path path = root_;
    for (std::size_t i = 1; i < depth && i < levels_.size(); ++i) path /= levels_[i].name;
    if (!name.empty()) path /= name;
    return path;
  }
  void fail(std::string text) {
    if (!first_) first_ = Error(std::move(text));
  }
  void fail_at(std::size_t depth, std::string_view name, int error) {
    // The path is built only for the one failure reported: deep down it is long.
    if (!first_) fail("cannot remove " + path_at(depth, name).string() + ": " + std::strerror(error));
  }
  Opened failed(std::size_t depth, const char* name, int error) {
    if (error == ENOENT) return {.gone = true};
    fail_at(depth, name, error);
    return {};
  }
  Opened mounted(std::size_t depth, const char* name) {
    if (!first_) fail(mounted_text(path_at(depth, name)));
    return {};
  }
  void keep(Level& level, const char* name, int error) {
    fail_at(levels_.size(), name, error);
    stays(level, name);
  }
  // A name this pass has read goes at the end. One it has not read yet (the child that a level opened
  // again was entered from) must be passed over when it comes: it goes among the sorted ones.
  static void stays(Level& level, std::string name) {
    if (level.reading) {
      level.kept.push_back(std::move(name));
      return;
    }
    const auto sorted_end = level.kept.begin() + static_cast<std::ptrdiff_t>(level.sorted);
    level.kept.insert(std::upper_bound(level.kept.begin(), sorted_end, name), std::move(name));
    ++level.sorted;
  }
  static void start_pass(Level& level) {
    std::sort(level.kept.begin(), level.kept.end());
    level.sorted = level.kept.size();
    level.reading = false;
    level.reread = false;
  }

  // Goes one level down into `opened` (taken over), closing the shallowest open level when the
  // budget is used up.
  bool push(const Opened& opened, std::string name) {
    DIR* dir = ::fdopendir(opened.fd);
    if (dir == nullptr) {
      fail_at(levels_.size(), name, errno);
      ::close(opened.fd);
      if (!levels_.empty()) stays(levels_.back(), std::move(name));
      return false;
    }
    if (open_ == kOpenLevels) {
      Level& shallowest = levels_[levels_.size() - open_];
      ::closedir(std::exchange(shallowest.dir, nullptr));
      --open_;
    }
    levels_.push_back({.name = std::move(name), .device = opened.device, .inode = opened.inode, .dir = dir});
    ++open_;
    return true;
  }

  // The deepest level is read through: closes it and removes it from the level above, which is
  // opened again from below when it was closed. False when the walk cannot go on.
  bool up() {
    if (levels_.size() >= 2 && levels_[levels_.size() - 2].dir == nullptr && !reopen_above()) {
      close_all();
      return false;
    }
    Level done = std::move(levels_.back());
    levels_.pop_back();
    ::closedir(done.dir);
    --open_;
    if (levels_.empty()) return true;  // the tree itself: its own parent removes it
    if (!may_remove()) {
      close_all();
      return false;
    }
    Level& level = levels_.back();
    if (::unlinkat(::dirfd(level.dir), done.name.c_str(), AT_REMOVEDIR) == 0) {
      if (level.reading) level.reread = true;
    } else if (errno != ENOENT) {
      keep(level, done.name.c_str(), errno);
    }
    return true;
  }

  // Opens the level above the deepest one through "..", and only when that is still the directory
  // the walk came down through: the tree may have been moved meanwhile, and a name is never
  // resolved from further up.
  bool reopen_above() {
    const Level& below = levels_.back();
    Level& above = levels_[levels_.size() - 2];
    Fd fd(::openat(::dirfd(below.dir), "..", kOpenDirectory));
    struct stat info {};
    if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0) {
      fail_at(levels_.size() - 1, {}, errno);
      return false;
    }
    if (info.st_dev != above.device || info.st_ino != above.inode) {
      if (!first_) {
        fail("cannot remove " + path_at(levels_.size() - 1, {}).string() + ": it was moved during the removal");
      }
      return false;
    }
    above.dir = ::fdopendir(fd.fd);
    if (above.dir == nullptr) {
      fail_at(levels_.size() - 1, {}, errno);
      return false;
    }
    fd.release();
    ++open_;
    start_pass(above);
    return true;
  }

  // Before each removal. A batch of them starts with a look at whether the deepest level still hangs
  // below the tree's root: the walk goes one directory at a time from the one above, and a directory
  // moved out of the tree meanwhile would be emptied where it now lies. A level the batch enters
  // later lies below one looked at, or was looked at itself; what moves during a batch is seen at the
  // next one. False (the failure recorded) when the walk is to stop.
  bool may_remove() {
    if (until_check_ == 0) {
      if (!inside_tree()) return false;
      until_check_ = kBatch;
      if (before_batch_) before_batch_(path_at(levels_.size(), {}));
    }
    --until_check_;
    return true;
  }

  bool inside_tree() {
    if (!off_the_way(kUpAtOnce)) return true;
    // Which level went: looked for one level at a time, once.
    const std::optional<std::size_t> moved = off_the_way(1);
    const std::size_t depth = moved ? *moved : levels_.size() - 1;
    fail("cannot remove " + path_at(depth + 1, {}).string() + ": it was moved during the removal");
    return false;
  }

  // Goes up from the deepest level through "..", `stretch` levels at a look, and compares what it
  // meets with the levels the walk came down through. The first level found no longer in the one
  // above it (at the end of a stretch that does not meet its level); none when every look meets its
  // level, up to the root. A look that fails is recorded as the failure.
  std::optional<std::size_t> off_the_way(std::size_t stretch) {
    Fd held;
    int from = ::dirfd(levels_.back().dir);
    std::size_t at = levels_.size() - 1;
    while (at > 0) {
      const std::size_t up = std::min(stretch, at);
      std::string path = "..";
      for (std::size_t i = 1; i < up; ++i) path += "/..";
      const std::size_t below = at;
      at -= up;
      struct stat info {};
      Fd next;
      if (at == 0) {
        // The last look needs only the root's identity: no descriptor, no right to read it.
        if (::fstatat(from, path.c_str(), &info, 0) != 0) {
          fail_at(below + 1, {}, errno);
          return below;
        }
      } else {
        next = Fd(::openat(from, path.c_str(), kOpenDirectory));
        if (next.fd < 0 || ::fstat(next.fd, &info) != 0) {
          fail_at(below + 1, {}, errno);
          return below;
        }
      }
      if (info.st_dev != levels_[at].device || info.st_ino != levels_[at].inode) return below;
      held = std::move(next);
      from = held.fd;
    }
    return std::nullopt;
  }

  void close_all() {
    for (Level& level : levels_) {
      if (level.dir != nullptr) ::closedir(std::exchange(level.dir, nullptr));
    }
    levels_.clear();
    open_ = 0;
  }

  fs::path root_;
  MountPlace tree_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;
  std::size_t until_check_ = 0;
  const detail::BeforeBatch& before_batch_;
  std::optional<Error> first_;
};

// Renames the tree to a fresh hidden sibling, which takes no longer than one system call whatever its
// size. The name to remove: the new one, none when nothing is there or the tree is a mount point (it
// is then left, and reported), or the tree's own name when it cannot be moved otherwise (it is then
// removed where it is).
std::optional<fs::path> move_aside(const fs::path& path, const TreeLeft& report) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string stem = std::string(kAsidePrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path aside = path.parent_path() / (stem + std::to_string(next_aside++));
    if (std::rename(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == ENOENT) return std::nullopt;
    if (errno == EBUSY) {
      report(left_in_place(path, mounted_text(path)));
      return std::nullopt;
    }
    // Only a name that is taken (by a non-empty directory) is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  return path;
}

void remove_reporting(const fs::path& tree, const TreeLeft& report) {
  if (Status removed = remove_tree(tree); !removed) report(left_in_place(tree, removed.error().message()));
}

}  // namespace

Status remove_tree(const fs::path& path) { return detail::remove_tree(path, {}); }

namespace detail {

Status remove_tree(const fs::path& given, const BeforeBatch& before_batch) {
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
  if (!same_mount(*above, *tree)) return make_error(mounted_text(path));
  Walk walk(path, *tree, before_batch);
  const Opened root = walk.enter(parent.fd, name.c_str(), 0);
  if (root.fd < 0) return walk.status();
  walk.empty(root);
  Status walked = walk.status();
  if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && walked) {
    return make_error("cannot remove " + path.string() + ": " + std::strerror(errno));
  }
  return walked;
}

}  // namespace detail

void remove_tree_or_warn(const fs::path& path) { remove_reporting(path, say_left); }

void sweep_leftover_trees(const fs::path& dir, TreeLeft report) {
  if (!report) report = say_left;
  // Listed whole before anything is renamed: a name given during the walk could come up in it again.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::vector<fs::path> aside;
  for (const fs::path& entry : entries) {
    if (entry.filename().native().starts_with(kAsidePrefix)) {
      aside.push_back(entry);
    } else if (std::optional<fs::path> moved = move_aside(entry, report)) {
      aside.push_back(std::move(*moved));
    }
  }
  if (aside.empty()) return;
  async::detail::post_to_pool([trees = std::move(aside), report = std::move(report)] {
    for (const fs::path& tree : trees) remove_reporting(tree, report);
  });
}

TreeRemoval::~TreeRemoval() {
  if (!path_) return;
  std::optional<fs::path> aside = move_aside(*path_, say_left);
  if (!aside) return;
  async::detail::post_to_pool([path = std::move(*aside)] { remove_tree_or_warn(path); });
}

async::Awaitable<void> TreeRemoval::remove() {
  if (!path_) co_return;
  std::optional<fs::path> aside = move_aside(*path_, say_left);
  path_.reset();
  if (!aside) co_return;
  auto work = [path = std::move(*aside)] { remove_tree_or_warn(path); };
  co_await async::run_blocking(std::move(work));
}

}  // namespace node_lib::platform
