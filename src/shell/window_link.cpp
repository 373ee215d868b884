/*
 * Runs the window in a process of its own and starts another when that one dies unasked. show()
 * and start() spawn a Child; its messages arrive in on_message, which calls the handlers, and
 * their answers go back through PageReply, the main context and answer(). A child leaves current_
 * as soon as its link ends or it is told to end, but stays in children_ until its process has been
 * reaped. At the node's end close() comes first and reap() after it.
 */
#include "shell/window_link.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "platform/process/child_process.hpp"
#include "platform/fd.hpp"
#include "platform/process/helper_program.hpp"
#include "platform/process/linked_child.hpp"
#include "shell/main_thread.hpp"

namespace node_lib::window_link {

namespace fs = std::filesystem;
namespace messages = window_messages;

// What a reply posted from another thread checks on the main context: whether the link still exists.
struct Shared {
  WindowLink* link = nullptr;

  // Runs on the main context, where the link is destroyed too, so the pointer cannot go stale
  // between the check and the call.
  void answer(std::uint64_t generation, std::uint64_t id, std::string text) const {
    if (link != nullptr) link->answer(generation, id, std::move(text));
  }
};

// Shared by the copies of one PageReply, so an answer through one copy uses up the others.
// `answered` is the one field that changes after the reply is handed out, possibly from several
// threads.
struct PageReply::State {
  std::shared_ptr<Shared> shared;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
};

// GLib sources and the socket's callbacks hold this object's raw address, so it lives behind a
// unique_ptr and does not move when children_ grows.
struct WindowLink::Child {
  WindowLink* link = nullptr;
  pid_t pid = -1;
  std::uint64_t generation = 0;  // tells a reply's asker apart from a later window process
  std::unique_ptr<link_socket::LinkSocket> socket;
  int pidfd = -1;
  guint exit_source = 0;
  guint end_timer = 0;
  guint kill_timer = 0;
  guint start_timer = 0;
  std::chrono::milliseconds limit{0};  // of the start under way
  std::uint64_t shows = 0;
  bool expected_end = false;  // told to end, or ending with the node: no warning
  bool ready = false;         // it has said "ready"
  bool shown = false;         // its window is shown, or a show waits for its start
  // While a start waits for it: who hears how the start went, and why it failed once it has.
  std::function<void(Start)> on_start;
  std::optional<std::string> start_failure;

  ~Child() {
    // A source left behind would call back with a dangling Child. The descriptor is closed after
    // the watch on it is gone.
    for (guint* source : {&exit_source, &end_timer, &kill_timer, &start_timer}) {
      if (*source != 0) g_source_remove(std::exchange(*source, 0));
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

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

// Of several callers on any threads, exchange() lets the first through and the rest return without
// effect. The link itself is touched later, on the main context.
void answer_text(const std::shared_ptr<PageReply::State>& state, std::string text) {
  if (state->answered.exchange(true)) return;  // exactly one answer per call
  auto* pending = new PendingAnswer{state->shared, state->generation, state->id, std::move(text)};
  shell::invoke_on_main(pending, answer_on_main);
}

}  // namespace

Result<fs::path> find_window_program(const fs::path& node, std::string_view libexec_from_bin) {
  return platform::find_helper_program(node, kWindowProgram, libexec_from_bin, "the window program");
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

// Clears the shared pointer first, so answers still queued on the main context are dropped. Each
// kill may block for up to `kill_wait`.
WindowLink::~WindowLink() {
  shared_->link = nullptr;
  if (restore_timer_ != 0) g_source_remove(restore_timer_);
  for (const std::unique_ptr<Child>& child : children_) kill_and_reap(*child);
}

// Blocks the main thread until the process is reaped or `kill_wait` has passed. The Child stays in
// children_, since the callers are iterating over it.
void WindowLink::kill_and_reap(Child& child) {
  child.socket->close();
  ::kill(child.pid, SIGKILL);
  if (options_.reap_until(child.pid, child.pidfd, std::chrono::steady_clock::now() + options_.kill_wait)) return;
  log("the window process " + std::to_string(child.pid) + " did not end within " +
      std::to_string(options_.kill_wait.count()) + " ms of its kill");
}

// Gives null after one warning when no process could be started. Making the new child current_ is
// left to the caller.
WindowLink::Child* WindowLink::spawn() {
  Result<platform::SocketPair> pair = platform::socket_pair();
  if (!pair) {
    warn("the window process could not be started: " + pair.error().message());
    return nullptr;
  }
  // If the node kept a copy of the child's end, the child's death would not close that end and the
  // link would not report it.
  Result<pid_t> pid = [&] {
    // The child has its own copy; this one goes, so its end is the child's alone.
    const platform::Fd theirs = std::move(pair->second);
    return platform::start_linked_child(options_.program, {std::string(messages::kParentFlag) + std::to_string(::getpid())},
                                        theirs.fd, messages::kLinkFd);
  }();
  if (!pid) {
    warn("the window process could not be started: " + pid.error().message());
    return nullptr;
  }
  auto made = std::make_unique<Child>();
  Child* child = made.get();
  child->link = this;
  child->pid = *pid;
  // Counts from 1 and is not reused: a reply made for process 1 finds no match once that one is
  // removed, even with process 2 running.
  child->generation = ++generations_;
  child->socket = std::make_unique<link_socket::LinkSocket>(
      pair->first.release(), link_socket::LinkSocket::Callbacks{
                          .message = [this, child](std::string text) { on_message(*child, std::move(text)); },
                          .ended = [this, child](const std::string& reason) { on_link_end(*child, reason); },
                      });
  // With a descriptor the exit is seen when it becomes readable; without one, on_exit_poll looks
  // every 100 ms.
  child->pidfd = platform::open_exit_descriptor(child->pid);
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

// Uses the running process when there is one, hidden or still starting, and spawns otherwise. When
// spawning fails, the activation token is not taken and stays for the next show or focus.
void WindowLink::show() {
  if (closed_) return;
  if (current_ == nullptr) {
    current_ = spawn();
    if (current_ == nullptr) return;
    // Held to its start limit too: one stuck before its "ready" is killed then, with one warning.
    current_->limit = options_.start_limit;
    current_->start_timer = g_timeout_add(static_cast<guint>(options_.start_limit.count()), &on_start_limit, current_);
  }
  // A process hidden earlier may be counting down to its end; without this it would be ended under
  // the shown window.
  if (current_->end_timer != 0) g_source_remove(std::exchange(current_->end_timer, 0));
  // Raised before sending, so a Hidden report that crosses this message is one behind: after a
  // second show the count is 2, and a report with 1 is ignored.
  ++current_->shows;
  current_->shown = true;
  send(*current_, messages::Show{take_token()});
}

void WindowLink::hide() {
  if (current_ == nullptr) return;
  // Cleared at once, so a crash from here on brings no window back. The process stays until its
  // Hidden report starts the end timer.
  current_->shown = false;
  send(*current_, messages::Hide{});
}

void WindowLink::focus() {
  if (current_ != nullptr) send(*current_, messages::Focus{take_token()});
}

void WindowLink::show_update_item() {
  if (update_item_) return;
  update_item_ = true;
  if (current_ != nullptr) send(*current_, messages::UpdateItem{});
}

// Gets a process ready but does not show its window; that takes a show(). `done` may run before
// this returns, or later from on_message or on_exit.
void WindowLink::start(std::function<void(Start)> done, std::chrono::milliseconds limit) {
  if (closed_) return;
  Child* child = current_ != nullptr ? current_ : (current_ = spawn());
  if (child == nullptr) return done(Start::failed);
  if (child->ready) return done(Start::ready);
  child->on_start = std::move(done);
  child->limit = limit;
  // A show may have set its own start limit already; the one given here replaces it, counted from
  // now.
  if (child->start_timer != 0) g_source_remove(child->start_timer);
  child->start_timer = g_timeout_add(static_cast<guint>(limit.count()), &on_start_limit, child);
}

// Begins the failure without reporting it: `on_start` stays set, and on_exit calls it and warns
// once the process is reaped. The first reason is kept, and current_ is freed so that a show in
// between starts another process.
void WindowLink::fail_start(Child& child, std::string reason) {
  if (!child.start_failure) child.start_failure = std::move(reason);
  if (child.start_timer != 0) g_source_remove(std::exchange(child.start_timer, 0));
  if (&child == current_) current_ = nullptr;
  child.socket->close();
  ::kill(child.pid, SIGKILL);
}

void WindowLink::send_event(std::string_view name, const std::string& payload_json) {
  if (current_ != nullptr) send(*current_, messages::Event{std::string(name), payload_json});
}

void WindowLink::close() {
  // Set before the children are touched: it keeps show(), start() and on_exit from starting
  // anything new.
  closed_ = true;
  if (restore_timer_ != 0) g_source_remove(std::exchange(restore_timer_, 0));
  for (const std::unique_ptr<Child>& child : children_) {
    // Still opening its display (or stuck before it could): nothing of it is kept or waited for.
    if (child->on_start) ::kill(child->pid, SIGKILL);
    child->on_start = nullptr;
    // If the limit ran out later, fail_start would record a reason, and on_exit would warn of it
    // even for an expected end.
    if (child->start_timer != 0) g_source_remove(std::exchange(child->start_timer, 0));
    end_child(*child);
  }
}

// Blocks the main thread. One deadline covers all children: with a limit of 3000 ms and a first
// child that takes 2000, the second has 1000 left. One that misses it is killed and gets up to
// `kill_wait` of its own. No Exit message is sent from here, so close() must have run before.
void WindowLink::reap(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::unique_ptr<Child>& child : children_) {
    child->socket->close();
    if (child->exit_source != 0) g_source_remove(std::exchange(child->exit_source, 0));
    if (options_.reap_until(child->pid, child->pidfd, deadline)) continue;
    kill_and_reap(*child);
  }
  // Destroys the kill timers too, so none fires at a process id that has been reaped and may
  // belong to another process.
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

// While a start waits, anything but a readable `ready` fails the start and kills the process.
// Otherwise an unreadable message is logged and skipped, and the link stays up.
void WindowLink::on_message(Child& child, std::string text) {
  Result<messages::FromWindow> decoded = messages::decode_from_window(text);
  if (child.on_start && !(decoded && std::holds_alternative<messages::Ready>(*decoded))) {
    log("refused a message from the window process: " +
        (decoded ? std::string("it did not begin with `ready`") : decoded.error().message()));
    fail_start(child, "its first message was not `ready`");
    return;
  }
  if (!decoded) {
    log("refused a message from the window process: " + decoded.error().message());
    return;
  }
  const auto call = [](const auto& handler, auto&&... args) {
    if (handler) handler(std::forward<decltype(args)>(args)...);
  };
  std::visit(messages::Overloaded{
                 [&](messages::Ready&) {
                   child.ready = true;
                   unready_ends_ = 0;
                   if (child.start_timer != 0) g_source_remove(std::exchange(child.start_timer, 0));
                   if (!child.on_start) return;
                   // Taken out before the call, so on_exit finds none left and `done` is not told
                   // twice.
                   std::function<void(Start)> done = std::exchange(child.on_start, nullptr);
                   done(Start::ready);
                 },
                 [&](messages::Invoke& m) { call(handlers_.invoke, std::move(m.command), std::move(m.args), reply_for(child, m.id)); },
                 [&](messages::Listen& m) { call(handlers_.listen, m.event, reply_for(child, m.id)); },
                 [&](messages::Autostart& m) { call(handlers_.autostart, m.action, reply_for(child, m.id)); },
                 [&](messages::CloseRequested&) { call(handlers_.close_requested); },
                 [&](messages::Hidden& m) {
                   // Hidden after the last show it was sent (an older report is outrun by a show).
                   if (&child != current_ || m.shows != child.shows) return;
                   child.shown = false;
                   if (child.end_timer != 0) g_source_remove(child.end_timer);
                   child.end_timer = g_timeout_add(static_cast<guint>(options_.end_delay.count()), &on_end_delay, &child);
                 },
                 [&](messages::Quit&) { call(handlers_.quit); },
                 [&](messages::CheckForUpdates&) { call(handlers_.check_for_updates); },
                 [&](messages::Warning& m) { warn(m.message); },
             },
             *decoded);
}

// `shown` is left as it is, so that on_exit can still restore the window. A link closed by the
// peer gives the process kEndLimit to end; after any other reason it is killed at once.
void WindowLink::on_link_end(Child& child, const std::string& reason) {
  if (reason != link_socket::kClosedByPeer) log("the link to the window process ended: " + reason);
  if (&child == current_) current_ = nullptr;
  if (child.end_timer != 0) g_source_remove(std::exchange(child.end_timer, 0));
  // Without its link it has nothing to show; one that broke the link is not waited for.
  if (reason != link_socket::kClosedByPeer) {
    if (child.on_start && !child.start_failure) child.start_failure = reason;
    ::kill(child.pid, SIGKILL);
  }
  if (child.kill_timer == 0) child.kill_timer = g_timeout_add(static_cast<guint>(kEndLimit.count()), &on_kill_delay, &child);
}

void WindowLink::end_child(Child& child) {
  // on_exit then takes the exit as wanted: no warning about its status and no restore.
  child.expected_end = true;
  if (&child == current_) current_ = nullptr;
  if (child.end_timer != 0) g_source_remove(std::exchange(child.end_timer, 0));
  if (child.socket->is_open()) {
    send(child, messages::Exit{});
    child.socket->close();
  }
  if (child.kill_timer == 0) child.kill_timer = g_timeout_add(static_cast<guint>(kEndLimit.count()), &on_kill_delay, &child);
}

// Returns false while the process runs, which keeps the exit source going. What is needed
// afterwards is copied or moved out before remove(), which destroys `child`.
bool WindowLink::on_exit(Child& child) {
  const std::optional<platform::ExitStatus> status = platform::reap_if_ended(child.pid);
  if (!status) return false;
  // Removed before the warning goes out: whatever the warning leads to sees the process gone.
  const bool expected = child.expected_end;
  // Its window is brought back unless the node ended it on purpose or there is no display to show it.
  const bool restore = !closed_ && !expected && child.shown && status->exit_code() != messages::kNoDisplayExit;
  const std::function<void(Start)> done = std::move(child.on_start);
  const std::optional<std::string> start_failure = std::move(child.start_failure);
  const bool was_ready = child.ready;
  remove(child);
  Start start = Start::failed;
  // The recorded reason comes first, because the node's own kill decided the exit status. A start
  // that ran out of its 30000 ms is reported as that and not as a SIGKILL.
  if (start_failure) {
    warn("the window process did not start: " + *start_failure);
  } else if (done && status->exit_code() == messages::kNoDisplayExit) {
    start = Start::no_display;  // the program ends with its own message then
  } else if (!expected) {
    warn(ended_text(*status));
  }
  if (done) done(start);
  if (restore) restore_later(was_ready);
  return true;
}

// Decides whether the ended process gets a successor. With the defaults the first end waits 1000
// ms, the second 2000 ms, and the third starts none.
void WindowLink::restore_later(bool was_ready) {
  // Ends before a "ready" come as far apart as the start limit, beyond any restart window: they are
  // counted in a row instead, and only ends after a "ready" within the window.
  std::size_t ends = 0;
  if (was_ready) {
    const auto now = std::chrono::steady_clock::now();
    // Ends at 0, 50 and 70 s with a window of 60 s: at 70 s the first is dropped, two are left,
    // and with a limit of 3 the window still comes back.
    std::erase_if(ends_, [&](std::chrono::steady_clock::time_point end) { return now - end >= options_.restart_window; });
    ends_.push_back(now);
    ends = ends_.size();
  } else {
    ends = ++unready_ends_;
  }
  if (ends >= options_.restart_limit) {
    // A window process that cannot live or cannot get ready (a broken graphics stack, say) is not
    // started for ever.
    if (restore_timer_ != 0) g_source_remove(std::exchange(restore_timer_, 0));
    // Equality makes this one warning per row: with a limit of 3 the fourth end, after another
    // show, is silent.
    if (!was_ready && ends == options_.restart_limit) {
      warn("the window process did not get ready " + std::to_string(ends) +
           " times in a row: it is not started again until the next show");
    } else if (was_ready && !std::exchange(gave_up_, true)) {
      warn("the window process ended " + std::to_string(ends) + " times within " +
           std::to_string(options_.restart_window.count()) + " ms: it is not started again until the next show");
    }
    return;
  }
  gave_up_ = false;
  if (restore_timer_ != 0) return;
  // `ends` is at least 1 here, so the subtraction cannot wrap. The cap of 16 holds the factor to
  // 65536, which with the default 1000 ms still fits a guint.
  const auto delay = options_.restart_delay * (std::uint64_t{1} << std::min<std::size_t>(ends - 1, 16));
  restore_timer_ = g_timeout_add(static_cast<guint>(delay.count()), &on_restore, this);
}

void WindowLink::remove(Child& child) {
  if (&child == current_) current_ = nullptr;
  std::erase_if(children_, [&](const std::unique_ptr<Child>& c) { return c.get() == &child; });
}

// Generations are unique, so at most one child matches and the text is moved once. When the asker
// is gone, nothing is sent.
void WindowLink::answer(std::uint64_t generation, std::uint64_t id, std::string text) {
  for (const std::unique_ptr<Child>& child : children_) {
    if (child->generation == generation) send(*child, messages::Reply{id, std::move(text)});
  }
}

// Holds the generation and not a Child pointer, because the reply may outlive the process that
// asked.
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
  // Zeroed first: the return value removes this source, and end_child must not remove it as well.
  child->end_timer = 0;
  child->link->end_child(*child);
  return G_SOURCE_REMOVE;
}

// The process id is still the child's: it is freed by reaping, and the Child is destroyed after
// that together with this timer.
gboolean WindowLink::on_kill_delay(gpointer data) {
  auto* child = static_cast<Child*>(data);
  child->kill_timer = 0;
  // It closed the link during its start and then did not end.
  if (child->on_start && !child->start_failure) child->start_failure = std::string(link_socket::kClosedByPeer);
  ::kill(child->pid, SIGKILL);
  return G_SOURCE_REMOVE;
}

gboolean WindowLink::on_restore(gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  link->restore_timer_ = 0;
  // A show meanwhile has started one already.
  if (link->current_ == nullptr) link->show();
  return G_SOURCE_REMOVE;
}

gboolean WindowLink::on_start_limit(gpointer data) {
  auto* child = static_cast<Child*>(data);
  child->start_timer = 0;
  const std::chrono::milliseconds limit = child->limit;
  child->link->fail_start(*child, "nothing came over the link within " + std::to_string(limit.count()) + " ms");
  return G_SOURCE_REMOVE;
}

}  // namespace node_lib::window_link
