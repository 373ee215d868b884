// Child processes: started with posix_spawn from an explicit argv (never a shell), each standard
// stream piped, inherited or null, optionally in a process group of their own, with asynchronous
// pipe I/O and exit waits on the caller's executor.
//
// Every child is started by the run host (run_host.hpp), its parent, which reaps it as soon as it
// exits, also one whose owner dropped it or stopped waiting: no zombies. A child that leads a process
// group of its own is the one exception while its owner holds it: see `ProcessGroup`. Its exit
// status comes from the run host's report. What happens to a running child when its
// `Child` is dropped is the owner's choice (`KillOnDrop`). No descriptor of the node leaks into a
// child.
//
// The first spawn sets SIGPIPE to ignored in the node (a write to a pipe whose reader is gone then
// fails with EPIPE instead of ending the node); children get the default disposition back.
#pragma once

#include "support/executor.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node_lib::platform {

using async::Awaitable;
using async::Executor;

enum class Stdio {
  inherit,  // the node's own stream
  piped,    // a pipe the owner takes with take_stdin/take_stdout/take_stderr
  null,     // /dev/null
};

enum class KillOnDrop {
  none,   // the child runs on to its own end (and is still reaped)
  child,  // SIGKILL to the child alone
  group,  // SIGKILL to the child's process group (use with `new_process_group`)
};

inline constexpr std::chrono::seconds kOutputAfterExit{2};

struct Command {
  // A path, or a bare name (no "/") looked up on PATH: the PATH this command sets for the child if
  // it sets one, else the node's.
  std::string program;
  // argv[1..], passed unchanged. argv[0] is `program` as given.
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The child leads a new process group (its pid is the group id).
  bool new_process_group = false;
  KillOnDrop kill_on_drop = KillOnDrop::none;
  // Empty: the node's working directory.
  std::filesystem::path working_dir;
  // Start from an empty environment instead of the node's.
  bool clear_env = false;
  // Applied in order on top of the inherited (or empty) environment; no value removes the name.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // How long the piped output streams are still read once the child's exit is known. Its own bytes
  // are all in the pipes by then; what it left behind may hold them open for good, so after this
  // they end (see PipeReader) and what was read is the whole output.
  std::chrono::steady_clock::duration output_after_exit = kOutputAfterExit;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// How a child ended.
struct ExitStatus {
  bool exited = true;  // normal exit (else killed by a signal)
  int code = 0;        // exit code, when exited
  int signal = 0;      // terminating signal, when not exited
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  std::optional<int> exit_code() const { return exited ? std::optional<int>(code) : std::nullopt; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How a child ended, from waitid's si_code and si_status.
ExitStatus exit_status_from(int code, int status);

// The text for a system error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The failure of a collected stream longer than `max` bytes: "output larger than <max> bytes".
std::string output_too_large_text(std::size_t max);

// Takes a child's output stream piece by piece as it arrives, each piece at most kSinkPiece bytes.
using StreamSink = std::function<void(std::string_view piece)>;
inline constexpr std::size_t kSinkPiece = 4096;

class PipeReader;
class PipeWriter;
namespace detail {
class OutputCut;
// Wrap a pipe descriptor (taking ownership) for the executor; a child's output stream with the cut
// that ends it after the child's exit.
PipeReader make_reader(const Executor& ex, int fd, std::shared_ptr<OutputCut> cut = nullptr);
PipeWriter make_writer(const Executor& ex, int fd);
}  // namespace detail

// Reading end of a child's stdout or stderr. Bound to the executor given at spawn. Every read
// honours cancellation (operation_aborted); I/O failures come back as errors. The stream ends at the
// pipe's end of file or, once the child's exit is known, after its `output_after_exit` at the
// latest: what the pipe holds then is still handed out, then end of file, and the pipe is closed.
class PipeReader {
 public:
  PipeReader();
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to buf.size() bytes; 0 at end of file.
  Awaitable<Result<std::size_t>> read_some(std::span<char> buf);
  // Up to `max` bytes as they arrive; empty at end of file.
  Awaitable<Result<std::string>> read_chunk(std::size_t max = 64 * 1024);
  // The next line without its "\n"; a last line without one is returned as well; nothing at end of
  // file. A line longer than `max_line` bytes fails with "line longer than <max_line> bytes".
  Awaitable<Result<std::optional<std::string>>> read_line(std::size_t max_line = 1 << 20);
  // Everything up to end of file; more than `max` bytes fails with "output larger than <max> bytes"
  // once `max` + 1 have arrived (no more is read or held).
  Awaitable<Result<std::string>> read_to_end(
      std::size_t max = std::numeric_limits<std::size_t>::max());
  // Closes the pipe; the child gets SIGPIPE/EPIPE on its next write.
  void close();
  bool is_open() const;

  // The child-process files' own (child_pipe.hpp).
  struct Impl;

 private:
  friend PipeReader detail::make_reader(const Executor& ex, int fd, std::shared_ptr<detail::OutputCut> cut);
  std::unique_ptr<Impl> impl_;
};

// Writing end of a child's stdin. Close it (or drop it) to give the child end of file.
class PipeWriter {
 public:
  PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Writes all of `data`; a child that closed its stdin gives "Broken pipe (os error 32)".
  Awaitable<Status> write_all(std::string_view data);
  void close();
  bool is_open() const;

 private:
  friend PipeWriter detail::make_writer(const Executor& ex, int fd);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Everything a child printed, and how it ended.
struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

namespace detail {
struct GroupHold;
struct ChildBinder;
}  // namespace detail

// The process group a child leads (one spawned with `new_process_group`), apart from the child's
// handle, so that the group can still be signalled after the handle went (into a runner, say).
// While a ProcessGroup of the child or the child's own handle lives, the leader is not reaped when
// it exits (it stays a zombie, its exit status recorded): its id stays taken, so a signal to the
// group never reaches a stranger that reused the id. The last of them gone, the leader is reaped.
class ProcessGroup {
 public:
  // No group: kill() does nothing.
  ProcessGroup() = default;

  // SIGKILL (or `sig`) to every member of the group, also after the leader exited, through the run
  // host; nothing once its run host has ended (everything it ran ended with it).
  Status kill() const;
  Status signal(int sig) const;
  explicit operator bool() const { return hold_ != nullptr; }

 private:
  friend class Child;
  explicit ProcessGroup(std::shared_ptr<detail::GroupHold> hold);
  std::shared_ptr<detail::GroupHold> hold_;
};

class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Applies the kill-on-drop choice to a child that has not been waited for (or, for `group`,
  // whose exit the owner has not seen); the reaper collects it either way.
  ~Child();

  // Process id; with `new_process_group` also the process group id.
  int id() const;

  // The piped ends, once each; nothing for a stream that was not piped or was taken already.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the child to exit. Cancelling the wait leaves the child as it is.
  Awaitable<Result<ExitStatus>> wait();
  // The exit status if the child has exited.
  std::optional<ExitStatus> try_wait();

  // Reads every piped output stream to its end (both at once, so neither pipe can fill up and stall
  // the child) while waiting for the exit. A piped stdin not taken yet is closed first. A stream
  // longer than `max_per_stream` bytes fails with "output larger than <max> bytes". The first
  // failure (a stream's or the wait's) ends the call at once, the child left as it is.
  Awaitable<Result<Output>> wait_with_output(
      std::size_t max_per_stream = std::numeric_limits<std::size_t>::max());
  // The same, except that a stream with a sink is handed to it as it arrives instead of being
  // collected (its field in Output stays empty and `max_per_stream` does not bound it).
  Awaitable<Result<Output>> wait_with_output(std::size_t max_per_stream, StreamSink on_stdout,
                                             StreamSink on_stderr);

  // SIGKILL (or `sig`) to the child alone; does nothing once the child has been reaped.
  Status kill();
  Status signal(int sig);
  // SIGKILL (or `sig`) to the child's process group; for children with `new_process_group`.
  // Reaches the other members of the group also after the leader has exited.
  Status kill_group();
  Status signal_group(int sig);
  // The group this child leads; no group without `new_process_group`.
  ProcessGroup process_group() const;

  void set_kill_on_drop(KillOnDrop k);
  KillOnDrop kill_on_drop() const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend struct detail::ChildBinder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `cmd`. Pipes are bound to `ex`. A failure is the system's error text, e.g. "No such file or
// directory (os error 2)" for a missing executable; `os_error`, when given, receives the errno
// (ENOENT for a missing executable) or 0 on success. Blocks the calling thread while the run host
// answers (up to its answer limit): code on an executor awaits spawn_async instead.
Result<Child> spawn(const Command& cmd, const Executor& ex, int* os_error = nullptr);

// spawn() as an awaitable: the start's exchange with the run host runs on the blocking pool, so the
// caller's executor goes on meanwhile. The same texts and errors; `os_error` is written on the
// caller's executor once the start has been answered, and nothing of the pool's touches `ex`. A
// caller that stops waiting gets nothing: the child is dropped as its handle would have been (its
// kill-on-drop choice applies, through the run host).
Awaitable<Result<Child>> spawn_async(Command cmd, Executor ex, int* os_error = nullptr);

}  // namespace node_lib::platform
