#include "platform/process/child_process.hpp"

#include "platform/process/argument_text.hpp"
#include "platform/process/broken_pipes.hpp"
#include "platform/process/child_records.hpp"
#include "platform/process/child_pipe.hpp"
#include "platform/fd.hpp"
#include "platform/host/run_host.hpp"
#include "support/executor.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "support/waker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace node_lib::platform {

namespace asio = boost::asio;
using async::detail::WakerPtr;

std::string ExitStatus::to_string() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  if (const char* abbrev = sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

ExitStatus exit_status_from(int code, int status) {
  ExitStatus s;
  switch (code) {
    case CLD_EXITED:
      s.exited = true;
      s.code = status;
      break;
    case CLD_DUMPED:
      s.core_dumped = true;
      [[fallthrough]];
    default:
      s.exited = false;
      s.signal = status;
      break;
  }
  return s;
}

namespace {

// What is known about one child's end, from its run host's report. Waits for it park on `waiting`.
struct ExitState {
  pid_t pid = 0;  // set once started
  std::mutex m;
  std::optional<Result<ExitStatus>> outcome;
  async::detail::WaiterList waiting;
};

// The run host's report of the child's end (or of its own end first).
void settle(ExitState& es, Result<ExitStatus> outcome) {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(es.m);
    if (es.outcome) return;
    es.outcome.emplace(std::move(outcome));
    wake = es.waiting.take_all();
  }
  async::detail::fire_all(wake);
}

// A pipe's two ends, closed unless released.
struct PipePair {
  Fd read, write;
};

int make_pipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

// "NAME=value" entries.
bool names(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (names(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& change : cmd.env) {
    const std::string& name = change.first;
    std::erase_if(env, [&name](const std::string& e) { return names(e, name); });
    if (change.second) env.push_back(name + "=" + *change.second);
  }
  return env;
}

// The executable for `program`: itself when it holds a "/", else the first executable regular file
// of that name in PATH's absolute entries. Sets `err` (ENOENT, or EACCES when only non-executable matches exist).
std::string resolve_program(const std::string& program, const std::vector<std::string>& env,
                            const Command& cmd, int& err) {
  err = 0;
  if (program.empty()) {
    err = ENOENT;
    return {};
  }
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> path = env_lookup(env, "PATH");
  bool child_sets_path = cmd.clear_env;
  for (const auto& change : cmd.env) {
    if (change.first == "PATH") child_sets_path = true;
  }
  if (!child_sets_path || !path) {
    const char* own = std::getenv("PATH");
    path = own ? std::optional<std::string>(own) : std::nullopt;
  }
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  int found_err = ENOENT;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry names the directory the node was started from, whatever lies there.
    const bool absolute = !dir.empty() && dir.front() == '/';
    std::string candidate = std::string(dir) + "/" + program;
    struct stat st {};
    if (absolute && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      found_err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  err = found_err;
  return {};
}

}  // namespace

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Keeps an exited group leader unreaped while it lives; the last one gone lets the run host reap it.
struct detail::GroupHold {
  explicit GroupHold(run_host::StartedChild c) : child(std::move(c)) {}
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;
  ~GroupHold() { run_host::release_child(child); }
  const run_host::StartedChild child;
};

ProcessGroup::ProcessGroup(std::shared_ptr<detail::GroupHold> hold) : hold_(std::move(hold)) {}

Status ProcessGroup::kill() const { return signal(SIGKILL); }

Status ProcessGroup::signal(int sig) const {
  if (!hold_) return Status{};
  return run_host::signal_child(hold_->child, sig, true);
}

struct Child::Impl {
  Executor ex;
  std::shared_ptr<ExitState> es;
  run_host::StartedChild hosted;
  // Set for a group leader: its group stays signallable while the handle lives.
  std::shared_ptr<detail::GroupHold> group;
  KillOnDrop kill_on_drop = KillOnDrop::none;
  bool exit_seen = false;  // the owner has been given the exit status
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
};

namespace {

Awaitable<void> drain_to_end(PipeReader reader) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    Result<std::size_t> n = co_await reader.read_some(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) co_return;
  }
}

// Reads and drops what is left in `reader` until its writers are gone, on `ex`, with nobody waiting.
void drain_detached(const Executor& ex, PipeReader reader) {
  if (!reader.is_open()) return;
  asio::co_spawn(ex, drain_to_end(std::move(reader)), asio::detached);
}

}  // namespace

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  switch (impl_->kill_on_drop) {
    case KillOnDrop::none:
      // It runs on: closing its pipes would end it at its next write.
      if (impl_->out) drain_detached(impl_->ex, std::move(*impl_->out));
      if (impl_->err) drain_detached(impl_->ex, std::move(*impl_->err));
      break;
    case KillOnDrop::child:
      (void)kill();
      break;
    case KillOnDrop::group:
      if (!impl_->exit_seen) (void)kill_group();
      break;
  }
}

int Child::id() const { return impl_ ? impl_->es->pid : 0; }

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

void Child::set_kill_on_drop(KillOnDrop k) { impl_->kill_on_drop = k; }
KillOnDrop Child::kill_on_drop() const { return impl_ ? impl_->kill_on_drop : KillOnDrop::none; }

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(impl_->es->m);
  if (!impl_->es->outcome || !impl_->es->outcome->ok()) return std::nullopt;
  impl_->exit_seen = true;
  return impl_->es->outcome->value();
}

namespace {

// The run host's report of the child's end.
Awaitable<Result<ExitStatus>> reported_end(std::shared_ptr<ExitState> es) {
  for (;;) {
    {
      std::lock_guard lock(es->m);
      if (es->outcome) co_return *es->outcome;
    }
    auto waker = co_await async::detail::make_waker();
    {
      std::lock_guard lock(es->m);
      if (es->outcome) continue;
      es->waiting.add(waker);
    }
    async::detail::Parked parked(es->m, es->waiting, waker);
    co_await waker->wait();
  }
}

// The child's output pipes are read for `bound` after its exit was reported, then cut (see
// detail::OutputCut); this ends as soon as every reader is done, so nothing is kept waiting.
Awaitable<void> cut_output_after_exit(std::shared_ptr<ExitState> es, std::shared_ptr<detail::OutputCut> cut,
                                      async::Duration bound) {
  auto ending = reported_end(std::move(es));
  auto done = cut->readers_done();
  const std::optional<Result<ExitStatus>> exited = co_await async::value_unless(std::move(ending), std::move(done));
  // No exit reported: the run host ended first, and the failed wait ends whoever reads.
  if (!exited || !*exited) co_return;
  auto limit = async::sleep_for(bound);
  auto read_up = cut->readers_done();
  const std::size_t then = co_await async::first_of(std::move(limit), std::move(read_up));
  if (then == 0) cut->cut();
}

}  // namespace

Awaitable<Result<ExitStatus>> Child::wait() {
  auto ending = reported_end(impl_->es);
  Result<ExitStatus> outcome = co_await std::move(ending);
  impl_->exit_seen = true;
  co_return outcome;
}

namespace {

// What the parts of one wait_with_output gather. The first part to fail records its error and
// throws PartFailed, which makes the parallel wait cancel the others.
struct Gathered {
  std::string out;
  std::string err;
  std::optional<ExitStatus> status;
  std::optional<Error> failure;
};
struct PartFailed {};

[[noreturn]] void part_failed(Gathered& g, Error e) {
  if (!g.failure) g.failure.emplace(std::move(e));
  throw PartFailed{};
}

// A stream whose reading is abandoned (the wait dropped) while its child runs on goes to a detached
// drain instead of being closed.
struct AbandonedStream {
  std::optional<PipeReader>& reader;
  const Executor& ex;
  bool drain;
  ~AbandonedStream() {
    if (drain && reader) drain_detached(ex, std::move(*reader));
  }
};

Awaitable<void> take_stream(std::optional<PipeReader> r, std::size_t max, StreamSink sink,
                            std::shared_ptr<Gathered> g, std::string Gathered::*field, bool drain_on_drop) {
  if (!r) co_return;
  const Executor ex = co_await asio::this_coro::executor;
  const AbandonedStream abandoned{r, ex, drain_on_drop};
  if (!sink) {
    auto all = co_await r->read_to_end(max);
    if (!all) part_failed(*g, std::move(all).error());
    r.reset();
    (*g).*field = std::move(*all);
    co_return;
  }
  std::array<char, kSinkPiece> piece;
  const std::span<char> buf(piece);
  for (;;) {
    auto n = co_await r->read_some(buf);
    if (!n) part_failed(*g, std::move(n).error());
    if (*n == 0) {
      r.reset();
      co_return;
    }
    sink(std::string_view(piece.data(), *n));
  }
}

Awaitable<void> take_exit(Awaitable<Result<ExitStatus>> exit_wait, std::shared_ptr<Gathered> g) {
  auto status = co_await std::move(exit_wait);
  if (!status) part_failed(*g, std::move(status).error());
  g->status = *status;
}

}  // namespace

Awaitable<Result<Output>> Child::wait_with_output(std::size_t max_per_stream) {
  auto gathering = wait_with_output(max_per_stream, StreamSink(), StreamSink());
  co_return co_await std::move(gathering);
}

Awaitable<Result<Output>> Child::wait_with_output(std::size_t max_per_stream, StreamSink on_stdout,
                                                  StreamSink on_stderr) {
  if (impl_->in) impl_->in.reset();
  auto g = std::make_shared<Gathered>();
  auto ex = co_await asio::this_coro::executor;
  const bool runs_on = impl_->kill_on_drop == KillOnDrop::none;
  auto out = asio::co_spawn(
      ex, take_stream(take_stdout(), max_per_stream, std::move(on_stdout), g, &Gathered::out, runs_on),
      asio::deferred);
  auto err = asio::co_spawn(
      ex, take_stream(take_stderr(), max_per_stream, std::move(on_stderr), g, &Gathered::err, runs_on),
      asio::deferred);
  auto exit = asio::co_spawn(ex, take_exit(wait(), g), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(out), std::move(err), std::move(exit));
  auto [order, out_error, err_error, exit_error] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  if (g->failure) co_return std::move(*g->failure);
  // Cancelled from outside, or a sink threw.
  for (const std::exception_ptr& e : {out_error, err_error, exit_error})
    if (e) std::rethrow_exception(e);
  co_return Output{*g->status, std::move(g->out), std::move(g->err)};
}

Status Child::signal(int sig) {
  if (!impl_) return Error("no child");
  return run_host::signal_child(impl_->hosted, sig, false);
}

Status Child::kill() { return signal(SIGKILL); }

Status Child::signal_group(int sig) {
  if (!impl_) return Error("no child");
  return run_host::signal_child(impl_->hosted, sig, true);
}

Status Child::kill_group() { return signal_group(SIGKILL); }

ProcessGroup Child::process_group() const {
  if (!impl_ || !impl_->group) return ProcessGroup();
  return ProcessGroup(impl_->group);
}

// A started child and this process's ends of its pipes, not yet bound to an executor: what the
// blocking part of a start makes, on whichever thread it runs.
namespace detail {
struct Unbound {
  std::shared_ptr<ExitState> es;
  run_host::StartedChild hosted;
  std::shared_ptr<GroupHold> group;
  Fd in, out, err;
};
}  // namespace detail

namespace {

using detail::Unbound;

// The blocking part of a start: checks, pipes and the exchange with the run host. Touches no
// executor.
Result<Unbound> start_unbound(const Command& cmd, int* os_error) {
  auto fail = [&](int err) -> Result<Unbound> {
    if (os_error) *os_error = err;
    return Error(os_error_text(err));
  };
  if (os_error) *os_error = 0;
  if (Status whole = refuse_nul_arguments(cmd.args); !whole) {
    if (os_error) *os_error = EINVAL;
    return std::move(whole).error();
  }
  // For a program that did not at its start: its children's pipes must not end it.
  ignore_broken_pipes();

  const std::vector<std::string> env = child_environment(cmd);
  int err = 0;
  const std::string exe = resolve_program(cmd.program, env, cmd, err);
  if (err != 0) return fail(err);

  PipePair in, out, errp;
  if (cmd.stdin_mode == Stdio::piped && (err = make_pipe(in)) != 0) return fail(err);
  if (cmd.stdout_mode == Stdio::piped && (err = make_pipe(out)) != 0) return fail(err);
  if (cmd.stderr_mode == Stdio::piped && (err = make_pipe(errp)) != 0) return fail(err);

  run_host::StartRequest request;
  request.executable = exe;
  request.argv.push_back(cmd.program);
  request.argv.insert(request.argv.end(), cmd.args.begin(), cmd.args.end());
  request.env = env;
  request.working_dir = cmd.working_dir.string();
  request.new_process_group = cmd.new_process_group;
  auto stream = [](Stdio mode, const Fd& end) { return mode == Stdio::inherit ? -1 : mode == Stdio::null ? -2 : end.fd; };
  request.streams[0] = stream(cmd.stdin_mode, in.read);
  request.streams[1] = stream(cmd.stdout_mode, out.write);
  request.streams[2] = stream(cmd.stderr_mode, errp.write);

  // The report of its end may come before this returns.
  auto es = std::make_shared<ExitState>();
  std::weak_ptr<ExitState> reported = es;
  int start_error = 0;
  Result<run_host::StartedChild> started = run_host::start_child(
      request,
      [reported](Result<ExitStatus> outcome) {
        if (const std::shared_ptr<ExitState> state = reported.lock()) settle(*state, std::move(outcome));
      },
      &start_error);
  // The child's ends are the child's alone: with this process's copies open, no end of file is seen.
  in.read.reset();
  out.write.reset();
  errp.write.reset();
  if (!started) {
    if (os_error) *os_error = start_error;
    return std::move(started).error();
  }
  Unbound unbound;
  es->pid = started->pid;
  unbound.es = std::move(es);
  unbound.hosted = *started;
  if (cmd.new_process_group) unbound.group = std::make_shared<detail::GroupHold>(*started);
  unbound.in = std::move(in.write);
  unbound.out = std::move(out.read);
  unbound.err = std::move(errp.read);
  return unbound;
}

}  // namespace

// The child's handle, its pipes bound to `ex`; runs where `ex` runs (or before anything else uses it).
struct detail::ChildBinder {
  static Child bind(Unbound unbound, const Command& cmd, const Executor& ex);
};

Child detail::ChildBinder::bind(Unbound unbound, const Command& cmd, const Executor& ex) {
  auto impl = std::make_unique<Child::Impl>();
  impl->es = std::move(unbound.es);
  impl->hosted = unbound.hosted;
  impl->group = std::move(unbound.group);
  impl->ex = ex;
  impl->kill_on_drop = cmd.kill_on_drop;
  if (cmd.stdin_mode == Stdio::piped) impl->in = detail::make_writer(ex, unbound.in.release());
  std::shared_ptr<detail::OutputCut> cut;
  if (cmd.stdout_mode == Stdio::piped || cmd.stderr_mode == Stdio::piped) cut = std::make_shared<detail::OutputCut>();
  if (cmd.stdout_mode == Stdio::piped) impl->out = detail::make_reader(ex, unbound.out.release(), cut);
  if (cmd.stderr_mode == Stdio::piped) impl->err = detail::make_reader(ex, unbound.err.release(), cut);
  if (cut) asio::co_spawn(ex, cut_output_after_exit(impl->es, std::move(cut), cmd.output_after_exit), asio::detached);
  Child child;
  child.impl_ = std::move(impl);
  return child;
}

namespace {

// A start made on the blocking pool. The executor gets it whole; one nobody took (its starter gone,
// perhaps with its executor) is dropped here as its handle would have been, through the run host
// alone: its pipes close with it.
struct PoolStart {
  std::optional<Result<Unbound>> started;
  KillOnDrop kill_on_drop = KillOnDrop::none;
  int os_error = 0;

  ~PoolStart() {
    if (!started || !started->ok()) return;
    const Unbound& left = **started;
    if (kill_on_drop != KillOnDrop::none) {
      (void)run_host::signal_child(left.hosted, SIGKILL, kill_on_drop == KillOnDrop::group);
    }
  }
};

}  // namespace

Result<Child> spawn(const Command& cmd, const Executor& ex, int* os_error) {
  Result<Unbound> started = start_unbound(cmd, os_error);
  if (!started) return std::move(started).error();
  return detail::ChildBinder::bind(std::move(*started), cmd, ex);
}

Awaitable<Result<Child>> spawn_async(Command cmd, Executor ex, int* os_error) {
  auto start = [cmd]() {
    auto made = std::make_unique<PoolStart>();
    made->kill_on_drop = cmd.kill_on_drop;
    made->started.emplace(start_unbound(cmd, &made->os_error));
    return made;
  };
  std::unique_ptr<PoolStart> made = co_await async::run_blocking(std::move(start));
  if (os_error) *os_error = made->os_error;
  Result<Unbound> started = std::move(*made->started);
  made->started.reset();
  if (!started) co_return std::move(started).error();
  Child child = detail::ChildBinder::bind(std::move(*started), cmd, ex);
  co_return child;
}

}  // namespace node_lib::platform
