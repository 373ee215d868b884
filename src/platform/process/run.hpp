// The one child runner: starts a child or takes a started one, collects what it prints until it
// exits (or hands it to the caller's sinks as it arrives), and stops it early when a time limit
// passes or a cancel flag asks. A child stopped early or failed never runs on: it is killed as its
// kill-on-drop choice says (its whole group for `group`), alone when it made none. Every caller that
// runs a child to its end goes through here.
#pragma once

#include "platform/process/child_process.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <variant>

namespace node_lib::platform {

// Why a run ended before its child did.
enum class RunStop { time_limit, cancelled };

// The child's own end with everything it printed, or why it was stopped first.
using RunEnd = std::variant<Output, RunStop>;

struct RunOptions {
  // None: as long as the child takes.
  std::optional<async::Duration> time_limit;
  // None: nothing cancels the run.
  std::optional<async::CancelReceiver> cancel;
  // Whether a cancel flag whose setting side is gone stops the run.
  async::DroppedSender dropped_sender = async::DroppedSender::cancels;
  // Per collected output stream; more fails the run at once with "output larger than <n> bytes".
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
  // A piped output stream with a sink is handed to it piece by piece while the child runs, instead
  // of being collected (its field in Output stays empty). Sinks run on the caller's executor.
  StreamSink stdout_sink;
  StreamSink stderr_sink;
};

// Collects `child` on the caller's executor (see Child::wait_with_output). Errors: the wait's or a
// pipe's text, at once; the child is then killed as when stopped.
Awaitable<Result<RunEnd>> collect(Child child, RunOptions options);

// Starts `cmd` and collects it; with its cancel flag raised already it starts nothing and ends as
// cancelled. Errors: the start's system text (see spawn), or collect's.
Awaitable<Result<RunEnd>> run(Command cmd, RunOptions options);

// The output when the child ended by itself, else nothing.
inline const Output* finished(const RunEnd& end) { return std::get_if<Output>(&end); }

}  // namespace node_lib::platform
