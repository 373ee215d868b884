// Running the runtime: which executable to start, collected-output runs and cancellable runs.
// Children are started from an explicit argument list (never a shell), inherit the node's
// environment, working directory and standard input, and stay in the node's process group.
#pragma once

#include "platform/process/child_process.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;
using platform::Output;

// The executable to start: the runtime's OSTREL_BIN (trimmed, not checked) when set; else its cached
// discovery's selection; else the bare name "ostrel", looked up on PATH at start. Never fails.
Awaitable<std::string> resolve_ostrel_binary(runtime::Runtime runtime);

// Runs the resolved runtime with `args` and returns what it printed whatever its exit status; the
// system's error text when it cannot be started or waited for. No time-out of its own. A caller that
// stops waiting leaves the child to run on to its own end (its output is discarded). With the
// runtime's `run_deadline` the child is killed instead, and a run still going at the deadline fails
// with "runtime command timed out" (one whose deadline has passed is not started).
Awaitable<Result<Output>> ostrel_output(runtime::Runtime runtime, std::vector<std::string> args);

// `ostrel_output` with the reason a start failed: the system's error number, 0 when the child started.
// `stdin_mode` is the child's standard input.
struct OstrelRun {
  Result<Output> output;
  int start_error = 0;
};
Awaitable<OstrelRun> ostrel_run(runtime::Runtime runtime, std::vector<std::string> args,
                                platform::Stdio stdin_mode = platform::Stdio::inherit);

// True exactly when the runtime starts with `args` and exits with success.
Awaitable<bool> command_supports(runtime::Runtime runtime, std::vector<std::string> args);

// Runs `executable` with `args` until it ends or the cancel flag asks it to stop: a flag that reads
// true, or whose setting side is gone, fails the run with `cancellation_text` and kills the child
// (alone). A write of false changes nothing. An abandoned call kills the child too.
Awaitable<Result<Output>> cancellable_command_output(std::string executable, std::vector<std::string> args,
                                                     async::CancelReceiver cancel,
                                                     std::string cancellation_text);

// `executable` with `args`, stdout and stderr piped for collection, the rest as given.
platform::Command collecting_command(std::string executable, std::vector<std::string> args,
                                          platform::Stdio stdin_mode, platform::KillOnDrop kill);

}  // namespace node_lib::ostrel
