#include "shell/window_link.hpp"

#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/descendants.hpp"

extern char** environ;

namespace node_lib::window_link {

namespace fs = std::filesystem;
namespace messages = window_messages;

// What a reply posted from another thread checks on the main context: whether the link still exists.
struct Shared {
  WindowLink* link = nullptr;

  void answer(std::uint64_t generation, std::uint64_t id, std::string text) const {
    if (link != nullptr) link->answer(generation, id, std::move(text));
  }
};

struct PageReply::State {
  std::shared_ptr<Shared> shared;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
};

struct WindowLink::Child {
  WindowLink* link = nullptr;
  pid_t pid = -1;
  std::uint64_t generation = 0;  // tells a reply's asker apart from a later window process
  std::unique_ptr<link_socket::LinkSocket> socket;
  int pidfd = -1;
  guint exit_source = 0;
  guint end_timer = 0;
  guint kill_timer = 0;
  std::uint64_t shows = 0;
  bool expected_end = false;  // told to end, or ending with the node: no warning

  ~Child() {
    for (guint* source : {&exit_source, &end_timer, &kill_timer}) {
      if (*source != 0) g_source_remove(std::exchange(*source, 0));
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

std::string os_error(int error) { return platform::os_error_text(error); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Starts `program` with `link_end` as its descriptor kLinkFd and no other descriptor of ours: every
// one is close-on-exec, and the child closes whatever a library left open above kLinkFd as well.
Result<pid_t> start_process(const fs::path& program, int link_end) {
  int fd = link_end;
  // dup2 onto its own number would leave the close-on-exec flag set.
  Fd moved(-1);
  if (fd == messages::kLinkFd) {
    moved.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, messages::kLinkFd + 1);
    if (moved.fd < 0) return Error("the link could not be passed on: " + os_error(errno));
    fd = moved.fd;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  int error = posix_spawn_file_actions_adddup2(&actions, fd, messages::kLinkFd);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, messages::kLinkFd + 1);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The node ignores SIGPIPE (its child runner does); the window process gets the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (error == 0) {
    // Its exit is ours to collect, not the orphans' collector's.
    platform::ChildStart start;
    error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    if (error == 0) start.own(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return Error(path + ": " + os_error(error));
  return pid;
}

// Reaps `pid` if it has ended; nothing while it runs.
std::optional<platform::ExitStatus> try_reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) {
      platform::collected(pid);
      return platform::ExitStatus{.exited = false, .code = 0, .signal = 0, .core_dumped = false};
    }
  }
  if (info.si_pid != pid) return std::nullopt;
  platform::collected(pid);
  return platform::exit_status_from(info.si_code, info.si_status);
}

// Waits until `deadline` for `pid` to end (through `pidfd` when there is one) and reaps it.
std::optional<platform::ExitStatus> reap_until(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::optional<platform::ExitStatus> status = try_reap(pid)) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

std::string ended_text(const platform::ExitStatus& status) {
  if (status.exit_code() == messages::kNoDisplayExit) return "the window process could not open the display";
  return "the window process ended: " + status.to_string();
}

struct PendingAnswer {
  std::shared_ptr<Shared> shared;
  std::uint64_t generation;
  std::uint64_t id;
  std::string text;
};

gboolean answer_on_main(gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  pending->shared->answer(pending->generation, pending->id, std::move(pending->text));
  return G_SOURCE_REMOVE;
}

void answer_text(const std::shared_ptr<PageReply::State>& state, std::string text) {
  if (state->answered.exchange(true)) return;  // exactly one answer per call
  auto* pending = new PendingAnswer{state->shared, state->generation, state->id, std::move(text)};
  g_main_context_invoke(nullptr, answer_on_main, pending);
}

}  // namespace

Result<fs::path> find_window_program(const fs::path& node, std::string_view libexec_from_bin) {
  const fs::path dir = node.parent_path();
  const fs::path candidates[] = {dir / kWindowProgram, (dir / libexec_from_bin / kWindowProgram).lexically_normal()};
  for (const fs::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error("the window program " + std::string(kWindowProgram) + " is neither beside " + node.string() +
               " nor in " + candidates[1].parent_path().string());
}

void PageReply::resolve(const nlohmann::json& value) const { answer_text(state_, messages::resolved(value)); }

void PageReply::reject(std::string_view error) const { answer_text(state_, messages::rejected(error)); }

void PageReply::resolve_json(const std::string& json) const { answer_text(state_, messages::resolved_json(json)); }

void PageReply::reject_json(const std::string& json_string) const {
  answer_text(state_, messages::rejected_json(json_string));
}

WindowLink::WindowLink(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)), shared_(std::make_shared<Shared>()) {
  shared_->link = this;
}

WindowLink::~WindowLink() {
  shared_->link = nullptr;
  for (const std::unique_ptr<Child>& child : children_) {
    child->socket->close();
    ::kill(child->pid, SIGKILL);
    (void)reap_until(child->pid, child->pidfd, std::chrono::steady_clock::time_point::max());
  }
}

WindowLink::Child* WindowLink::spawn() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    warn("the window process could not be started: " + os_error(errno));
    return nullptr;
  }
  Fd ours(pair[0]);
  Result<pid_t> pid = [&] {
    const Fd theirs(pair[1]);  // the child has its own copy; this one goes, so its end is the child's alone
    return start_process(options_.program, theirs.fd);
  }();
  if (!pid) {
    warn("the window process could not be started: " + pid.error().message());
    return nullptr;
  }
  auto made = std::make_unique<Child>();
  Child* child = made.get();
  child->link = this;
  child->pid = *pid;
  child->generation = ++generations_;
  child->socket = std::make_unique<link_socket::LinkSocket>(
      ours.release(), link_socket::LinkSocket::Callbacks{
                          .message = [this, child](std::string text) { on_message(*child, std::move(text)); },
                          .ended = [this, child](const std::string& reason) { on_link_end(*child, reason); },
                      });
  child->pidfd = ::pidfd_open(child->pid, 0);
  child->exit_source = child->pidfd >= 0 ? g_unix_fd_add(child->pidfd, G_IO_IN, &on_exit_ready, child)
                                         : g_timeout_add(100, &on_exit_poll, child);
  children_.push_back(std::move(made));
  if (update_item_) send(*child, messages::UpdateItem{});
  return child;
}

void WindowLink::send(Child& child, const messages::ToWindow& message) {
  if (!child.socket->is_open()) return;
  if (Status sent = child.socket->send(messages::encode(message)); !sent && child.socket->is_open()) {
    log("a message to the window process was not sent: " + sent.error().message());
  }
}

void WindowLink::show() {
  if (closed_) return;
  if (current_ == nullptr) current_ = spawn();
  if (current_ == nullptr) return;
  if (current_->end_timer != 0) g_source_remove(std::exchange(current_->end_timer, 0));
  ++current_->shows;
  send(*current_, messages::Show{take_token()});
}

void WindowLink::hide() {
  if (current_ != nullptr) send(*current_, messages::Hide{});
}

void WindowLink::focus() {
  if (current_ != nullptr) send(*current_, messages::Focus{take_token()});
}

void WindowLink::show_update_item() {
  if (update_item_) return;
  update_item_ = true;
  if (current_ != nullptr) send(*current_, messages::UpdateItem{});
}

WindowLink::Start WindowLink::start_and_wait(std::chrono::milliseconds limit) {
  if (closed_) return Start::failed;
  Child* child = current_ != nullptr ? current_ : (current_ = spawn());
  if (child == nullptr) return Start::failed;
  Result<std::string> first = child->socket->wait_message(limit);
  if (first) {
    Result<messages::FromWindow> message = messages::decode_from_window(*first);
    if (message && std::holds_alternative<messages::Ready>(*message)) return Start::ready;
    log("refused a message from the window process: " +
        (message ? std::string("it did not begin with `ready`") : message.error().message()));
  }
  // No window: the process has ended (it closed the link), or it hangs and is ended here.
  const pid_t pid = child->pid;
  if (child->exit_source != 0) g_source_remove(std::exchange(child->exit_source, 0));
  std::optional<platform::ExitStatus> status =
      first ? std::nullopt : reap_until(pid, child->pidfd, std::chrono::steady_clock::now() + kEndLimit);
  const bool ended_itself = status.has_value();
  if (!status) {
    ::kill(pid, SIGKILL);
    status = reap_until(pid, child->pidfd, std::chrono::steady_clock::time_point::max());
  }
  remove(*child);
  if (ended_itself && status->exit_code() == messages::kNoDisplayExit) return Start::no_display;
  if (ended_itself) {
    warn(ended_text(*status));
  } else {
    warn("the window process did not start: " +
         (first ? std::string("its first message was not `ready`") : first.error().message()));
  }
  return Start::failed;
}

void WindowLink::send_event(std::string_view name, const std::string& payload_json) {
  if (current_ != nullptr) send(*current_, messages::Event{std::string(name), payload_json});
}

void WindowLink::close() {
  closed_ = true;
  for (const std::unique_ptr<Child>& child : children_) end_child(*child);
}

void WindowLink::reap(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::unique_ptr<Child>& child : children_) {
    child->socket->close();
    if (child->exit_source != 0) g_source_remove(std::exchange(child->exit_source, 0));
    if (reap_until(child->pid, child->pidfd, deadline)) continue;
    ::kill(child->pid, SIGKILL);
    (void)reap_until(child->pid, child->pidfd, std::chrono::steady_clock::time_point::max());
  }
  children_.clear();
  current_ = nullptr;
}

void WindowLink::warn(const std::string& warning) const {
  if (handlers_.warn) handlers_.warn(warning);
}

void WindowLink::log(const std::string& line) const {
  if (handlers_.log) handlers_.log(line);
}

std::vector<pid_t> WindowLink::processes() const {
  std::vector<pid_t> out;
  for (const std::unique_ptr<Child>& child : children_) out.push_back(child->pid);
  return out;
}

void WindowLink::on_message(Child& child, std::string text) {
  Result<messages::FromWindow> decoded = messages::decode_from_window(text);
  if (!decoded) {
    log("refused a message from the window process: " + decoded.error().message());
    return;
  }
  const auto call = [](const auto& handler, auto&&... args) {
    if (handler) handler(std::forward<decltype(args)>(args)...);
  };
  std::visit(messages::Overloaded{
                 [](messages::Ready&) {},
                 [&](messages::Invoke& m) { call(handlers_.invoke, std::move(m.command), std::move(m.args), reply_for(child, m.id)); },
                 [&](messages::Listen& m) { call(handlers_.listen, m.event, reply_for(child, m.id)); },
                 [&](messages::Autostart& m) { call(handlers_.autostart, m.action, reply_for(child, m.id)); },
                 [&](messages::CloseRequested&) { call(handlers_.close_requested); },
                 [&](messages::Hidden& m) {
                   // Hidden after the last show it was sent (an older report is outrun by a show).
                   if (&child != current_ || m.shows != child.shows) return;
                   if (child.end_timer != 0) g_source_remove(child.end_timer);
                   child.end_timer = g_timeout_add(static_cast<guint>(options_.end_delay.count()), &on_end_delay, &child);
                 },
                 [&](messages::Quit&) { call(handlers_.quit); },
                 [&](messages::CheckForUpdates&) { call(handlers_.check_for_updates); },
             },
             *decoded);
}

void WindowLink::on_link_end(Child& child, const std::string& reason) {
  if (reason != link_socket::kClosedByPeer) log("the link to the window process ended: " + reason);
  if (&child == current_) current_ = nullptr;
  if (child.end_timer != 0) g_source_remove(std::exchange(child.end_timer, 0));
  // Without its link it has nothing to show; one that broke the link is not waited for.
  if (reason != link_socket::kClosedByPeer) ::kill(child.pid, SIGKILL);
  if (child.kill_timer == 0) child.kill_timer = g_timeout_add(static_cast<guint>(kEndLimit.count()), &on_kill_delay, &child);
}

void WindowLink::end_child(Child& child) {
  child.expected_end = true;
  if (&child == current_) current_ = nullptr;
  if (child.end_timer != 0) g_source_remove(std::exchange(child.end_timer, 0));
  if (child.socket->is_open()) {
    send(child, messages::Exit{});
    child.socket->close();
  }
  if (child.kill_timer == 0) child.kill_timer = g_timeout_add(static_cast<guint>(kEndLimit.count()), &on_kill_delay, &child);
}

bool WindowLink::on_exit(Child& child) {
  const std::optional<platform::ExitStatus> status = try_reap(child.pid);
  if (!status) return false;
  // Removed before the warning goes out: whatever the warning leads to sees the process gone.
  const bool expected = child.expected_end;
  remove(child);
  if (!expected) warn(ended_text(*status));
  return true;
}

void WindowLink::remove(Child& child) {
  if (&child == current_) current_ = nullptr;
  std::erase_if(children_, [&](const std::unique_ptr<Child>& c) { return c.get() == &child; });
}

void WindowLink::answer(std::uint64_t generation, std::uint64_t id, std::string text) {
  for (const std::unique_ptr<Child>& child : children_) {
    if (child->generation == generation) send(*child, messages::Reply{id, std::move(text)});
  }
}

PageReply WindowLink::reply_for(const Child& child, std::uint64_t id) {
  auto state = std::make_shared<PageReply::State>();
  state->shared = shared_;
  state->generation = child.generation;
  state->id = id;
  return PageReply(std::move(state));
}

gboolean WindowLink::on_exit_ready(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* child = static_cast<Child*>(data);
  // Once the process has ended the child is gone, and this source with it.
  return child->link->on_exit(*child) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean WindowLink::on_exit_poll(gpointer data) {
  auto* child = static_cast<Child*>(data);
  return child->link->on_exit(*child) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean WindowLink::on_end_delay(gpointer data) {
  auto* child = static_cast<Child*>(data);
  child->end_timer = 0;
  child->link->end_child(*child);
  return G_SOURCE_REMOVE;
}

gboolean WindowLink::on_kill_delay(gpointer data) {
  auto* child = static_cast<Child*>(data);
  child->kill_timer = 0;
  ::kill(child->pid, SIGKILL);
  return G_SOURCE_REMOVE;
}

}  // namespace node_lib::window_link
