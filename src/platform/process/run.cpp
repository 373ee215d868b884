#include "platform/process/run.hpp"

#include "support/race.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

namespace node_lib::platform {

namespace asio = boost::asio;

namespace {

// Ends when the first of the stop conditions holds; pending forever when there are none.
Awaitable<void> stop_signal(RunOptions options, std::shared_ptr<RunStop> why) {
  if (options.cancel && options.time_limit) {
    auto cancelled = async::until_cancelled(std::move(*options.cancel), options.dropped_sender);
    auto limit = async::sleep_for(*options.time_limit);
    const std::size_t winner = co_await async::first_of(std::move(cancelled), std::move(limit));
    *why = winner == 0 ? RunStop::cancelled : RunStop::time_limit;
  } else if (options.cancel) {
    co_await async::until_cancelled(std::move(*options.cancel), options.dropped_sender);
    *why = RunStop::cancelled;
  } else {
    co_await async::sleep_for(*options.time_limit);
    *why = RunStop::time_limit;
  }
}

// Stopped early or failed: the child does not run on, whatever its owner chose for a drop. A
// group is signalled also when its leader has exited, so a grandchild holding a pipe goes too.
void stop_child(Child& child) {
  if (child.kill_on_drop() == KillOnDrop::group) {
    (void)child.kill_group();
  } else {
    (void)child.kill();
  }
}

}  // namespace

Awaitable<Result<RunEnd>> collect(Child child, RunOptions options) {
  auto wait = child.wait_with_output(options.max_output, std::move(options.stdout_sink),
                                     std::move(options.stderr_sink));
  std::optional<Result<Output>> outcome;
  if (!options.cancel && !options.time_limit) {
    outcome.emplace(co_await std::move(wait));
  } else {
    auto why = std::make_shared<RunStop>(RunStop::time_limit);
    auto stop = stop_signal(std::move(options), why);
    auto out = co_await async::value_unless(std::move(wait), std::move(stop));
    if (!out) {
      stop_child(child);
      co_return RunEnd(*why);
    }
    outcome.emplace(std::move(*out));
  }
  if (!outcome->ok()) {
    stop_child(child);
    co_return std::move(*outcome).error();
  }
  co_return RunEnd(std::move(**outcome));
}

Awaitable<Result<RunEnd>> run(Command cmd, RunOptions options) {
  // Cancelled already: no child is started only to be killed at once.
  if (options.cancel && (options.cancel->get() || (options.dropped_sender == async::DroppedSender::cancels &&
                                                   !options.cancel->sender_alive()))) {
    co_return RunEnd(RunStop::cancelled);
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto starting = spawn_async(std::move(cmd), ex);
  auto child = co_await std::move(starting);
  if (!child) co_return std::move(child).error();
  auto collecting = collect(std::move(*child), std::move(options));
  co_return co_await std::move(collecting);
}

}  // namespace node_lib::platform
