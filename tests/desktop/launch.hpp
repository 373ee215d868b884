// Runs the real ostrel-node program for the desktop and end-to-end tests: one launch in a process
// group of its own, the environment it runs in, and bounded polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_test {

// The program and its web process start slowly under the sanitizers.
inline constexpr std::chrono::seconds kProgramLimit{60};

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kProgramLimit);

std::string read_file(const std::filesystem::path& path);
// The lines of the event log hook's file, {"event":NAME,"payload":VALUE} each.
std::vector<nlohmann::json> read_events(const std::filesystem::path& path);

// The program's environment: HOME, the configuration and runtime directories and TMPDIR under
// `home`, the event log hook writing to `events`, no runtime, the toolkit's test settings, the
// display, and the session bus (or, without `with_bus`, an address where none listens).
std::vector<std::string> program_environment(const std::filesystem::path& home, const std::filesystem::path& events,
                                             bool with_bus = true);
// Sets NAME=value in `env`, replacing an earlier NAME.
void set_variable(std::vector<std::string>& env, std::string_view name, const std::string& value);

// Makes `program` the desktop's handler of http and https addresses in the directories below `home`
// that program_environment gives the program; it is started with the address as its one argument.
void register_browser(const std::filesystem::path& home, const std::filesystem::path& program);

// One running process as /proc tells it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::string name;  // the command name, at most 15 bytes
};
std::vector<ProcessInfo> processes();
// The program's window process (its child ostrel-node-window, not yet ended), if it has one now.
std::optional<pid_t> window_process(pid_t program);
// The program's run host (its child ostrel-node-run-host, not yet ended), the parent of its runs.
std::optional<pid_t> run_host_process(pid_t program);
// The program's children but its run host, and its run host's children: what the program started
// besides the run host itself, as "<pid> <name> <state>".
std::vector<std::string> children_besides_run_host(pid_t program);

// Runs `body` (an async function body) in the page through the program's script directory hook
// (OSTREL_NODE_TEST_SCRIPT_DIR=`dir`) as "<name>.js"; the hook's answer ({"ok":true,"value":V} or
// {"ok":false,"error":TEXT}), or nothing when none came within `limit`.
std::optional<nlohmann::json> run_page_script(const std::filesystem::path& dir, const std::string& name,
                                              const std::string& body, std::chrono::milliseconds limit);

// One run of the program in a process group of its own; the group is killed and reaped when the
// run is dropped.
class Launch {
 public:
  // Standard error is appended to `err`, standard output goes to /dev/null; `program` is the
  // built program unless a test installed a copy elsewhere.
  Launch(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::filesystem::path& err,
         std::string program = NODE_PROGRAM);
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the program has ended within `limit` (128 + N for signal N).
  std::optional<int> exit_status(std::chrono::milliseconds limit = kProgramLimit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace node_test
