// Test side of the fake runtime (programs/fake_ostrel.cpp): scenario files, launcher scripts that
// bind a scenario to a path (so that discovery can find several different runtimes), and the argv
// log of every run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace node_test {

// One fake runtime: a scenario, a log, and an executable launcher at a chosen path.
class FakeOstrel {
 public:
  // Files live in `dir` under `name`; the launcher is `dir`/`name` unless installed elsewhere.
  FakeOstrel(std::filesystem::path dir, std::string name, std::string_view scenario_json);

  // Replaces the scenario.
  void set_scenario(std::string_view scenario_json);
  // Writes an executable script at `at` that runs the fake with this scenario and log.
  void install(const std::filesystem::path& at) const;

  const std::filesystem::path& launcher() const { return launcher_; }
  const std::filesystem::path& scenario() const { return scenario_; }
  const std::filesystem::path& log() const { return log_; }
  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  // Pids of every run so far.
  std::vector<int> pids() const;

 private:
  std::filesystem::path scenario_;
  std::filesystem::path log_;
  std::filesystem::path launcher_;
};

// A fake runtime and the runtime value that pins it; `pin` replaces the previous one.
class PinnedFakeOstrel {
 public:
  FakeOstrel& pin(const std::filesystem::path& dir, std::string_view scenario_json);
  // Pins the last fake; before any `pin`, a path that does not exist.
  const node_lib::runtime::Runtime& runtime() const { return runtime_; }

 private:
  std::optional<FakeOstrel> fake_;
  node_lib::runtime::Runtime runtime_ = node_lib::runtime::Runtime::pinned("/nonexistent/ostrel");
};

// A scenario whose "--version" prints `version_line`, whose "status --json" prints
// `status_stdout` (exit 0), and which fails every other command.
std::string runtime_scenario(std::string_view version_line, std::string_view status_stdout);

// True when the process is gone (or a zombie someone else must reap) within `limit`.
bool process_ends_within(int pid, std::chrono::milliseconds limit);
// The processes of process group `group` that still run (zombies left out).
std::vector<int> live_group_members(int group);
// Reads a pid written by the fake, waiting (bounded) until it appears; 0 if it never does.
int wait_for_pid_file(const std::filesystem::path& p, std::chrono::milliseconds limit);

}  // namespace node_test
