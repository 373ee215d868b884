// The resident video session: one runtime child ("video session") that keeps one distilled video
// model loaded and serves job after job, one JSON request line and one JSON response line each.
//
// One pool per process holds at most one session. Jobs, the idle stop and `close` take the pool's
// async mutex in turn, so one job runs at a time. The session starts on demand (after a support
// probe that is asked again for every job that finds no session), is replaced when the runtime
// executable changes or its child died, stops a while after its last success, and is closed before
// any other work needs the runtime's memory. The child leads a process group of its own; every way a
// session ends (stop, failure, close, cancelled job) kills the whole group and reaps the child.
//
// Runs on the node executor: a session's pipes and its idle stop live on the executor that started
// them, so a session must be closed on that same executor before the executor goes away.
#pragma once

#include "protocol/requests.hpp"
#include "support/async_mutex.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::resident_video {

using async::Awaitable;

inline constexpr std::string_view kModel = "video-ltx25-distilled-bf16";
inline constexpr std::string_view kVariant = "unified-av";
// The option whose presence in "video session --help" says the runtime has a usable session.
inline constexpr std::string_view kSupportMarker = "--prompt-cache-capacity";

// What one job asks of the session.
struct ResidentRequest {
  std::string id;
  std::string prompt;
  std::string output;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t num_frames = 0;
  std::uint32_t fps = 0;
  std::int64_t seed = 0;
  std::optional<std::string> image;
  std::optional<double> image_strength;  // with `image`
  std::optional<std::string> end_image;
  std::optional<double> end_image_strength;  // with `end_image`
  friend bool operator==(const ResidentRequest&, const ResidentRequest&) = default;
};

// The job's request to the session, or nothing when the job does not fit the session's profile
// (model, variant, steps, sizes, frame count, strengths...). `model` is the job's model after its
// default; `start_image` and `end_image` are the prepared input files.
std::optional<ResidentRequest> request(const protocol::JobRequest& job, std::string_view model,
                                       std::string_view job_id, const std::filesystem::path& output,
                                       const std::optional<std::filesystem::path>& start_image,
                                       const std::optional<std::filesystem::path>& end_image);

// The request as the session reads it: compact JSON, keys in ascending byte order, strengths as
// the widened 32-bit values ("0.699999988079071", "1.0"), then one line feed.
std::string request_line(const ResidentRequest& request);

struct Timings {
  // The support probe's time limit; a probe that takes longer means no session.
  async::Duration probe_limit = std::chrono::seconds(10);
  // A session stops this long after its last successful job.
  async::Duration idle = std::chrono::seconds(120);
};

enum class PoolOutcome {
  served,       // the output file is in place (a regular file of at least one byte)
  unavailable,  // this runtime has no usable session: run the job one-shot
};

class Session;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Serves one job (see generate_in_pool).
  Awaitable<Result<PoolOutcome>> generate(std::string executable, ResidentRequest request,
                                          std::filesystem::path output, Timings timings);
  // Stops the session; waits for a running job to end first. Never fails.
  Awaitable<void> close();
  // The idle stop: stops the session only when no job succeeded and no close came since the idle
  // task for `generation` was started.
  Awaitable<void> close_if_idle(std::uint64_t generation);

  std::uint64_t generation() const { return generation_.load(); }
  // Whether a session waits in the slot (none while a job holds it).
  bool has_session() const;

 private:
  // Takes the session out of the slot and ends it (whole group killed, child reaped). Under the lock.
  Awaitable<void> stop();

  async::AsyncMutex lock_;
  std::unique_ptr<Session> session_;  // guarded by lock_
  // The idle stop of the latest success; replaced by the next success, aborted by `close`.
  async::TaskHandle<void> idle_;
  std::atomic<std::uint64_t> generation_{0};
};

// The process-wide pool, made on first use.
std::shared_ptr<Pool> pool();

// Runs the job on the resident session of `executable`, starting one when there is none (or the
// one there came from another executable, or its child died). Errors: the probe's or the start's
// system text, a pipe's text, "LTX session ..." texts for a response that does not serve the job;
// after any failure of the job the session is killed and the next job starts a new one. Dropping
// the call while the job runs kills the session.
Awaitable<Result<PoolOutcome>> generate_in_pool(std::string executable, ResidentRequest request,
                                                std::filesystem::path output, Timings timings = {});

// Ends the resident session, if any, so that the runtime's memory is free; waits for a running
// resident job to end first. Never fails.
Awaitable<void> close();

}  // namespace node_lib::resident_video
