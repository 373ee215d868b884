#include "platform/child_records.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "platform/process_start.hpp"

namespace node_lib::platform::child_records {

namespace {

struct Records {
  std::mutex m;
  std::optional<std::filesystem::path> dir;
  std::unordered_set<pid_t> leaders;  // recorded children that lead a group of their own
};

// Never destroyed: children may be collected during static destruction.
Records& records() {
  static auto* r = new Records;
  return *r;
}

std::optional<std::filesystem::path> directory() {
  Records& r = records();
  std::lock_guard lock(r.m);
  return r.dir;
}

// A group whose leader has been collected lives on while any member does; the leader's id cannot be
// given to a new process meanwhile.
bool group_has_members(pid_t leader) { return ::kill(-leader, 0) == 0 || errno == EPERM; }

bool is_pid_name(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void use_directory(std::filesystem::path dir) {
  Records& r = records();
  std::lock_guard lock(r.m);
  if (dir.empty()) {
    r.dir.reset();
  } else {
    r.dir = std::move(dir);
  }
}

void add(pid_t pid, bool leads_group) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  const std::optional<std::string> mark = process_start_mark(pid);
  // Gone already (or unreadable): nothing could outlive us.
  if (!mark) return;
  // A plain write, no flush to the disk: it happens on every start of a child, and a record torn by a
  // crash only fails to match its process, which is then left alone.
  std::ofstream out(*dir / std::to_string(pid), std::ios::trunc);
  out << *mark << '\n' << (leads_group ? "group" : "process") << '\n';
  if (leads_group) {
    Records& r = records();
    std::lock_guard lock(r.m);
    r.leaders.insert(pid);
  }
}

void remove(pid_t pid) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  bool leader = false;
  {
    Records& r = records();
    std::lock_guard lock(r.m);
    leader = r.leaders.erase(pid) > 0;
  }
  // A leader's record stays while its group has members (a grandchild left running): they are
  // ended with the rest at the program's end, or at the next start after a crash.
  if (leader && group_has_members(pid)) return;
  std::error_code ignored;
  std::filesystem::remove(*dir / std::to_string(pid), ignored);
}

std::size_t end_leftovers() {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return 0;
  std::size_t killed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    if (is_pid_name(name)) {
      std::ifstream in(path);
      std::string mark;
      std::string kind;
      std::getline(in, mark);
      std::getline(in, kind);
      const long id = std::stol(name);
      const auto pid = static_cast<pid_t>(id);
      // Only the very process we started: an id reused by another program has another start mark.
      // A group whose leader is gone is still ours: its id is not given out while members live.
      if (id > 1 && !mark.empty()) {
        const std::optional<std::string> now = process_start_mark(pid);
        int rc = -1;
        if (now == mark) {
          rc = kind == "group" ? ::kill(-pid, SIGKILL) : ::kill(pid, SIGKILL);
        } else if (!now && kind == "group") {
          rc = ::kill(-pid, SIGKILL);
        }
        if (rc == 0) ++killed;
      }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  Records& r = records();
  std::lock_guard lock(r.m);
  r.leaders.clear();
  return killed;
}

}  // namespace node_lib::platform::child_records
