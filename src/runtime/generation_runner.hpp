// Long generation children (image, one-shot video): the runtime runs in a process group of its own,
// its standard output is drained and thrown away, progress lines on its standard error become
// JobProgressUpdate values, the end of standard error goes into the failure text, and the whole
// group is killed when the run is abandoned before the child was waited for.
#pragma once

#include "platform/process/child_process.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::ostrel {

using async::Awaitable;

// Progress of a running generation: steps done (at most `total_steps`) out of `total_steps` (≥ 1).
struct JobProgressUpdate {
  std::uint32_t step = 0;
  std::uint32_t total_steps = 0;
  friend bool operator==(const JobProgressUpdate&, const JobProgressUpdate&) = default;
};

// Sending side of a job's progress channel; the relay agent holds the receiving side.
using JobProgressSender = async::UnboundedSender<JobProgressUpdate>;

// One JSON progress line of the runtime. `step` is the zero-based index of the step reported.
struct ProgressEvent {
  std::optional<std::string> event;  // absent counts as "progress"
  std::optional<std::string> stage;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
};

// `line` read as one JSON object of that shape (null counts as absent, other keys are ignored);
// nothing when it is not JSON, not an object, or a known key holds a value of the wrong type.
std::optional<ProgressEvent> parse_progress_json_event(std::string_view line);

// The progress carried by one line of standard error: a JSON denoising event, or the text form
// "Generating (<step>/<total>)"; nothing for any other line.
std::optional<JobProgressUpdate> denoising_update_for_line(std::string_view line);

// Splits a child's standard error into lines (ended by LF or CR) and hands out each progress
// update that differs from the last one handed out. A line still unended is kept for the next
// chunk and never scanned at the end of the output.
class ProgressLineScanner {
 public:
  using Callback = std::function<void(const JobProgressUpdate&)>;
  // Bytes of one unended line kept at most; the rest of such a line is skipped, as no progress line
  // comes near this length.
  static constexpr std::size_t kMaxPendingLine = 1 << 20;

  void push_chunk(std::string_view chunk, const Callback& callback);
  const std::optional<JobProgressUpdate>& last_update() const { return last_; }

 private:
  void scan_line(std::string_view bytes, const Callback& callback);

  std::string pending_;
  bool skipping_ = false;  // inside an overlong line
  std::optional<JobProgressUpdate> last_;
};

// The most recent bytes of a child's standard error, at most kTailBytes of them.
class StderrTail {
 public:
  static constexpr std::size_t kTailBytes = 16384;
  void push(std::string_view chunk);
  // The kept bytes as UTF-8 (broken sequences replaced), white space trimmed at both ends.
  std::string text() const;

 private:
  std::string bytes_;
};

// Owns a generation child's process group from the moment the child is known: dropped while armed
// (the run abandoned or failed before the child was waited for and its output drained), it kills
// the whole group with SIGKILL.
class GenerationProcessGuard {
 public:
  explicit GenerationProcessGuard(platform::ProcessGroup group) : group_(std::move(group)) {}
  GenerationProcessGuard(const GenerationProcessGuard&) = delete;
  GenerationProcessGuard& operator=(const GenerationProcessGuard&) = delete;
  ~GenerationProcessGuard();

  // From now on the group is left alone.
  void disarm() { armed_ = false; }

 private:
  platform::ProcessGroup group_;
  bool armed_ = true;
};

// Runs `command` (program and arguments prepared by the caller) to its end in a process group of
// its own. Progress updates go to `progress` when given (a closed channel drops them). Errors: the
// start's system text; a pipe's or the wait's text; for a non-zero exit or a signal "ostrel <label>
// generate failed: <tail>" with the trimmed last 16 KiB of standard error. Dropping the call kills
// the child's whole group.
Awaitable<Status> run_streaming_with_progress(platform::Command command, std::string label,
                                              std::optional<JobProgressSender> progress);

}  // namespace node_lib::ostrel
