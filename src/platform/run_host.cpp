#include "platform/run_host.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/child_records.hpp"
#include "platform/fd.hpp"
#include "platform/linked_child.hpp"
#include "platform/packet_socket.hpp"
#include "platform/run_host_messages.hpp"


namespace node_lib::platform::run_host {

namespace messages = run_host_messages;
using namespace std::chrono_literals;

namespace {

// How long a request waits for the run host's answer: a start is one posix_spawn.
constexpr auto kAnswerLimit = 5s;

}  // namespace

// One run host and the node's link to it. Its reader thread takes every report off the link.
struct Link {
  struct Hosted {
    pid_t pid = 0;
    bool leads_group = false;
    bool released = false;
    bool ended = false;
  };

  pid_t pid = 0;
  Fd socket;
  std::mutex send_mutex;  // one message at a time (a message can take several packets)
  std::mutex m;
  std::condition_variable changed;
  bool ended = false;   // its end of the link closed
  bool reaped = false;  // and the process collected
  bool ending = false;  // the node asked for its end
  std::unordered_map<std::uint64_t, std::optional<messages::Message>> answers;  // requests waiting
  std::unordered_map<std::uint64_t, ExitHandler> exits;
  std::unordered_map<std::uint64_t, Hosted> hosted;
  std::unordered_map<std::uint64_t, bool> abandoned;  // starts given up waiting for, with their group flag

  int send(const messages::Message& message, const std::vector<int>& fds = {}) {
    const std::lock_guard lock(send_mutex);
    return messages::send(socket.fd, message, fds);
  }
};

namespace {

struct State {
  std::mutex m;
  std::optional<std::filesystem::path> program;
  std::function<void(const std::string&)> warn;
  std::shared_ptr<Link> link;
  pid_t owner = 0;
  bool start_warned = false;
  std::atomic<std::uint64_t> next_id{1};
};

// Never destroyed: children may be dropped during static destruction.
State& state() {
  static auto* s = new State;
  return *s;
}

void warn(const std::string& text) {
  std::function<void(const std::string&)> to;
  {
    const std::lock_guard lock(state().m);
    to = state().warn;
  }
  if (to) return to(text);
  std::fprintf(stderr, "ostrel-node: %s\n", text.c_str());
  std::fflush(stderr);
}

// What a report settles: the start's or the signal's answer, a child's end.
void take_report(Link& link, messages::Message message) {
  if (auto* exited = std::get_if<messages::Exited>(&message)) {
    ExitHandler handler;
    std::optional<pid_t> unrecorded;
    bool release = false;
    {
      const std::lock_guard lock(link.m);
      if (auto it = link.exits.find(exited->child); it != link.exits.end()) {
        handler = std::move(it->second);
        link.exits.erase(it);
      }
      if (auto it = link.hosted.find(exited->child); it != link.hosted.end()) {
        it->second.ended = true;
        // A held leader's record stays until its release, while its group's id is surely its own.
        if (!it->second.leads_group || it->second.released) {
          unrecorded = it->second.pid;
          release = it->second.leads_group;
          link.hosted.erase(it);
        }
      }
    }
    if (unrecorded) child_records::remove(*unrecorded);
    // Only now may the run host reap the leader: the record names what is left of its group first.
    if (release) (void)link.send(messages::Release{.child = exited->child});
    if (handler) handler(exit_status_from(exited->code, exited->status));
    return;
  }
  std::uint64_t request = 0;
  if (auto* started = std::get_if<messages::Started>(&message)) {
    request = started->id;
    std::optional<bool> given_up;
    {
      const std::lock_guard lock(link.m);
      if (auto it = link.abandoned.find(request); it != link.abandoned.end()) {
        given_up = it->second;
        link.abandoned.erase(it);
      }
    }
    if (given_up) {
      // Its starter has gone: it does not run on unowned.
      if (started->error == 0) {
        (void)link.send(messages::Signal{.request = 0, .child = request, .signal = SIGKILL, .group = *given_up});
        (void)link.send(messages::Release{.child = request});
      }
      return;
    }
    if (started->error == 0) {
      bool leads_group = false;
      {
        const std::lock_guard lock(link.m);
        if (auto it = link.hosted.find(request); it != link.hosted.end()) {
          it->second.pid = started->pid;
          leads_group = it->second.leads_group;
        }
      }
      // Before the next report, which may be its end.
      child_records::add(started->pid, leads_group);
    }
  } else if (auto* signalled = std::get_if<messages::Signalled>(&message)) {
    request = signalled->request;
  } else {
    return;
  }
  const std::lock_guard lock(link.m);
  if (auto it = link.answers.find(request); it != link.answers.end()) it->second = std::move(message);
  link.changed.notify_all();
}

void read_link(std::shared_ptr<Link> link) {
  for (;;) {
    int error = 0;
    std::optional<messages::Received> received = messages::receive(link->socket.fd, error);
    if (!received) break;
    take_report(*link, std::move(received->message));
  }
  std::unordered_map<std::uint64_t, ExitHandler> waiting;
  {
    const std::lock_guard lock(link->m);
    link->ended = true;
    waiting.swap(link->exits);
    link->changed.notify_all();
  }
  for (auto& [id, handler] : waiting) handler(Error(std::string(kHostEnded)));
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(link->pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  bool asked = false;
  {
    const std::lock_guard lock(link->m);
    link->reaped = true;
    asked = link->ending;
    link->changed.notify_all();
  }
  if (!asked) {
    warn("the run host " + std::to_string(link->pid) + " ended (" + exit_status_from(info.si_code, info.si_status).to_string() +
         "); what it ran is ended, and the next run starts a new one");
  }
}

// Under the state's lock: the running run host, or a new one.
Result<std::shared_ptr<Link>> connect(State& s, int* os_error) {
  if (os_error) *os_error = 0;
  if (s.owner != ::getpid()) {
    // A forked copy of this process: the link is its parent's, and only the descriptor is ours.
    if (s.link) ::close(s.link->socket.release());
    s.link = nullptr;
    s.owner = ::getpid();
  }
  if (s.link) {
    const std::lock_guard lock(s.link->m);
    if (!s.link->ended) return s.link;
  }
  if (s.link) {
    // A run host that died left its children running: what the records name goes before any new run.
    s.link = nullptr;
    (void)child_records::end_leftovers();
  }
  if (!s.program || s.program->empty()) return Error("no run host program is set");
  const std::string path = s.program->string();
  auto fail = [&](int error) -> Result<std::shared_ptr<Link>> {
    if (os_error) *os_error = error;
    std::string text = path + ": " + os_error_text(error);
    if (!std::exchange(s.start_warned, true)) {
      // Outside the lock: the warning's receiver may start nothing, but may take time.
      s.m.unlock();
      warn("the run host could not be started: " + text);
      s.m.lock();
    }
    return Error(std::move(text));
  };
  std::pair<Fd, Fd> sockets;
  if (const int error = packet_socket_pair(sockets); error != 0) return fail(error);
  // Its parent, which it watches for as a second word of the node's death beside the link's end:
  // from whichever thread this start comes, the parent it sees is this process.
  int error = 0;
  const Result<pid_t> pid = start_linked_child(*s.program, {std::to_string(::getpid())}, sockets.second.fd, 3, &error);
  if (!pid) return fail(error != 0 ? error : EIO);
  s.start_warned = false;
  auto link = std::make_shared<Link>();
  link->pid = *pid;
  link->socket = std::move(sockets.first);
  std::thread(read_link, link).detach();
  s.link = link;
  return link;
}

// Sends `message` (request `id`) and waits, bounded, for its answer.
Result<messages::Message> ask(Link& link, std::uint64_t id, const messages::Message& message, const std::vector<int>& fds) {
  {
    const std::lock_guard lock(link.m);
    if (link.ended) return Error(std::string(kHostEnded));
    link.answers.emplace(id, std::nullopt);
  }
  const int error = link.send(message, fds);
  std::unique_lock lock(link.m);
  if (error == 0) {
    link.changed.wait_for(lock, kAnswerLimit, [&] { return link.answers[id].has_value() || link.ended; });
  }
  std::optional<messages::Message> answer = std::move(link.answers[id]);
  link.answers.erase(id);
  if (answer) return std::move(*answer);
  if (error != 0) return Error("the run host could not be reached: " + os_error_text(error));
  if (link.ended) return Error(std::string(kHostEnded));
  return Error("the run host did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit).count()) + " ms");
}

}  // namespace

void use_program(std::filesystem::path program) {
  const std::lock_guard lock(state().m);
  state().program = std::move(program);
}

void on_warning(std::function<void(const std::string&)> warn) {
  const std::lock_guard lock(state().m);
  state().warn = std::move(warn);
}

Status start(int* os_error) {
  State& s = state();
  const std::lock_guard lock(s.m);
  Result<std::shared_ptr<Link>> link = connect(s, os_error);
  if (!link) return std::move(link).error();
  return Status{};
}

std::optional<pid_t> process_id() {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (!s.link || s.owner != ::getpid()) return std::nullopt;
  const std::lock_guard link_lock(s.link->m);
  if (s.link->ended) return std::nullopt;
  return s.link->pid;
}

std::size_t end(std::chrono::milliseconds limit) {
  std::shared_ptr<Link> link;
  {
    State& s = state();
    const std::lock_guard lock(s.m);
    if (s.owner != ::getpid()) return 0;
    link = s.link;
  }
  if (!link) return 0;
  std::size_t running = 0;
  {
    const std::lock_guard lock(link->m);
    if (link->reaped) return 0;
    link->ending = true;
    for (const auto& [id, hosted] : link->hosted) running += hosted.ended ? 0 : 1;
  }
  (void)link->send(messages::End{});
  std::unique_lock lock(link->m);
  if (link->changed.wait_for(lock, limit, [&] { return link->reaped; })) return running;
  // Not yet collected, so the id is still its own.
  (void)::kill(link->pid, SIGKILL);
  (void)link->changed.wait_for(lock, 1s, [&] { return link->reaped; });
  return running;
}

Result<StartedChild> start_child(const StartRequest& request, ExitHandler on_exit, int* os_error) {
  if (os_error) *os_error = 0;
  State& s = state();
  std::shared_ptr<Link> link;
  {
    const std::lock_guard lock(s.m);
    Result<std::shared_ptr<Link>> connected = connect(s, os_error);
    if (!connected) return std::move(connected).error();
    link = std::move(*connected);
  }
  const std::uint64_t id = s.next_id.fetch_add(1);
  messages::Start start{.id = id,
                        .new_process_group = request.new_process_group,
                        .streams = {},
                        .executable = request.executable,
                        .argv = request.argv,
                        .env = request.env,
                        .working_dir = request.working_dir};
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    const int stream = request.streams[i];
    start.streams[i] = stream == -1   ? messages::Stream::inherit
                       : stream == -2 ? messages::Stream::null
                                      : messages::Stream::passed;
    if (stream >= 0) fds.push_back(stream);
  }
  {
    const std::lock_guard lock(link->m);
    link->exits.emplace(id, std::move(on_exit));
    link->hosted.emplace(id, Link::Hosted{.pid = 0, .leads_group = request.new_process_group, .released = false, .ended = false});
  }
  auto forget = [&] {
    const std::lock_guard lock(link->m);
    link->exits.erase(id);
    link->hosted.erase(id);
  };
  Result<messages::Message> answer = ask(*link, id, start, fds);
  if (!answer) {
    forget();
    {
      const std::lock_guard lock(link->m);
      if (!link->ended) link->abandoned.emplace(id, request.new_process_group);
    }
    if (os_error) *os_error = EIO;
    return std::move(answer).error();
  }
  const auto& started = std::get<messages::Started>(*answer);
  if (started.error != 0) {
    forget();
    if (os_error) *os_error = started.error;
    return Error(os_error_text(started.error));
  }
  return StartedChild{.id = id, .pid = started.pid, .link = std::move(link)};
}

Status signal_child(const StartedChild& child, int signal, bool group) {
  if (!child.link) return Status{};
  {
    const std::lock_guard lock(child.link->m);
    if (child.link->ended) return Status{};
  }
  const std::uint64_t request = state().next_id.fetch_add(1);
  Result<messages::Message> answer =
      ask(*child.link, request, messages::Signal{.request = request, .child = child.id, .signal = signal, .group = group}, {});
  if (!answer) {
    // Its run host has gone, and with it everything it ran.
    if (answer.error().message() == kHostEnded) return Status{};
    return std::move(answer).error();
  }
  const auto* signalled = std::get_if<messages::Signalled>(&*answer);
  if (signalled != nullptr && signalled->error != 0) return Error(os_error_text(signalled->error));
  return Status{};
}

void release_child(const StartedChild& child) {
  if (!child.link) return;
  std::optional<pid_t> unrecorded;
  {
    const std::lock_guard lock(child.link->m);
    if (auto it = child.link->hosted.find(child.id); it != child.link->hosted.end()) {
      it->second.released = true;
      if (it->second.ended) {
        unrecorded = it->second.pid;
        child.link->hosted.erase(it);
      }
    }
  }
  // Still running: released by its end's report, once its record names what is left of its group.
  if (!unrecorded) return;
  // Its record settled first: the run host reaps an ended leader on the release.
  child_records::remove(*unrecorded);
  (void)child.link->send(messages::Release{.child = child.id});
}

}  // namespace node_lib::platform::run_host
