#include "platform/process/child_records.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/process/own_children.hpp"
#include "platform/process/process_start.hpp"

namespace node_lib::platform::child_records {

namespace {

struct Records {
  std::mutex m;
  std::optional<std::filesystem::path> dir;
  // Recorded children that lead a group of their own, with their start marks.
  std::unordered_map<pid_t, std::string> leaders;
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

bool is_pid_name(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A group whose leader has been collected lives on while any member does.
bool group_has_members(pid_t leader) { return ::kill(-leader, 0) == 0 || errno == EPERM; }

// A record: the child's start mark, "group" or "process", then for a collected leader whose group
// lives on, one line "<pid> <start mark>" per member it had then.
void write_record(const std::filesystem::path& path, const std::string& mark, bool leads_group,
                  const std::vector<std::pair<pid_t, std::string>>& members = {}) {
  // A plain write, no flush to the disk: it happens on every start of a child, and a record torn by a
  // crash only fails to match its processes, which are then left alone.
  std::ofstream out(path, std::ios::trunc);
  out << mark << '\n' << (leads_group ? "group" : "process") << '\n';
  for (const auto& [pid, member_mark] : members) out << pid << ' ' << member_mark << '\n';
}

// SIGKILL to the members a record lists that still run as the same processes. The group's own id is
// never signalled once its leader is gone: it may have passed to a stranger's group meanwhile.
bool kill_listed_members(std::istream& in) {
  bool killed = false;
  std::string line;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos || !is_pid_name(line.substr(0, blank))) continue;
    const auto member = static_cast<pid_t>(std::stol(line.substr(0, blank)));
    const std::string mark = line.substr(blank + 1);
    if (member > 1 && !mark.empty() && process_start_mark(member) == mark && ::kill(member, SIGKILL) == 0) {
      killed = true;
    }
  }
  return killed;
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

void add(pid_t pid, bool leads_group, std::optional<std::string> given) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  const std::optional<std::string> mark = given && !given->empty() ? std::move(given) : process_start_mark(pid);
  // Gone already (or unreadable): nothing could outlive us.
  if (!mark) return;
  write_record(*dir / std::to_string(pid), *mark, leads_group);
  if (leads_group) {
    Records& r = records();
    std::lock_guard lock(r.m);
    r.leaders.insert_or_assign(pid, *mark);
  }
}

namespace {

// The members of `leader`'s group with their start marks.
std::vector<std::pair<pid_t, std::string>> members_of(pid_t leader) {
  std::vector<std::pair<pid_t, std::string>> members;
  for (const pid_t member : process_group_members(leader)) {
    if (std::optional<std::string> mark = process_start_mark(member)) members.emplace_back(member, std::move(*mark));
  }
  return members;
}

}  // namespace

void add_unrecorded(pid_t pid) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  std::error_code ec;
  if (std::filesystem::exists(*dir / std::to_string(pid), ec)) return;
  add(pid, false);
}

void name_members(pid_t leader) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  std::optional<std::string> leader_mark;
  {
    Records& r = records();
    std::lock_guard lock(r.m);
    if (const auto it = r.leaders.find(leader); it != r.leaders.end()) leader_mark = it->second;
  }
  if (!leader_mark) return;
  const std::vector<std::pair<pid_t, std::string>> members = members_of(leader);
  if (!members.empty()) write_record(*dir / std::to_string(leader), *leader_mark, true, members);
}

void remove(pid_t pid) {
  const std::optional<std::filesystem::path> dir = directory();
  if (!dir) return;
  std::optional<std::string> leader_mark;
  {
    Records& r = records();
    std::lock_guard lock(r.m);
    if (const auto it = r.leaders.find(pid); it != r.leaders.end()) {
      leader_mark = std::move(it->second);
      r.leaders.erase(it);
    }
  }
  const std::filesystem::path path = *dir / std::to_string(pid);
  // A leader's record stays while its group has members (a grandchild left running), naming them with
  // their start marks: they are ended with the rest at the program's end, or at the next start after
  // a crash, and a process that later takes one of their ids, or the group's, is not.
  if (leader_mark && group_has_members(pid)) {
    const std::vector<std::pair<pid_t, std::string>> members = members_of(pid);
    if (!members.empty()) {
      write_record(path, *leader_mark, true, members);
      return;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

namespace {

// What a recorded process started and still runs below it (a child of a run in a session of its own,
// say) is ours by descent: each is stopped before its own children are read, so none starts another
// meanwhile, and then killed with the rest. Bounded, so that a fork bomb cannot hold the end.
constexpr std::size_t kMostBelow = 4096;

void stop_below(pid_t top, std::vector<pid_t>& stopped) {
  std::vector<pid_t> todo{top};
  while (!todo.empty() && stopped.size() < kMostBelow) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const pid_t child : children_of(parent)) {
      if (child > 1 && ::kill(child, SIGSTOP) == 0) {
        stopped.push_back(child);
        todo.push_back(child);
      }
    }
  }
}

}  // namespace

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
      // Of a group whose leader is gone, only the members the record names (none in a record that
      // names none).
      if (id > 1 && !mark.empty()) {
        if (process_start_mark(pid) == mark) {
          // Stopped first, with what it started below it, so nothing of it starts more while it ends.
          std::vector<pid_t> below;
          if ((kind == "group" ? ::kill(-pid, SIGSTOP) : ::kill(pid, SIGSTOP)) == 0) stop_below(pid, below);
          if ((kind == "group" ? ::kill(-pid, SIGKILL) : ::kill(pid, SIGKILL)) == 0) ++killed;
          for (const pid_t child : below) (void)::kill(child, SIGKILL);
        } else if (kind == "group" && kill_listed_members(in)) {
          ++killed;
        }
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
