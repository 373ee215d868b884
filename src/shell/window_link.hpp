// The window as the node process has it: a window process (ostrel-node-window), started when the
// window is to be shown and spoken to over one socket pair (window_messages.hpp). Its end of the pair
// is the one descriptor it inherits (as kLinkFd; everything else is close-on-exec or closed at the
// start); nothing listens anywhere and nothing is in the file system. It ends once it has been hidden
// for `end_delay`, or at the node's end (told to, and killed when it does not within a few seconds);
// a new one is started at the next show. One that dies on its own is one warning, and the node goes
// on; when its window was shown (or a show was waiting for it), also when the node killed it for not
// starting, a new one is started after a short back-off and the window shown again, until it has
// ended `restart_limit` times within `restart_window` after its "ready", or `restart_limit` times in
// a row before one (then one more warning, and none until the next show). Every child is reaped, or, at the end, left to the program's end when it does not die.
//
// Main thread only (the GLib main context of the node process), except PageReply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "shell/link_socket.hpp"
#include "shell/startup.hpp"
#include "platform/process/linked_child.hpp"
#include "shell/window_messages.hpp"
#include "support/result.hpp"

namespace node_lib::window_link {

inline constexpr std::string_view kWindowProgram = "ostrel-node-window";
// How long a window process has to open its display and make its window at a start that shows it.
inline constexpr std::chrono::milliseconds kStartLimit{30'000};
// How long a window process told to end (or whose link has gone) has before it is killed.
inline constexpr std::chrono::milliseconds kEndLimit{5'000};
// How long the end waits for a killed window process: one stuck in the kernel (I/O on a hung
// network home) dies only when that ends.
inline constexpr std::chrono::milliseconds kKillWait{2'000};

// The window program for the node program `node`: beside it (the build tree), else in the
// installation's folder for helper programs, `libexec_from_bin` relative to the node's folder.
Result<std::filesystem::path> find_window_program(const std::filesystem::path& node, std::string_view libexec_from_bin);

struct Shared;

// The answer to one page call. Answered once, from any thread: carried to the main context and sent
// to the window process that asked, or dropped when that one has gone meanwhile.
class PageReply {
 public:
  struct State;
  explicit PageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view error) const;
  // The answer already written as JSON text (a value; a JSON string for a rejection), passed on
  // unchanged so records keep their key order.
  void resolve_json(const std::string& json) const;
  void reject_json(const std::string& json_string) const;

 private:
  std::shared_ptr<State> state_;
};

struct Handlers {
  std::function<void(std::string command, nlohmann::json args, PageReply reply)> invoke;
  std::function<void(const std::string& event, PageReply reply)> listen;
  std::function<void(window_messages::AutostartAction action, PageReply reply)> autostart;
  std::function<void()> close_requested;
  std::function<void()> quit;
  std::function<void()> check_for_updates;
  // For the page's log: a window process that could not start or ended on its own.
  std::function<void(const std::string& warning)> warn;
  // One line of the program's own log: a refused message, a broken link.
  std::function<void(const std::string& line)> log;
};

struct Options {
  std::filesystem::path program;
  std::chrono::milliseconds end_delay{60'000};
  // How long a window process that a show starts has to say "ready" before it is killed.
  std::chrono::milliseconds start_limit{kStartLimit};
  // The wait before the first new start after a shown window's process ended; each further end
  // within `restart_window` doubles it. At the `restart_limit`-th such end none is started. Ends
  // before a "ready" are counted apart, in a row (a "ready" ends the row), with the same back-off
  // and limit.
  std::chrono::milliseconds restart_delay{1'000};
  std::chrono::milliseconds restart_window{60'000};
  unsigned restart_limit = 3;
  std::chrono::milliseconds kill_wait{kKillWait};
  // Waits for a child's end and reaps it (platform::reap_until); replaceable for the tests.
  std::function<std::optional<platform::ExitStatus>(pid_t, int, std::chrono::steady_clock::time_point)> reap_until =
      &platform::reap_until;
};

class WindowLink final : public shell::MainWindow {
 public:
  WindowLink(Options options, Handlers handlers);
  // Kills and reaps every window process still there.
  ~WindowLink() override;
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Starts a window process when none is there (its failure, or no "ready" within the start limit, is
  // one warning) and shows the window.
  void show() override;
  void hide() override;
  void focus() override;

  // The activation token of the launch being handled; the next show or focus hands it on.
  void set_activation_token(std::optional<std::string> token) { token_ = std::move(token); }
  // The update integration runs: every window process puts "Check for Updates…" in its Help menu.
  void show_update_item();

  enum class Start { ready, no_display, failed };
  // For a launch that shows the window: starts a window process (when none is there) and, on the main
  // context, tells `done` how its start went: `ready` once it has opened its display and made its
  // window; `no_display` or `failed` when it ended first; `failed` when it did not get ready within
  // `limit` (it is killed then). `failed` has been one warning. Nothing waits for it meanwhile. Called
  // at once when no process could be started or the one there is ready; never after close().
  void start(std::function<void(Start)> done, std::chrono::milliseconds limit = kStartLimit);

  // Hands one node event to the page, when a window process is there.
  void send_event(std::string_view name, const std::string& payload_json);

  // The node is ending: nothing goes to the page any more, every window process is told to end (one
  // still starting, with nothing to keep, is killed), and none is started again.
  void close();
  // Waits at most `limit` for every window process to end, then kills the rest and waits at most
  // `kill_wait` for them to die; one that does not is left to the program's end to collect.
  void reap(std::chrono::milliseconds limit);

  // The running window processes' ids (for tests).
  std::vector<pid_t> processes() const;

 private:
  struct Child;
  friend struct Shared;

  Child* spawn();
  void on_message(Child& child, std::string text);
  void on_link_end(Child& child, const std::string& reason);
  // True once the process has ended: it has been reaped and `child` is gone.
  bool on_exit(Child& child);
  void end_child(Child& child);
  // The start under way of `child` has failed (`reason`): it is killed, and the warning goes out once
  // it has been reaped.
  void fail_start(Child& child, std::string reason);
  void remove(Child& child);
  // A shown window's process has ended without the node ending it, after its "ready" or before: a
  // new one after the back-off, or, at the limit, one warning.
  void restore_later(bool was_ready);
  // Kills `child` and waits at most `kill_wait` for its end.
  void kill_and_reap(Child& child);
  void send(Child& child, const window_messages::ToWindow& message);
  void answer(std::uint64_t generation, std::uint64_t id, std::string text);
  PageReply reply_for(const Child& child, std::uint64_t id);
  std::optional<std::string> take_token() { return std::exchange(token_, std::nullopt); }
  void warn(const std::string& warning) const;
  void log(const std::string& line) const;

  static gboolean on_exit_ready(gint fd, GIOCondition condition, gpointer child);
  static gboolean on_exit_poll(gpointer child);
  static gboolean on_end_delay(gpointer child);
  static gboolean on_kill_delay(gpointer child);
  static gboolean on_start_limit(gpointer child);
  static gboolean on_restore(gpointer link);

  Options options_;
  Handlers handlers_;
  std::vector<std::unique_ptr<Child>> children_;
  Child* current_ = nullptr;  // the one that shows the window, if any
  std::uint64_t generations_ = 0;
  bool update_item_ = false;
  bool closed_ = false;
  std::optional<std::string> token_;
  std::vector<std::chrono::steady_clock::time_point> ends_;  // of shown windows' processes, recent ones
  std::size_t unready_ends_ = 0;  // of shown windows' processes in a row, each before its "ready"
  guint restore_timer_ = 0;
  bool gave_up_ = false;  // the limit has been reached and said
  std::shared_ptr<Shared> shared_;
};

}  // namespace node_lib::window_link
