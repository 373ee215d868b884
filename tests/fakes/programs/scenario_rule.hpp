// What the scenario-driven fake programs share: which rule of a scenario applies to the arguments, and
// the grandchild a rule can leave behind.
#pragma once

#include "support/json_value.hpp"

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

// Forks a child in our process group that closes stdout and stderr and sleeps for 60 s; its pid.
inline pid_t leave_sleeping_grandchild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(1);
    ::close(2);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  return pid;
}

}  // namespace fake_programs
