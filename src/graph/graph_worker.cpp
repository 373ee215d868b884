/*
 * Runs the graph worker as a child process and turns its standard output, one JSON value per line,
 * into forwarded events. While one coroutine reads those lines, a separate task drains standard
 * error, and the cancel flag is raced against the waits for output, for exit and for the last
 * publications. After the read loop the path splits: a cancelled worker is asked to stop and then
 * forced, while a finished one has its leftovers killed. Both paths reap the child and try to save
 * its standard error before giving a result.
 */
#include "graph/graph_worker.hpp"

#include "platform/process/run.hpp"
#include "support/json_untyped.hpp"
#include "support/race.hpp"
#include "support/task.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// When both sides of a race are ready, either may go first, with even odds.
bool coin() {
  // One engine per thread, seeded on first use, so coroutines on different threads need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

// The value of `op`, or nothing when the flag wins. A flag raised already wins half the time at once;
// otherwise the two are raced.
template <typename T>
async::Awaitable<std::optional<T>> unless_cancelled(async::Awaitable<T> op, async::CancelReceiver cancel) {
  // Losing the toss does not hide the flag, as the race below still sees it. A worker that keeps
  // its output full cannot put off a cancel for long: the chance of passing this test three times
  // running is one in eight.
  if (async::is_cancelled(cancel) && coin()) co_return std::nullopt;
  auto stop = wait_for_cancel(std::move(cancel));
  auto out = co_await async::value_unless(std::move(op), std::move(stop));
  co_return out;
}

// Whitespace is the space and the codes from tab to carriage return, 9 to 13. An empty line counts
// as blank, since all_of is true for an empty range.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// SIGTERM to the group, the grace, SIGKILL to the group, whether or not anything is left in it. The
// group hold keeps the leader's id from passing to a stranger meanwhile.
async::Awaitable<void> stop_group(platform::ProcessGroup group) {
  (void)group.signal(SIGTERM);
  // The grace is waited out in full even when the group is gone earlier, so each cancelled job
  // takes at least this long.
  co_await async::sleep_for(kWorkerTermGrace);
  (void)group.kill();
}

// With " no memory\n" on standard error the message ends in ": no memory"; with nothing but
// whitespace there, it stops after the status.
std::string failed_status_text(const platform::ExitStatus& status, std::string_view stderr_text) {
  std::string out = "ostrel graph worker failed with status " + status.to_string();
  const std::string_view detail = text::trim_unicode(stderr_text);
  if (!detail.empty()) out += ": " + std::string(detail);
  return out;
}

using StderrTask = async::TaskHandle<Result<std::string>>;

async::Awaitable<Status> persist_on_pool(graph_custody::ExecutionPolicy policy, fs::path run_dir, std::string text) {
  auto persist = [policy = std::move(policy), run_dir = std::move(run_dir), text = std::move(text)] {
    return persist_private_stderr(policy, run_dir, text);
  };
  co_return co_await async::run_blocking(std::move(persist));
}

// The stderr reader's text; "graph stderr task failed: ..." when the task itself did not finish, or
// did not within `limit` (it is then aborted).
async::Awaitable<Result<std::string>> stderr_text(StderrTask task, async::Duration limit) {
  // The layers are opened from the outside in: no value means the limit passed, an outer error
  // means the task failed, and the inner result is the reader's own. The limit is needed because a
  // descendant that inherited the pipe can hold it open after the worker has exited.
  auto joining = task.join();
  auto bounded = async::with_timeout(limit, std::move(joining));
  std::optional<Result<Result<std::string>>> joined = co_await std::move(bounded);
  if (!joined) co_return make_error("graph stderr task failed: standard error still open after the worker exited");
  if (!*joined) co_return make_error("graph stderr task failed: " + joined->error().message());
  co_return std::move(**joined);
}

}  // namespace

// Both output pipes are required, as run_worker gives up when either is absent.
platform::Command worker_command(const fs::path& executable, const JobLayout& layout) {
  platform::Command cmd;
  cmd.program = executable.string();
  cmd.args = {"graph", "worker", "execute", "--bundle", layout.bundle_dir.string(), "--run-dir",
              layout.run_dir.string(), "--json-stream"};
  cmd.stdin_mode = platform::Stdio::inherit;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  // With a group of its own, the worker and what it starts can be signalled together without the
  // signal reaching the node itself.
  cmd.new_process_group = true;
  // A job cut off mid-run (its cancel command still running, say) takes what the worker started with it.
  cmd.kill_on_drop = platform::KillOnDrop::group;
  cmd.set_env("OSTREL_EXECUTABLE", executable.string());
  return cmd;
}

// A second, short-lived process that names the run by its directory. It gets no input and no group
// of its own, so dropping it kills just that one child.
platform::Command worker_cancel_command(const fs::path& executable, const fs::path& run_dir) {
  platform::Command cmd;
  cmd.program = executable.string();
  cmd.args = {"graph", "worker", "cancel", "--run-dir", run_dir.string(), "--json"};
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.kill_on_drop = platform::KillOnDrop::child;
  return cmd;
}

async::Awaitable<void> wait_for_cancel(async::CancelReceiver cancel) {
  // A sender that goes away without raising the flag is not a cancel; the wait goes on and the
  // other side of the race decides.
  co_await async::until_cancelled(std::move(cancel), async::DroppedSender::ignored);
}

// Best effort: the outcome is thrown away, and run_worker goes on to signal the group whether this
// command succeeded, failed or ran out of time.
async::Awaitable<void> request_worker_cancel(fs::path executable, fs::path run_dir, async::Duration limit) {
  platform::RunOptions options;
  options.time_limit = limit;
  auto running = platform::run(worker_cancel_command(executable, run_dir), std::move(options));
  (void)co_await std::move(running);
}

async::Awaitable<Result<std::string>> read_worker_stderr(platform::PipeReader stderr_pipe) {
  std::string text;
  std::string buf(kStderrBuffer, '\0');
  for (;;) {
    Result<std::size_t> n = co_await stderr_pipe.read_some(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  // Checked once over the whole text, because a character of several bytes can be split between
  // two reads and each half would look invalid alone.
  if (!text::is_valid_utf8(text)) co_return make_error("stream did not contain valid UTF-8");
  co_return text;
}

async::Awaitable<Result<GraphUploadMetrics>> run_worker(WorkerSettings settings, async::CancelReceiver cancel,
                                                        GraphEventSender events) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto starting = platform::spawn_async(worker_command(settings.executable, settings.layout), ex);
  Result<platform::Child> spawned = co_await std::move(starting);
  if (!spawned) co_return make_error("failed to start ostrel graph worker");
  platform::Child child = std::move(*spawned);
  if (child.id() <= 0) co_return make_error("graph worker did not expose a process id");
  std::optional<platform::PipeReader> out = child.take_stdout();
  if (!out) co_return make_error("graph worker stdout was not captured");
  std::optional<platform::PipeReader> err = child.take_stderr();
  if (!err) co_return make_error("graph worker stderr was not captured");
  auto reading = read_worker_stderr(std::move(*err));
  // Started before standard output is read. If nobody emptied this pipe, a worker with much to say
  // there would block on a full pipe while this side waited for its next event.
  StderrTask stderr_task = async::spawn_task(ex, std::move(reading));

  const fs::path& run_dir = settings.layout.run_dir;
  // Filled only without a policy. Under local custody nothing is published while the worker runs,
  // and the empty value also selects the sanitised form of each event below.
  std::optional<publication::PublicationQueue> live;
  if (!settings.policy.applies()) {
    Result<publication::PublicationQueue> started =
        publication::PublicationQueue::start(ex, settings.upload_base, run_dir, settings.publication);
    // From here on an early return drops the child handle, and its kill_on_drop setting takes the
    // whole group down; the returns inside the read loop rely on this too.
    if (!started) co_return std::move(started).error();
    live.emplace(std::move(*started));
  }

  bool cancelled = false;
  for (;;) {
    auto next = out->read_line(kMaxEventLine);
    auto raced = unless_cancelled(std::move(next), cancel);
    // Three layers again: no outer value means cancelled, an error means the read failed, and an
    // empty inner value means the worker closed its output.
    std::optional<Result<std::optional<std::string>>> line = co_await std::move(raced);
    if (!line) {
      cancelled = true;
      break;
    }
    if (!*line) co_return std::move(*line).error();
    if (!**line) break;  // end of the worker's output
    const std::string& text = ***line;
    if (blank(text)) continue;
    Result<Json> value = json::parse_untyped(text);
    if (!value) co_return make_error("graph worker emitted invalid JSON: " + text);
    Json forwarded;
    if (live) {
      // The queue must see the value first, because the next call moves it away.
      live->observe(*value);
      forwarded = publication::pending_event(std::move(*value));
    } else {
      forwarded = graph_custody::event(std::move(*value));
    }
    if (!events.send(std::move(forwarded))) co_return make_error("graph event receiver closed");
  }

  // A worker that closed its output but runs on can still be cancelled.
  std::optional<Result<platform::ExitStatus>> status;
  // An exit already known is taken without a race, so a flag raised at this moment does not turn a
  // finished worker into a cancelled one here.
  if (!cancelled && child.try_wait()) {
    status.emplace(*child.try_wait());
  } else if (!cancelled) {
    auto exiting = child.wait();
    auto raced = unless_cancelled(std::move(exiting), cancel);
    status = co_await std::move(raced);
    cancelled = !status.has_value();
  }

  if (cancelled) {
    if (live) {
      // Publication stops before the worker does. The order after that goes from mild to hard: the
      // cancel command, the signals to the group, then a kill of the child and a wait that reaps
      // it.
      auto stopping = std::move(*live).cancel();
      co_await std::move(stopping);
      live.reset();
    }
    auto asking = request_worker_cancel(settings.executable, run_dir, settings.cancel_limit);
    co_await std::move(asking);
    auto stopping = stop_group(child.process_group());
    co_await std::move(stopping);
    (void)child.kill();
    auto exiting = child.wait();
    (void)co_await std::move(exiting);
    auto collecting = stderr_text(std::move(stderr_task), settings.stderr_drain_limit);
    Result<std::string> text = co_await std::move(collecting);
    // Unreadable standard error is passed over so that the caller still learns of the cancel, but
    // a failure to store text that was read replaces that message.
    if (text) {
      auto persisting = persist_on_pool(settings.policy, run_dir, std::move(*text));
      Status persisted = co_await std::move(persisting);
      if (!persisted) co_return std::move(persisted).error();
    }
    co_return make_error(std::string(kGraphJobCancelled));
  }

  // This is a failure of the wait itself. A worker that ended with a bad status goes on, so that
  // its standard error is stored first.
  if (!*status) co_return std::move(*status).error();
  // Whatever the worker left running in its group could still write into the run directory while its
  // outputs are verified and uploaded: it goes now (the child's handle keeps the group's id ours).
  (void)child.process_group().kill();
  // Comes after the group kill, which closes the copies of the pipe held by leftover processes in
  // the group and so lets the reader reach its end.
  auto collecting = stderr_text(std::move(stderr_task), settings.stderr_drain_limit);
  Result<std::string> text = co_await std::move(collecting);
  // Stricter than the cancelled path: standard error that cannot be read fails the job even if the
  // worker succeeded.
  if (!text) co_return std::move(text).error();
  auto persisting = persist_on_pool(settings.policy, run_dir, *text);
  Status persisted = co_await std::move(persisting);
  if (!persisted) co_return std::move(persisted).error();

  GraphUploadMetrics counters;
  if (live) {
    auto finishing = std::move(*live).finish();
    // A cancel can still win during the last flush, and then the job counts as cancelled although
    // its worker has ended.
    auto raced = unless_cancelled(std::move(finishing), cancel);
    std::optional<GraphUploadMetrics> flushed = co_await std::move(raced);
    live.reset();
    if (!flushed) co_return make_error(std::string(kGraphJobCancelled));
    counters = *flushed;
  }
  // Judged last, so a failed worker has its standard error stored and its live publications
  // flushed before the error is returned.
  if (!(*status)->success()) co_return make_error(failed_status_text(**status, *text));
  co_return counters;
}

}  // namespace node_lib::graph
