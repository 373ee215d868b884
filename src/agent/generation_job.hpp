// One relay generation job (image, music or video) from its "job" frame to its "result" message:
// cancel registration, the device work gate raced with the cancel flag, the opening progress and the
// forwarded runtime progress, the generation, the delivery of the output (uploaded, or inline for a
// direct image), the result, and the "node:job" events around it. Runs inside the relay request task
// that the dispatcher started for the frame, on the node executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/output_upload.hpp"
#include "agent/session_context.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/requests.hpp"
#include "protocol/server_message.hpp"
#include "runtime/generation.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// What the result needs of the job frame besides the request.
struct JobIdentity {
  std::string job_id;
  std::optional<std::string> lease_id;
  std::string owner_user_id;
};

// Carries the job to its end. Everything that goes wrong with the job itself is reported in the
// "result" message; the error is only that the result could not be queued. A job id that is already
// registered ends the job at once without anything sent or emitted. A music job is never registered
// and cannot be cancelled.
// Shares the session's context while it waits at the gate, and copies it once it runs.
async::Awaitable<Status> execute_generation_job(SharedContext context, protocol::ServerMessage::Job job);

// The generation itself: the job's files directly in the runtime's work root, named after the job id,
// the holds on their names put into `names` (the job's files removal's).
async::Awaitable<Result<ostrel::GeneratedOutput>> run_job(runtime::Runtime runtime, std::string job_id,
                                                          protocol::JobRequest request,
                                                          std::optional<ostrel::JobProgressSender> progress,
                                                          std::shared_ptr<ostrel::FileNameHolds> names = nullptr);

// Ends once the flag reads true or its setting side is gone.
async::Awaitable<void> wait_generation_cancellation(async::CancelReceiver cancel);

// The largest text message the relay takes.
inline constexpr std::uint64_t kRelayMessageLimit = 64u << 20;
// Room in a "result" message for everything but the inline data and the job's ids.
inline constexpr std::uint64_t kResultEnvelope = 4096;

// The largest direct image whose "result" message (the Base64 in both data fields) still fits in one
// relay message.
std::uint64_t max_direct_image_bytes(const JobIdentity& identity);

// The result of a generated output: read and sent inline as Base64 (a direct image), or uploaded to
// the job's URL; the delivered record, or the delivery-failed one ("post-generation: <error>"). A
// direct image larger than `max_direct_image_bytes` fails without being read whole.
// `started` is when the generation started.
async::Awaitable<protocol::AgentMessage::Result> build_success(JobIdentity identity, ostrel::GeneratedOutput output,
                                                               std::string upload_url, bool direct_image,
                                                               std::optional<std::int64_t> seed,
                                                               std::chrono::steady_clock::time_point started,
                                                               UploadLimits limits);

// The result of a generation that failed or was cancelled before giving an output.
protocol::AgentMessage::Result failed_result(JobIdentity identity, std::string_view kind, std::string error);

// When `cancelled` and the message is a "result": not a success, no URL or data, and the error
// "<kind> generation cancelled"; anything else stays as it is.
void suppress_canceled_generation_output(protocol::AgentMessage& message, std::string_view kind, bool cancelled);

// "<kind> generation cancelled".
std::string generation_cancelled_text(std::string_view kind);

// The "node:job" payloads.
nlohmann::json job_started_event(std::string_view job_id, std::string_view kind, std::string_view client_id,
                                 const protocol::JobRequest& request);
nlohmann::json job_ended_event(std::string_view job_id, std::string_view kind, bool cancelled, bool success);

}  // namespace node_lib::agent
