/*
 * Picks the runtime's executable, starts it with piped output and collects what it prints. The
 * runs that take a Runtime pass through ostrel_run, which resolves the executable, applies the
 * deadline and keeps a failed start apart from later failures; ostrel_output and command_supports
 * each narrow its answer further. cancellable_command_output takes a ready executable instead and
 * trades the deadline for a cancel flag. Both paths build their child with collecting_command.
 */
#include "runtime/invoke.hpp"

#include "platform/process/run.hpp"

#include <boost/asio/this_coro.hpp>

namespace node_lib::ostrel {

namespace {
constexpr std::string_view kTimedOut = "runtime command timed out";
}  // namespace

platform::Command collecting_command(std::string executable, std::vector<std::string> args,
                                          platform::Stdio stdin_mode, platform::KillOnDrop kill) {
  platform::Command cmd;
  cmd.program = std::move(executable);
  cmd.args = std::move(args);
  cmd.stdin_mode = stdin_mode;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.kill_on_drop = kill;
  return cmd;
}

Awaitable<std::string> resolve_ostrel_binary(runtime::Runtime runtime) {
  if (auto pin = runtime_binary::configured_binary(runtime.discovery.env)) co_return std::move(*pin);
  // The pin is read from `runtime.discovery` above, before this line moves it away; a pinned
  // executable skips discovery altogether.
  auto resolution = co_await runtime_binary::resolution(false, std::move(runtime.discovery), std::move(runtime.cache));
  if (auto file = resolution.selected_file()) co_return file->string();
  co_return std::string("ostrel");
}

Awaitable<OstrelRun> ostrel_run(runtime::Runtime runtime, std::vector<std::string> args, platform::Stdio stdin_mode) {
  // Copied out first, because `runtime` is moved into the resolution on the next line.
  const auto deadline = runtime.run_deadline;
  auto executable = co_await resolve_ostrel_binary(std::move(runtime));
  platform::RunOptions options;
  if (deadline) {
    // Measured after the resolution, so the time that took counts too: with a deadline 30 s away
    // and 4 s spent resolving, the child gets 26 s.
    const auto left = *deadline - async::Clock::now();
    if (left <= async::Duration::zero()) co_return OstrelRun{Error(std::string(kTimedOut)), 0};
    options.time_limit = left;
  }
  // Unbounded: not tied to the caller, an abandoned run goes on to its own end.
  auto cmd = collecting_command(std::move(executable), std::move(args), stdin_mode,
                                deadline ? platform::KillOnDrop::child : platform::KillOnDrop::none);
  const auto ex = co_await boost::asio::this_coro::executor;
  int start_error = 0;
  // Starting and collecting are separate steps so that `start_error` can be filled by the start
  // alone; a failure while collecting reports 0.
  auto starting = platform::spawn_async(std::move(cmd), ex, &start_error);
  auto child = co_await std::move(starting);
  if (!child) co_return OstrelRun{std::move(child).error(), start_error};
  auto collecting = platform::collect(std::move(*child), std::move(options));
  auto ran = co_await std::move(collecting);
  if (!ran) co_return OstrelRun{std::move(ran).error(), 0};
  // The time limit is the only stop set in these options, so a run that did not finish has met its
  // deadline. The check also makes the std::get below valid.
  if (!platform::finished(*ran)) co_return OstrelRun{Error(std::string(kTimedOut)), 0};
  co_return OstrelRun{std::get<Output>(std::move(*ran)), 0};
}

Awaitable<Result<Output>> ostrel_output(runtime::Runtime runtime, std::vector<std::string> args) {
  auto running = ostrel_run(std::move(runtime), std::move(args));
  OstrelRun ran = co_await std::move(running);
  co_return std::move(ran.output);
}

Awaitable<bool> command_supports(runtime::Runtime runtime, std::vector<std::string> args) {
  auto output = co_await ostrel_output(std::move(runtime), std::move(args));
  // A runtime that cannot be started, one that times out and one that exits with failure all give
  // false; a caller that must tell them apart needs ostrel_output or ostrel_run.
  co_return output.ok() && output->status.success();
}

Awaitable<Result<Output>> cancellable_command_output(std::string executable, std::vector<std::string> args,
                                                     async::CancelReceiver cancel,
                                                     std::string cancellation_text) {
  auto cmd = collecting_command(std::move(executable), std::move(args), platform::Stdio::inherit,
                                platform::KillOnDrop::child);
  // Ends on a raised flag or a vanished setting side; writes of false keep it waiting.
  platform::RunOptions options;
  options.cancel = std::move(cancel);
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::move(ran).error();
  // No time limit is set here, so an unfinished run means the cancel flag ended it, and the
  // caller's text can say so.
  if (!platform::finished(*ran)) co_return Error(std::move(cancellation_text));
  co_return std::get<Output>(std::move(*ran));
}

}  // namespace node_lib::ostrel
