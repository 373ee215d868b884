// A stand-in run host for the failures a real one cannot be made to show on cue. Started as the node
// starts its run host (its end of the link as descriptor 3); what it does comes from FAKE_RUN_HOST:
//   "slow-end <ms> <file>": answers the end at once, takes <ms> to finish it, writes <file>, exits;
// With a file, it says when it is up and reading, in "<file>.ready.<its pid>".
//   "answer <ms> <pid log>": starts each child at once, logs its pid, and answers the start <ms> - 1 ms
//       or <ms> + 1 ms after it came (by turns); signals and reports ends as a run host does;
//   "garbage": answers the first start with a report that makes no sense.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/packet_socket.hpp"
#include "platform/process/process_start.hpp"
#include "platform/host/run_host_messages.hpp"

namespace messages = node_lib::platform::run_host_messages;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSocket = 3;

// A start's answer, due later than its child's start.
struct Pending {
  Clock::time_point due;
  messages::Started answer;
};

pid_t start_child(const messages::Start& start) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (start.new_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> argv;
  for (const std::string& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : start.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, start.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

}  // namespace

int main() {
  const char* mode_text = std::getenv("FAKE_RUN_HOST");
  std::istringstream mode_words(mode_text != nullptr ? mode_text : "");
  std::string mode;
  long ms = 0;
  std::string file;
  mode_words >> mode >> ms >> file;
  // Up and reading: "<file>.ready.<pid>".
  if (!file.empty()) std::ofstream(file + ".ready." + std::to_string(::getpid())) << "";
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::fcntl(kSocket, F_SETFD, FD_CLOEXEC);
  std::vector<Pending> pending;
  std::map<std::uint64_t, pid_t> children;
  std::map<pid_t, std::uint64_t> by_pid;
  bool late = true;
  for (;;) {
    // Ends reported as they come.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
      if (const auto it = by_pid.find(info.si_pid); it != by_pid.end()) {
        (void)messages::send(kSocket, messages::Exited{.child = it->second, .code = info.si_code, .status = info.si_status});
        children.erase(it->second);
        by_pid.erase(it);
      }
    }
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      (void)messages::send(kSocket, it->answer);
      it = pending.erase(it);
    }
    pollfd p{.fd = kSocket, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1) <= 0) continue;
    int error = 0;
    std::optional<messages::Received> received = messages::receive(kSocket, error);
    if (!received) return 0;
    if (std::holds_alternative<messages::End>(received->message)) {
      (void)messages::send(kSocket, messages::Ending{});
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (!file.empty()) std::ofstream(file) << "finished\n";
      return 0;
    }
    if (auto* ping = std::get_if<messages::Ping>(&received->message)) {
      (void)messages::send(kSocket, messages::Pong{.request = ping->request});
    } else if (auto* signal = std::get_if<messages::Signal>(&received->message)) {
      if (const auto it = children.find(signal->child); it != children.end()) {
        (void)(signal->group ? ::killpg(it->second, signal->signal) : ::kill(it->second, signal->signal));
      }
    } else if (auto* start = std::get_if<messages::Start>(&received->message)) {
      if (mode == "garbage") {
        const char nonsense[] = "\x01\x00\x00\x00\x00\x00\x00\x00\xff";
        (void)node_lib::platform::send_packet(kSocket, std::span<const char>(nonsense, sizeof(nonsense) - 1), {});
        continue;
      }
      const pid_t pid = start_child(*start);
      if (pid > 0) {
        children[start->id] = pid;
        by_pid[pid] = start->id;
        std::ofstream(file, std::ios::app) << pid << "\n";
      }
      late = !late;
      pending.push_back({Clock::now() + std::chrono::milliseconds(late ? ms + 1 : ms - 1),
                         messages::Started{.id = start->id, .pid = pid > 0 ? pid : 0, .error = pid > 0 ? 0 : ENOENT,
                                           .mark = node_lib::platform::process_start_mark(pid).value_or("")}});
    }
  }
}
