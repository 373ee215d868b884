#include "runtime/work_dir.hpp"

#include "platform/files/instance_lock.hpp"
#include "platform/files/tree_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace node_lib::work_dir {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// The area relative to the root, checked to stay below it.
Result<fs::path> relative_area(const fs::path& root, const fs::path& area) {
  fs::path rel = area;
  if (area.is_absolute()) {
    rel = area.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel == ".") return fs::path();
    if (rel.empty()) return make_error("work area " + area.string() + " leaves the work directory");
  }
  if (rel.has_root_path()) return make_error("work area " + area.string() + " leaves the work directory");
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == "..") {
      return make_error("work area " + area.string() + " leaves the work directory");
    }
  }
  return rel;
}

// What the root's checks saw at its name.
Result<struct stat> ensure_root(const fs::path& root, uid_t owner) {
  if (!root.is_absolute()) return make_error("work directory " + root.string() + " is not an absolute path");
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (ec) return make_error("cannot create work directory " + root.string() + ": " + ec.message());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create work directory " + root.string() + ": " + errno_text());
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) {
    return make_error("cannot inspect work directory " + root.string() + ": " + errno_text());
  }
  // Anyone may plant a name in a shared temporary directory before the node first runs.
  if (S_ISLNK(info.st_mode)) {
    return make_error("work directory " + root.string() + " is a symbolic link; refusing to use it");
  }
  if (!S_ISDIR(info.st_mode)) {
    return make_error("work directory " + root.string() + " is not a directory; refusing to use it");
  }
  if (info.st_uid != owner) {
    return make_error("work directory " + root.string() + " belongs to another user (uid " +
                      std::to_string(info.st_uid) + "); refusing to use it");
  }
  // The entry is ours, and a sticky temporary directory lets no one else swap it, so the mode can
  // be narrowed through the name.
  if ((info.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return make_error("cannot make work directory " + root.string() + " private: " + errno_text());
  }
  return info;
}

// The live claim's root and the lock on it, shared by every thread that ensures the root.
struct Claimed {
  std::mutex mutex;
  std::optional<fs::path> root;  // lexically normal
  std::optional<platform::DirectoryLock> lock;
};

Claimed& claimed() {
  static Claimed state;
  return state;
}

bool same_directory(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Use { ok, another_node, refused };

// For the claimed root: makes sure the lock holds the directory `checked` describes, which ensure's
// checks accepted at the name. Anything else the caller may use as it is.
Use hold(const fs::path& root, const struct stat& checked, std::string& problem) {
  Claimed& state = claimed();
  const std::lock_guard guard(state.mutex);
  if (!state.root || *state.root != root.lexically_normal()) return Use::ok;
  if (state.lock && same_directory(state.lock->identity(), checked)) return Use::ok;
  Result<std::optional<platform::DirectoryLock>> taken = platform::DirectoryLock::try_acquire(root);
  if (!taken) {
    problem = "cannot lock work directory " + root.string() + ": " + taken.error().message();
    return Use::refused;
  }
  if (!*taken) {
    problem = "another ostrel node is already using the work directory " + root.string();
    return Use::another_node;
  }
  // The name may have changed hands between the checks and the open: only what was checked is used.
  if (!same_directory((*taken)->identity(), checked)) {
    problem = "work directory " + root.string() + " changed while it was checked; refusing to use it";
    return Use::refused;
  }
  state.lock.reset();
  state.lock.emplace(std::move(**taken));
  return Use::ok;
}

// The root checked, and held when it is the claim's.
Use ensure_held_root(const fs::path& root, uid_t owner, std::string& problem) {
  Result<struct stat> checked = ensure_root(root, owner);
  if (!checked) {
    problem = checked.error().message();
    return Use::refused;
  }
  return hold(root, *checked, problem);
}

}  // namespace

uid_t current_owner() { return ::geteuid(); }

Result<fs::path> ensure(const fs::path& root, const fs::path& area, uid_t owner) {
  auto rel = relative_area(root, area);
  if (!rel) return std::move(rel).error();
  std::string problem;
  if (ensure_held_root(root, owner, problem) != Use::ok) return make_error(std::move(problem));
  if (rel->empty()) return root;
  fs::path target = root / *rel;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return make_error("cannot create work directory " + target.string() + ": " + ec.message());
  return target;
}

Claim::Claim(const fs::path& root, uid_t owner) {
  {
    Claimed& state = claimed();
    const std::lock_guard guard(state.mutex);
    assert(!state.root && "one claim at a time");
    state.root = root.lexically_normal();
  }
  switch (ensure_held_root(root, owner, problem_)) {
    case Use::ok: outcome_ = Outcome::locked; break;
    case Use::another_node: outcome_ = Outcome::another_node; break;
    case Use::refused: outcome_ = Outcome::unusable; break;
  }
}

Claim::~Claim() {
  Claimed& state = claimed();
  const std::lock_guard guard(state.mutex);
  state.root.reset();
  state.lock.reset();
}

void remove_leftovers(const fs::path& root, uid_t owner, std::function<void(const std::string&)> warn) {
  struct stat info {};
  if (!root.is_absolute() || ::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner) {
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // The entry itself: a link is removed, never followed.
    if (it->symlink_status(kind_ec).type() == fs::file_type::directory || kind_ec) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  const platform::TreeLeft report = [warn = std::move(warn)](const Error& left) {
    std::fprintf(stderr, "ostrel-node: warning: %s\n", left.message().c_str());
    std::fflush(stderr);
    if (warn) warn(left.message());
  };
  for (const std::string_view area : {kTools, kGraphs}) platform::sweep_leftover_trees(root / area, report);
}

async::Awaitable<Result<fs::path>> prepare(fs::path root, fs::path area, uid_t owner) {
  auto work = [root = std::move(root), area = std::move(area), owner] { return ensure(root, area, owner); };
  auto out = co_await async::run_blocking(std::move(work));
  co_return out;
}

Result<std::string> id_file_name(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return make_error("a relay id holding a NUL byte cannot name a file");
  std::string name(id);
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

Result<std::string> request_dir_name(std::string_view id, std::chrono::system_clock::time_point now) {
  auto name = id_file_name(id);
  if (!name) return name;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto t = static_cast<unsigned long long>(std::max<decltype(ns)>(ns, 0));
  char hex[32];
  auto end = std::to_chars(hex, hex + sizeof hex, t, 16).ptr;
  *name += '-';
  name->append(hex, end);
  return name;
}

}  // namespace node_lib::work_dir
