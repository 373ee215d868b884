#include "run_host/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fd.hpp"
#include "platform/host/run_host_messages.hpp"
#include "platform/process/process_start.hpp"
#include "platform/process/spawn_attributes.hpp"
#include "platform/process/own_children.hpp"

namespace node_lib::platform::run_host {

namespace messages = run_host_messages;

namespace {

// What the system sends when the node dies (or the node's thread that started this process ends).
constexpr int kNodeDeathSignal = SIGUSR1;

// Written by the SIGCHLD and node-death handlers: the loop looks for ended children and at its
// parent when it is readable.
int child_signal_write = -1;

void on_child_signal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)::write(child_signal_write, &byte, 1);
  errno = saved;
}

void wake_again() { on_child_signal(0); }

// What a session sends its whole group (a terminal's ^C or hang-up, a logout) is ignored: only the
// node's word or its death ends this process, and the runs get these at their defaults.
constexpr int kIgnored[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};
// Every other signal that would end this process at once, leaving its runs to init, ends it in order
// instead: everything below it first, then itself by the same signal. The fault signals run the
// handler once: a real fault, taken again, then ends the process as it would have.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kOthers[] = {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ, SIGSTKFLT};
volatile sig_atomic_t ending_signal = 0;

void on_ending_signal(int signal) {
  if (ending_signal == 0) ending_signal = signal;
  on_child_signal(0);
}

// While it has a child, how often it looks for what became its child meanwhile (a run's orphan
// reparented here sends no signal).
constexpr int kAdoptionLookMs = 1000;

// Orphans reaped one by one, and looks at the list of children, in one round of reaping.
constexpr int kRound = 256;
constexpr int kLooks = 4;

// A child this process started for the node.
struct Started {
  pid_t pid = 0;
  bool leads_group = false;
  // Its group may still be signalled: once ended it stays unreaped (its id, and its group's, taken).
  bool held = false;
  bool exit_reported = false;
};

class Host {
 public:
  Host(int socket, pid_t node) : socket_(socket), node_(node) {}

  int run(int wake) {
    while (node_alive() && ending_signal == 0) {
      pollfd polls[2] = {{.fd = socket_, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
      // Nothing at idle: no child, no timer.
      const bool has_child = !started_.empty() || !adopted_.empty();
      const int polled = ::poll(polls, 2, has_child ? kAdoptionLookMs : -1);
      if (polled < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polled == 0) {
        look_for_adopted();
        continue;
      }
      if (polls[1].revents != 0) {
        char drained[64];
        while (::read(wake, drained, sizeof(drained)) > 0) {
        }
        reap();
        look_for_adopted();
      }
      if (polls[0].revents != 0) {
        int error = 0;
        std::optional<std::uint64_t> failed_start;
        std::optional<messages::Received> received = messages::receive(socket_, error, &failed_start);
        if (!received && messages::survivable(error)) {
          // A message that does not fit fails alone: the start it was gets its failure, the rest goes on.
          if (failed_start) {
            (void)messages::send(socket_, messages::Started{.id = *failed_start, .pid = 0,
                                                            .error = error == E2BIG ? E2BIG : EINVAL, .mark = {}});
          }
          continue;
        }
        // The node's word or its end of the link gone: the same end either way.
        if (!received) break;
        if (std::holds_alternative<messages::End>(received->message)) {
          (void)messages::send(socket_, messages::Ending{});
          break;
        }
        handle(std::move(*received));
      }
    }
    end_everything();
    return ending_signal;
  }

 private:
  void handle(messages::Received received) {
    if (auto* start = std::get_if<messages::Start>(&received.message)) return this->start(*start, received.fds);
    if (auto* signal = std::get_if<messages::Signal>(&received.message)) {
      const int error = send_signal(*signal);
      if (signal->request != 0) (void)messages::send(socket_, messages::Signalled{.request = signal->request, .error = error});
      return;
    }
    if (auto* ping = std::get_if<messages::Ping>(&received.message)) {
      (void)messages::send(socket_, messages::Pong{.request = ping->request});
      return;
    }
    if (auto* release = std::get_if<messages::Release>(&received.message)) {
      const auto it = started_.find(release->child);
      if (it == started_.end()) return;
      it->second.held = false;
      if (it->second.exit_reported) collect(it);
    }
  }

  int send_signal(const messages::Signal& signal) {
    const auto it = started_.find(signal.child);
    // Reaped already: its id may be someone else's by now.
    if (it == started_.end()) return 0;
    const int rc = signal.group ? ::killpg(it->second.pid, signal.signal) : ::kill(it->second.pid, signal.signal);
    return rc == 0 || errno == ESRCH ? 0 : errno;
  }

  void start(const messages::Start& start, std::vector<Fd>& fds) {
    int error = 0;
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    std::size_t passed = 0;
    for (int target = 0; target < 3 && error == 0; ++target) {
      switch (start.streams[target]) {
        case messages::Stream::inherit:
          break;
        case messages::Stream::null:
          error = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case messages::Stream::passed:
          error = passed < fds.size() ? posix_spawn_file_actions_adddup2(&actions, fds[passed++].fd, target) : EBADF;
          break;
      }
    }
    short flags = 0;
    // What came with the start and what libraries opened: nothing of this process reaches a run.
    if (error == 0) error = close_from(&actions, &flags, 3);
    if (error == 0 && !start.working_dir.empty()) {
      error = posix_spawn_file_actions_addchdir_np(&actions, start.working_dir.c_str());
    }
    if (start.new_process_group) {
      flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    // This process ignores or handles every signal that would end it; a run gets the defaults, as a
    // child of the node always has.
    if (error == 0) error = set_child_defaults(&attr, flags);
    if (error == 0) {
      std::vector<char*> argv;
      for (const std::string& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : start.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      error = ::posix_spawn(&pid, start.executable.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its copies: these go now, or the node would never see its pipes' end.
    fds.clear();
    std::string mark;
    if (error == 0) {
      started_.emplace(start.id, Started{.pid = pid, .leads_group = start.new_process_group,
                                         .held = start.new_process_group, .exit_reported = false});
      by_pid_.emplace(pid, start.id);
      // Unreaped until its end is reported, so the mark is surely this child's.
      mark = process_start_mark(pid).value_or("");
    }
    // The reply goes before any report of the child's end: its end is looked for only afterwards.
    (void)messages::send(socket_, messages::Started{.id = start.id, .pid = error == 0 ? pid : 0, .error = error,
                                                    .mark = std::move(mark)});
  }

  void collect(std::map<std::uint64_t, Started>::iterator it) {
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(it->second.pid), &info, WEXITED | WNOHANG);
    by_pid_.erase(it->second.pid);
    started_.erase(it);
  }

  // Own starts by id, each looked at without being reaped until its end is reported; then every
  // other ended child, an orphan handed over, reaped at once.
  void reap() {
    for (auto it = started_.begin(); it != started_.end();) {
      auto next = std::next(it);
      Started& child = it->second;
      if (!child.exit_reported) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
          (void)messages::send(socket_, messages::Exited{.child = it->first, .code = info.si_code, .status = info.si_status});
          child.exit_reported = true;
          if (!child.held) collect(it);
        }
      }
      it = next;
    }
    // A storm is served in rounds, so that the node's requests are not kept waiting behind it; what is
    // left is taken up again at once, after them.
    if (!reap_orphans()) wake_again();
  }

  // The next ended child, looked at unreaped: while it is an orphan it is reaped at once, with no list
  // read. Behind a held leader (first in line while it stays unreaped) the list says which, looked at
  // again while a look finds some (more end meanwhile, and this is quicker than the next wake). False
  // when the round ended with some perhaps left.
  bool reap_orphans() {
    for (int n = 0;; ++n) {
      if (n == kRound) return false;
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return true;
      if (by_pid_.contains(info.si_pid)) break;
      const pid_t pid = info.si_pid;
      (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      gone(pid);
    }
    for (int look = 0; look < kLooks; ++look) {
      bool reaped = false;
      for (const pid_t pid : own_children()) {
        if (by_pid_.contains(pid)) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
          reaped = true;
          gone(pid);
        }
      }
      if (!reaped) return true;
    }
    return false;
  }

  // Every child that is not a start and not yet reported is reported with its start mark, read while
  // it is this process's child (unreaped, so its id is surely its own): the node then ends it when
  // this process dies, and its next start when both did.
  void look_for_adopted() {
    if (started_.empty() && adopted_.empty()) return;
    for (const pid_t pid : own_children()) {
      if (by_pid_.contains(pid) || adopted_.contains(pid)) continue;
      std::optional<std::string> mark = process_start_mark(pid);
      if (!mark) continue;  // gone meanwhile
      adopted_.insert(pid);
      (void)messages::send(socket_, messages::Adopted{.pid = pid, .mark = std::move(*mark)});
    }
  }

  void gone(pid_t pid) {
    if (adopted_.erase(pid) != 0) (void)messages::send(socket_, messages::Gone{.pid = pid});
  }

  // The node, as this process's parent: a parent-death signal (sent also when only the node's thread
  // that started it ends) is believed only once the parent is another.
  bool node_alive() const { return node_ == 0 || ::getppid() == node_; }

  // SIGKILL to every child and every group one of them leads, again while killed ones hand their own
  // children over, and everything reaped, until nothing is left (bounded: a process stuck in the
  // kernel can take its time).
  void end_everything() {
    const auto deadline = std::chrono::steady_clock::now() + messages::kEndLimit;
    for (;;) {
      for (const auto& [id, child] : started_) {
        if (child.leads_group) (void)::killpg(child.pid, SIGKILL);
      }
      const std::vector<pid_t> children = own_children();
      for (const pid_t pid : children) (void)::kill(pid, SIGKILL);
      if (children.empty() || std::chrono::steady_clock::now() >= deadline) return;
      ::usleep(2000);
      for (const pid_t pid : children) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
          if (const auto at = by_pid_.find(pid); at != by_pid_.end()) {
            // Its owner sees the end as the end's report, while the node still listens.
            const auto child = started_.find(at->second);
            if (!child->second.exit_reported) {
              (void)messages::send(socket_, messages::Exited{.child = at->second, .code = info.si_code, .status = info.si_status});
            }
            started_.erase(child);
            by_pid_.erase(at);
          }
        }
      }
    }
  }

  const int socket_;
  const pid_t node_;
  std::map<std::uint64_t, Started> started_;
  std::unordered_map<pid_t, std::uint64_t> by_pid_;
  std::unordered_set<pid_t> adopted_;  // reported to the node, not yet reaped
};

}  // namespace

int serve(int socket, pid_t node) {
  // Started without its link (by hand, or by a start that lost it): nothing to serve.
  if (::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0) return 1;
  // Only the node's word or its death ends this process: a Ctrl-C in the node's terminal reaches
  // its whole group, this process too.
  for (const int s : kIgnored) (void)::signal(s, SIG_IGN);
  int wake[2];
  if (::pipe(wake) != 0) return 1;
  for (const int fd : wake) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  const Fd wake_read(wake[0]);
  child_signal_write = wake[1];
  struct sigaction action {};
  action.sa_handler = &on_child_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) return 1;
  // The second word of the node's death, for when another process holds its end of the link too: a
  // signal that wakes the loop, which then ends everything as at the link's end (a SIGKILL here would
  // leave the runs running). Checked once now, in case the node died before it was asked for.
  action.sa_flags = SA_RESTART;
  if (::sigaction(kNodeDeathSignal, &action, nullptr) != 0) return 1;
  struct sigaction ending {};
  ending.sa_handler = &on_ending_signal;
  sigemptyset(&ending.sa_mask);
  ending.sa_flags = SA_RESTART;
  for (const int s : kOthers) (void)::sigaction(s, &ending, nullptr);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) (void)::sigaction(s, &ending, nullptr);
  ending.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int s : kFaults) (void)::sigaction(s, &ending, nullptr);
  if (node != 0) (void)signal_at_parents_death(kNodeDeathSignal);
  (void)become_subreaper();
  Host host(socket, node);
  if (const int signal = host.run(wake_read.fd); signal != 0) {
    // Its runs ended: the signal then ends this process as it would have at once.
    (void)::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(signal);
  }
  return 0;
}

}  // namespace node_lib::platform::run_host
