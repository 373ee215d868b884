#include "platform/host/run_host.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/process/child_records.hpp"
#include "platform/fd.hpp"
#include "platform/process/linked_child.hpp"
#include "platform/process/own_children.hpp"
#include "platform/host/packet_socket.hpp"
#include "platform/process/process_start.hpp"
#include "platform/host/run_host_messages.hpp"


namespace node_lib::platform::run_host {

namespace messages = run_host_messages;
using namespace std::chrono_literals;

static_assert(kEndLimit == messages::kEndLimit);

namespace {

// The text of a missed deadline, and the same as the reason a run host was given up.
std::string missed(std::chrono::milliseconds limit) {
  return "the run host did not answer within " + std::to_string(limit.count()) + " ms";
}
std::string unanswered(std::chrono::milliseconds limit) {
  return "it did not answer within " + std::to_string(limit.count()) + " ms";
}

// Whether the process `pid` is stopped (or has ended).
bool stopped(pid_t pid) {
  const std::optional<char> state = process_state(pid);
  return !state || *state == 'T' || *state == 't' || *state == 'Z' || *state == 'X';
}

// A copy of each descriptor, close-on-exec, for a message that may go after its sender returned.
std::vector<Fd> copies(const std::vector<int>& fds) {
  std::vector<Fd> out;
  for (const int fd : fds) out.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return out;
}

}  // namespace

// One run host and the node's link to it. Its reader thread takes every report off the link, its
// writer thread sends what is queued, each message under its own deadline, and asks the run host
// whether it is there while it has children. Nothing blocks under `m`.
struct Link {
  // One record per start, from its request to its release.
  enum class Phase {
    starting,  // asked for, not answered
    running,   // answered: in the child records
    given_up,  // its starter stopped waiting: a late child is killed and released
    ended,     // its end reported; a held leader waits for its release
    released,  // the node holds its group no longer; its end releases it
  };
  struct Record {
    Phase phase = Phase::starting;
    bool leads_group = false;
    pid_t pid = 0;
    ExitHandler on_exit;
    // For its starter, which holds it too: the record may go before the starter wakes.
    std::shared_ptr<std::optional<messages::Started>> answer;
    bool missed = false;                      // its own request's send missed the deadline
  };
  struct Outgoing {
    std::vector<std::string> packets;
    std::vector<Fd> fds;
    Deadline deadline;
    std::uint64_t start = 0;  // the start it is, if it is one
  };

  pid_t pid = 0;
  Fd socket;
  Limits limits;
  std::mutex m;
  std::condition_variable changed;  // records, the link's end, the host's end
  std::condition_variable to_send;  // the queue, pings
  std::deque<Outgoing> queue;
  std::unordered_map<std::uint64_t, Record> records;
  std::unordered_set<pid_t> adopted;
  std::optional<std::string> lost;  // why the node gave it up
  bool closed = false;              // nothing more goes to it: its end of the link closed, or it was lost
  bool finished = false;            // and what it ran has been ended
  bool reaped = false;              // and the process collected
  bool ending = false;              // the node asked for its end
  bool end_answered = false;
  std::optional<std::pair<std::uint64_t, Deadline>> ping;  // asked, not yet answered
  Deadline next_ping{};

  // Under `m`.
  bool queue_message(const messages::Message& message, const std::vector<int>& fds = {}) {
    if (closed) return false;
    const auto* start = std::get_if<messages::Start>(&message);
    queue.push_back(Outgoing{.packets = messages::packets(message), .fds = copies(fds),
                             .deadline = std::chrono::steady_clock::now() + limits.answer,
                             .start = start != nullptr ? start->id : 0});
    to_send.notify_one();
    return true;
  }

  // Under `m`: the run host is given up, killed (not yet collected, so the id is still its own), and
  // its reader ends what it ran. Stopped first, so that what it started or adopted and has not yet
  // reported is recorded too, with no new child meanwhile: a late start's child included.
  void lose(std::string why) {
    if (closed || reaped) return;
    lost = std::move(why);
    closed = true;
    queue.clear();
    (void)::kill(pid, SIGSTOP);
    const auto stop_by = std::chrono::steady_clock::now() + 100ms;
    while (!stopped(pid) && std::chrono::steady_clock::now() < stop_by) std::this_thread::sleep_for(1ms);
    for (const pid_t child : children_of(pid)) child_records::add_unrecorded(child);
    (void)::kill(pid, SIGKILL);
    // Its reader stops at once, also when another process holds the run host's end of the link.
    (void)::shutdown(socket.fd, SHUT_RDWR);
    changed.notify_all();
    to_send.notify_all();
  }

  bool watched() const { return !records.empty() || !adopted.empty(); }
};

namespace {

struct State {
  std::mutex m;
  std::optional<std::filesystem::path> program;
  std::function<void(const std::string&)> warn;
  std::shared_ptr<Link> link;
  Limits limits;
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

// What a report settles: a start's answer, a child's end, the run host's presence, an adoption.
void take_report(Link& link, messages::Message message) {
  if (auto* exited = std::get_if<messages::Exited>(&message)) {
    ExitHandler handler;
    pid_t unrecorded = 0;
    pid_t held = 0;
    bool release = false;
    {
      const std::lock_guard lock(link.m);
      const auto it = link.records.find(exited->child);
      if (it == link.records.end()) return;
      Link::Record& record = it->second;
      handler = std::move(record.on_exit);
      record.on_exit = nullptr;
      if (record.phase == Link::Phase::running && record.leads_group) {
        // A held leader's record stays until its release, while its group's id is surely its own.
        record.phase = Link::Phase::ended;
        held = record.pid;
      } else {
        unrecorded = record.pid;
        release = record.phase == Link::Phase::released;
        link.records.erase(it);
      }
    }
    // The zombie still holds the group's id: its members are named now, for a run host that dies.
    if (held != 0) child_records::name_members(held);
    if (unrecorded != 0) child_records::remove(unrecorded);
    // Only now may the run host reap the leader: the record names what is left of its group first.
    if (release) {
      const std::lock_guard lock(link.m);
      (void)link.queue_message(messages::Release{.child = exited->child});
    }
    if (handler) handler(exit_status_from(exited->code, exited->status));
    return;
  }
  if (auto* started = std::get_if<messages::Started>(&message)) {
    const std::lock_guard lock(link.m);
    const auto it = link.records.find(started->id);
    if (it == link.records.end()) return;
    Link::Record& record = it->second;
    if (started->error != 0 || started->pid <= 0) {
      if (record.phase == Link::Phase::starting) {
        *record.answer = std::move(*started);
        link.changed.notify_all();
      } else {
        link.records.erase(it);
      }
      return;
    }
    record.pid = started->pid;
    // Recorded before the next report, which may be its end, and before its starter sees it.
    child_records::add(started->pid, record.leads_group, started->mark);
    if (record.phase == Link::Phase::starting) {
      record.phase = Link::Phase::running;
      *record.answer = std::move(*started);
      link.changed.notify_all();
      return;
    }
    // Its starter has gone: it does not run on unowned. Its end's report removes its record.
    record.phase = Link::Phase::released;
    (void)link.queue_message(messages::Signal{.request = 0, .child = started->id, .signal = SIGKILL, .group = record.leads_group});
    (void)link.queue_message(messages::Release{.child = started->id});
    return;
  }
  if (auto* pong = std::get_if<messages::Pong>(&message)) {
    const std::lock_guard lock(link.m);
    if (link.ping && link.ping->first == pong->request) {
      link.ping.reset();
      link.next_ping = std::chrono::steady_clock::now() + link.limits.liveness;
      link.to_send.notify_all();
    }
    return;
  }
  if (std::holds_alternative<messages::Ending>(message)) {
    const std::lock_guard lock(link.m);
    link.end_answered = true;
    link.changed.notify_all();
    return;
  }
  if (auto* adopted = std::get_if<messages::Adopted>(&message)) {
    {
      const std::lock_guard lock(link.m);
      link.adopted.insert(adopted->pid);
    }
    child_records::add(adopted->pid, false, adopted->mark);
    return;
  }
  if (auto* gone = std::get_if<messages::Gone>(&message)) {
    {
      const std::lock_guard lock(link.m);
      link.adopted.erase(gone->pid);
    }
    child_records::remove(gone->pid);
  }
}

// The run host has ended, or was given up and killed: what it ran goes at once (the records name its
// runs, the members of the groups they led and what it adopted), then the waits on them fail, then it
// is collected and its end told.
void finish(Link& link) {
  std::vector<ExitHandler> waiting;
  {
    const std::lock_guard lock(link.m);
    link.closed = true;
    link.queue.clear();
    link.to_send.notify_all();
    for (auto it = link.records.begin(); it != link.records.end();) {
      if (it->second.phase == Link::Phase::starting) {
        ++it;  // its starter takes it off
        continue;
      }
      if (it->second.on_exit) waiting.push_back(std::move(it->second.on_exit));
      it = link.records.erase(it);
    }
    link.adopted.clear();
    link.changed.notify_all();
  }
  // Only its records are there: a new run host starts only once this one is finished.
  (void)child_records::end_leftovers();
  {
    const std::lock_guard lock(link.m);
    link.finished = true;
    link.changed.notify_all();
  }
  for (ExitHandler& handler : waiting) handler(Error(std::string(kHostEnded)));
  // Looked at unreaped first: it is killed only under the lock while not yet collected.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(link.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool asked = false;
  std::optional<std::string> lost;
  {
    const std::lock_guard lock(link.m);
    siginfo_t reaped{};
    (void)::waitid(P_PID, static_cast<id_t>(link.pid), &reaped, WEXITED | WNOHANG);
    link.reaped = true;
    asked = link.ending;
    lost = link.lost;
    link.changed.notify_all();
  }
  if (asked) return;
  const std::string host = "the run host " + std::to_string(link.pid);
  if (lost) {
    warn(host + " was replaced (" + *lost + "): what it ran is ended, and the next run starts a new one");
  } else {
    warn(host + " ended (" + exit_status_from(info.si_code, info.si_status).to_string() +
         "); what it ran is ended, and the next run starts a new one");
  }
}

void read_link(std::shared_ptr<Link> link) {
  for (;;) {
    int error = 0;
    std::optional<messages::Received> received = messages::receive(link->socket.fd, error);
    if (!received) {
      if (error != 0) {
        const std::lock_guard lock(link->m);
        link->lose("its report could not be read: " + os_error_text(error));
      }
      break;
    }
    take_report(*link, std::move(received->message));
  }
  finish(*link);
}

// Sends what is queued, each message within its deadline, and while the run host has children asks
// it every `liveness` whether it is there: a stopped one is found also when nothing else is asked.
// Nothing at idle.
void write_link(std::shared_ptr<Link> link) {
  std::unique_lock lock(link->m);
  for (;;) {
    if (link->closed) return;
    const auto now = std::chrono::steady_clock::now();
    if (link->ping && now >= link->ping->second) return link->lose(unanswered(link->limits.answer));
    if (!link->watched()) link->next_ping = now + link->limits.liveness;
    if (link->queue.empty() && link->watched() && !link->ping && now >= link->next_ping) {
      const std::uint64_t request = state().next_id.fetch_add(1);
      link->ping.emplace(request, now + link->limits.answer);
      (void)link->queue_message(messages::Ping{.request = request});
    }
    if (link->queue.empty()) {
      if (link->ping) {
        link->to_send.wait_until(lock, link->ping->second);
      } else if (link->watched()) {
        link->to_send.wait_until(lock, link->next_ping);
      } else {
        link->to_send.wait(lock);
      }
      continue;
    }
    Link::Outgoing out = std::move(link->queue.front());
    link->queue.pop_front();
    lock.unlock();
    std::vector<int> fds;
    for (const Fd& fd : out.fds) fds.push_back(fd.fd);
    const int error = messages::send_packets(link->socket.fd, out.packets, fds, &out.deadline);
    out.fds.clear();
    lock.lock();
    if (error == ETIMEDOUT) {
      if (const auto it = link->records.find(out.start); out.start != 0 && it != link->records.end()) it->second.missed = true;
      return link->lose(unanswered(link->limits.answer));
    }
    if (error != 0) return link->lose("a message to it could not be sent: " + os_error_text(error));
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
    std::unique_lock lock(s.link->m);
    if (!s.link->closed) return s.link;
    // Its reader ends what it ran before any new run starts beside it (its records are all it ends):
    // a few reports still to read and a few files, once the run host has gone.
    (void)s.link->changed.wait_for(lock, std::max<std::chrono::milliseconds>(s.link->limits.answer, 5s),
                                   [&] { return s.link->finished; });
  }
  if (s.link) {
    // What the records still name goes before any new run.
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
  link->limits = s.limits;
  std::thread(read_link, link).detach();
  std::thread(write_link, link).detach();
  s.link = link;
  return link;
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
  if (s.link->closed) return std::nullopt;
  return s.link->pid;
}

void use_limits(Limits limits) {
  const std::lock_guard lock(state().m);
  state().limits = limits;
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
  std::unique_lock lock(link->m);
  if (link->reaped) return 0;
  link->ending = true;
  for (const auto& [id, record] : link->records) {
    running += record.phase == Link::Phase::running || record.phase == Link::Phase::released ? 1 : 0;
  }
  // Queued: a send under way (a large start to a stopped run host) is not waited for.
  (void)link->queue_message(messages::End{});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto answer_by = std::min(deadline, std::chrono::steady_clock::now() + link->limits.answer);
  // Its word that it has begun, then its own end, within its own bound.
  if (link->changed.wait_until(lock, answer_by, [&] { return link->end_answered || link->reaped; }) &&
      link->changed.wait_until(lock, deadline, [&] { return link->reaped; })) {
    return running;
  }
  link->lose("it did not end within " + std::to_string(limit.count()) + " ms");
  if (!link->reaped) (void)::kill(link->pid, SIGKILL);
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
  auto lost = [&](std::string text) -> Result<StartedChild> {
    if (os_error) *os_error = EIO;
    return Error(std::move(text));
  };
  std::unique_lock lock(link->m);
  // The send and the answer share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + link->limits.answer;
  if (!link->queue_message(start, fds)) return lost(std::string(kStartLost));
  auto answer = std::make_shared<std::optional<messages::Started>>();
  link->records.emplace(id, Link::Record{.phase = Link::Phase::starting,
                                         .leads_group = request.new_process_group,
                                         .pid = 0,
                                         .on_exit = std::move(on_exit),
                                         .answer = answer});
  // The answer has a place of its own: a child that ends at once may have its record settled by its
  // end's report before this wakes.
  (void)link->changed.wait_until(lock, deadline, [&] { return answer->has_value() || link->closed; });
  if (*answer) {
    const messages::Started started = std::move(**answer);
    if (started.error != 0 || started.pid <= 0) {
      link->records.erase(id);
      if (os_error) *os_error = started.error != 0 ? started.error : EIO;
      return Error(os_error_text(started.error != 0 ? started.error : EIO));
    }
    return StartedChild{.id = id, .pid = started.pid, .link = std::move(link)};
  }
  const auto at = link->records.find(id);
  if (link->closed || at == link->records.end()) {
    const bool own = at != link->records.end() && at->second.missed;
    if (at != link->records.end()) link->records.erase(at);
    return lost(own ? missed(link->limits.answer) : std::string(kStartLost));
  }
  Link::Record& record = at->second;
  // Given up: a late answer finds it so, and its child is killed and released.
  record.phase = Link::Phase::given_up;
  record.on_exit = nullptr;
  link->lose(unanswered(link->limits.answer));
  return lost(missed(link->limits.answer));
}

Status signal_child(const StartedChild& child, int signal, bool group) {
  if (!child.link) return Status{};
  const std::lock_guard lock(child.link->m);
  const auto it = child.link->records.find(child.id);
  // Reaped already (or its run host gone, and with it everything it ran).
  if (it == child.link->records.end()) return Status{};
  (void)child.link->queue_message(messages::Signal{.request = 0, .child = child.id, .signal = signal, .group = group});
  return Status{};
}

void release_child(const StartedChild& child) {
  if (!child.link) return;
  pid_t unrecorded = 0;
  {
    const std::lock_guard lock(child.link->m);
    const auto it = child.link->records.find(child.id);
    if (it == child.link->records.end()) return;
    if (it->second.phase == Link::Phase::running) {
      // Still running: released by its end's report, once its record names what is left of its group.
      it->second.phase = Link::Phase::released;
      return;
    }
    if (it->second.phase != Link::Phase::ended) return;
    unrecorded = it->second.pid;
    child.link->records.erase(it);
  }
  // Its record settled first: the run host reaps an ended leader on the release.
  child_records::remove(unrecorded);
  const std::lock_guard lock(child.link->m);
  (void)child.link->queue_message(messages::Release{.child = child.id});
}

}  // namespace node_lib::platform::run_host
