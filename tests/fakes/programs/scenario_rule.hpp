// What the scenario-driven fake programs share: which rule of a scenario applies to the arguments, and
// the grandchild a rule can leave behind.
#pragma once

#include "support/json_value.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace fake_programs {

// A rule's "args" matches a prefix of `args` ("*" matches any one argument); with "exact": true the
// lengths must be equal too. A rule without "args" matches everything.
inline bool rule_matches(node_lib::json::Value rule, const std::vector<std::string>& args) {
  auto pattern = rule.find("args");
  if (!pattern || !pattern->is_array()) return true;
  std::size_t i = 0;
  for (node_lib::json::Value p : pattern->elements()) {
    if (i >= args.size() || !p.is_string()) return false;
    if (p.as_string() != "*" && p.as_string() != args[i]) return false;
    ++i;
  }
  auto exact = rule.find("exact");
  return !(exact && exact->is_bool() && exact->as_bool()) || i == args.size();
}

// Where a grandchild left behind lives: in our process group, in a session of its own, or handed to
// whoever adopts orphans at once (its parent, a child of ours, ends as soon as it has started it).
enum class Grandchild { same_group, own_session, double_forked };

// Forks a child that closes stdout and stderr (or, with `keep_streams`, holds them open as a careless
// daemon does) and sleeps for 60 s; its pid (-1 when it could not). With `variables` (NAME=VALUE
// each) it sleeps as `sleep 60` with those added to its environment, so /proc shows them as it does
// a daemon's that set them before its exec.
inline pid_t leave_sleeping_grandchild(Grandchild where = Grandchild::same_group,
                                       const std::vector<std::string>& variables = {}, bool keep_streams = false) {
  int ids[2] = {-1, -1};
  if (where == Grandchild::double_forked && ::pipe(ids) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!keep_streams) {
      ::close(1);
      ::close(2);
    }
    if (where == Grandchild::own_session) ::setsid();
    if (where == Grandchild::double_forked) {
      ::close(ids[0]);
      const pid_t sleeper = ::fork();
      if (sleeper != 0) {
        (void)!::write(ids[1], &sleeper, sizeof sleeper);
        std::_Exit(0);
      }
      ::close(ids[1]);
    }
    if (!variables.empty()) {
      for (const std::string& v : variables) (void)::putenv(const_cast<char*>(v.c_str()));
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  if (where != Grandchild::double_forked) return pid;
  ::close(ids[1]);
  pid_t sleeper = -1;
  if (pid < 0 || ::read(ids[0], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper)) sleeper = -1;
  ::close(ids[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return sleeper;
}

}  // namespace fake_programs
