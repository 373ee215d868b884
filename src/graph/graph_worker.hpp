// The runtime's graph worker for one job: started in a process group of its own, its JSON event lines
// forwarded one by one (rewritten for the relay) while live publication watches them, its standard
// error kept, and, when the job's cancel flag rises, asked to cancel and then stopped as a group.
#pragma once

#include "graph/artifact_upload.hpp"
#include "graph/graph_custody.hpp"
#include "graph/job_layout.hpp"
#include "graph/publication.hpp"
#include "platform/process/child_process.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace node_lib::graph {

// The job's events on their way to the relay agent; the channel never makes the job wait.
using GraphEventSender = async::UnboundedSender<nlohmann::json>;
using GraphEventReceiver = async::QueueReceiver<nlohmann::json>;

inline constexpr std::chrono::milliseconds kWorkerTermGrace{250};
// A cancel command that hangs must not keep the job (and the device) from stopping.
inline constexpr std::chrono::seconds kWorkerCancelLimit{30};
inline constexpr std::size_t kStderrBuffer = 8192;
// Once the worker has exited (or been killed), what is left of its standard error is already in the
// pipe; a stray process of its own that keeps the pipe open must not hold the job past this.
inline constexpr std::chrono::seconds kStderrDrainLimit{5};
inline constexpr std::size_t kMaxEventLine = 64u << 20;

inline constexpr std::string_view kGraphJobCancelled = "graph job cancelled";

// "graph worker execute --bundle B --run-dir R --json-stream" with OSTREL_EXECUTABLE set to the
// executable; output and error piped, input the node's; a process group of its own, the whole group
// killed when dropped before its exit was seen.
platform::Command worker_command(const std::filesystem::path& executable, const JobLayout& layout);

// "graph worker cancel --run-dir R --json"; output collected and dropped.
platform::Command worker_cancel_command(const std::filesystem::path& executable,
                                        const std::filesystem::path& run_dir);

// Ends as soon as the flag reads true; never when its setting side goes without raising it.
async::Awaitable<void> wait_for_cancel(async::CancelReceiver cancel);

// Runs the cancel command to its end, or until `limit` (then it is killed); its outcome is ignored.
async::Awaitable<void> request_worker_cancel(std::filesystem::path executable, std::filesystem::path run_dir,
                                             async::Duration limit = kWorkerCancelLimit);

// The whole stream through an 8 KiB buffer; invalid UTF-8 is an error.
async::Awaitable<Result<std::string>> read_worker_stderr(platform::PipeReader stderr_pipe);

struct WorkerSettings {
  std::filesystem::path executable;
  JobLayout layout;
  graph_custody::ExecutionPolicy policy;
  std::string upload_base;
  // Live publication runs for a job without a data policy.
  publication::PublicationOptions publication;
  async::Duration cancel_limit = kWorkerCancelLimit;
  async::Duration stderr_drain_limit = kStderrDrainLimit;
};

// Starts the worker and carries it to its end; once it has exited, whatever is left in its process
// group is killed, so nothing it started writes into the run directory later. The flag is watched while events are read, while a
// worker that closed its output has not exited yet, and while live publication is flushed. Result: the live publication's upload counters (zeros
// without it). Errors: "failed to start ostrel graph worker", "graph worker did not expose a process
// id", "graph worker stdout was not captured", "graph worker stderr was not captured", "graph worker
// emitted invalid JSON: {line}", "graph event receiver closed", "graph stderr task failed: {why}" (also
// "standard error still open after the worker exited" past the drain limit),
// "graph job cancelled", "ostrel graph worker failed with status {status}[: {trimmed stderr}]", and
// the pipes', publication's and file system's own.
async::Awaitable<Result<GraphUploadMetrics>> run_worker(WorkerSettings settings, async::CancelReceiver cancel,
                                                        GraphEventSender events);

}  // namespace node_lib::graph
