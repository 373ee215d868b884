#include "agent/generation_job.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/device_wait.hpp"
#include "agent/job_end.hpp"
#include "core/event_sink.hpp"
#include "core/work_gate.hpp"
#include "support/base64.hpp"
#include "support/queue.hpp"
#include "support/race.hpp"
#include "support/task.hpp"

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;
using protocol::JobKind;
using protocol::JobRequest;
namespace fs = std::filesystem;

constexpr char kQueueClosed[] = "relay writer queue is closed";
constexpr char kPostGeneration[] = "post-generation: ";

AgentMessage::Progress progress_message(const JobIdentity& identity, std::uint32_t step, std::uint32_t total) {
  AgentMessage::Progress p;
  p.job_id = identity.job_id;
  p.lease_id = identity.lease_id;
  p.step = step;
  p.total_steps = total;
  return p;
}

// Queues one "progress" per update, in order, until the channel is closed and drained or the writer
// is gone (later updates are then dropped with the receiver).
async::Awaitable<void> forward_progress(JobIdentity identity, async::QueueReceiver<ostrel::JobProgressUpdate> updates,
                                        Outbox outbox) {
  for (;;) {
    std::optional<ostrel::JobProgressUpdate> update = co_await updates.receive();
    if (!update) co_return;
    const bool queued = outbox.send(progress_message(identity, update->step, update->total_steps));
    if (!queued) co_return;
  }
}

// The whole file when it holds at most `cap` bytes, read on the blocking pool; never more than one
// byte past the cap is read, however large the file is or grows.
async::Awaitable<Result<std::string>> read_output(platform::ReadOnlyFile file, std::uint64_t cap) {
  auto reading = [file, cap]() -> Result<std::string> {
    Result<std::string> bytes = file.read_up_to(cap + 1);
    if (!bytes) return bytes;
    if (bytes->size() > cap) {
      return Error("direct image output is larger than " + std::to_string(cap) +
                   " bytes, the most that fits in one relay message");
    }
    return bytes;
  };
  co_return co_await async::run_blocking(std::move(reading));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

AgentMessage::Result base_result(const JobIdentity& identity) {
  AgentMessage::Result r;
  r.job_id = identity.job_id;
  r.lease_id = identity.lease_id;
  r.owner_user_id = identity.owner_user_id;
  return r;
}

}  // namespace

std::uint64_t max_direct_image_bytes(const JobIdentity& identity) {
  // Each id byte may take six once escaped; the other fields are short and the node's own.
  const std::uint64_t ids = identity.job_id.size() + identity.lease_id.value_or("").size() + identity.owner_user_id.size();
  const std::uint64_t envelope = kResultEnvelope + 6 * ids;
  if (envelope >= kRelayMessageLimit) return 0;
  // Base64 takes 4 bytes per 3, and the data goes in twice ("image_data" and "media_data").
  return (kRelayMessageLimit - envelope) / 2 / 4 * 3;
}

std::string generation_cancelled_text(std::string_view kind) { return std::string(kind) + " generation cancelled"; }

async::Awaitable<Result<ostrel::GeneratedOutput>> run_job(runtime::Runtime runtime, std::string job_id,
                                                          JobRequest request,
                                                          std::optional<ostrel::JobProgressSender> progress,
                                                          std::shared_ptr<ostrel::FileNameHolds> names) {
  fs::path work_dir = runtime.work_root;
  auto generating = ostrel::generate_job_output(std::move(runtime), std::move(work_dir), std::move(job_id),
                                                std::move(request), std::move(progress), std::move(names));
  co_return co_await std::move(generating);
}

async::Awaitable<void> wait_generation_cancellation(async::CancelReceiver cancel) {
  co_await async::until_cancelled(std::move(cancel), async::DroppedSender::cancels);
}

AgentMessage::Result failed_result(JobIdentity identity, std::string_view kind, std::string error) {
  AgentMessage::Result r = base_result(identity);
  r.success = false;
  r.output_kind = std::string(kind);
  r.error = std::move(error);
  return r;
}

async::Awaitable<AgentMessage::Result> build_success(JobIdentity identity, ostrel::GeneratedOutput output,
                                                     std::string upload_url, bool direct_image,
                                                     std::optional<std::int64_t> seed,
                                                     std::chrono::steady_clock::time_point started,
                                                     UploadLimits limits) {
  AgentMessage::Result r = base_result(identity);
  auto delivery_failed = [&](const Error& e) {
    AgentMessage::Result failed = base_result(identity);
    failed.success = false;
    failed.output_kind = output.kind;
    failed.error = kPostGeneration + e.message();
    return failed;
  };
  if (direct_image && output.kind == "image") {
    auto reading = read_output(output.file, max_direct_image_bytes(identity));
    Result<std::string> bytes = co_await std::move(reading);
    if (!bytes) co_return delivery_failed(bytes.error());
    std::string encoded = base64::encode(*bytes);
    r.image_data = encoded;
    r.media_data = std::move(encoded);
  } else {
    // Streamed from the file: a long video never sits whole in memory.
    auto uploading = upload_output(std::move(upload_url), output.file, output.content_type, limits);
    Result<std::string> url = co_await std::move(uploading);
    if (!url) co_return delivery_failed(url.error());
    r.image_url = *url;
    r.media_url = std::move(*url);
  }
  r.success = true;
  r.content_type = output.content_type;
  r.output_kind = output.kind;
  r.seed = seed;
  r.generation_time_ms = elapsed_ms(started);
  co_return r;
}

void suppress_canceled_generation_output(AgentMessage& message, std::string_view kind, bool cancelled) {
  if (!cancelled) return;
  auto* result = std::get_if<AgentMessage::Result>(&message.value);
  if (result == nullptr) return;
  result->success = false;
  result->image_url.reset();
  result->image_data.reset();
  result->media_url.reset();
  result->media_data.reset();
  result->error = generation_cancelled_text(kind);
}

nlohmann::json job_started_event(std::string_view job_id, std::string_view kind, std::string_view client_id,
                                 const JobRequest& request) {
  return nlohmann::json{{"job_id", job_id},
                        {"kind", kind},
                        {"state", "started"},
                        {"client_id", client_id},
                        {"prompt", request.prompt},
                        {"model", request.model ? nlohmann::json(*request.model) : nlohmann::json(nullptr)}};
}

nlohmann::json job_ended_event(std::string_view job_id, std::string_view kind, bool cancelled, bool success) {
  const char* state = cancelled ? "canceled" : success ? "done" : "failed";
  return nlohmann::json{{"job_id", job_id}, {"kind", kind}, {"state", state}};
}

namespace {

// The job once the gate has been passed (`permit`) or its wait cancelled (none). A coroutine of its
// own, so that a job queued at the gate holds only the small frame that waits there.
async::Awaitable<Status> run_admitted_job(SessionContext context, protocol::ServerMessage::Job job,
                                          async::CancelFlag flag, async::CancelReceiver cancel,
                                          std::unique_ptr<RegistryEntry> entry,
                                          std::optional<work_gate::WorkPermit> permit);

}  // namespace

async::Awaitable<Status> execute_generation_job(SharedContext context, protocol::ServerMessage::Job job) {
  const bool cancellable = job.request->kind != JobKind::music;

  // Registration. A music job keeps its flag's setting side itself: nothing can raise it.
  async::CancelFlag flag;
  async::CancelReceiver cancel = flag.subscribe();
  std::unique_ptr<RegistryEntry> entry;
  if (cancellable) {
    CancelRegistry jobs = context->registries.jobs;
    auto inserting = jobs.insert(job.job_id, std::move(flag));
    const bool inserted = co_await std::move(inserting);
    if (!inserted) co_return Status{};  // a repeated id: the first job answers
    entry = std::make_unique<RegistryEntry>(std::move(jobs), job.job_id);
  }

  // The gate, unless the flag is raised first; a flag already raised wins over a free gate.
  std::optional<work_gate::WorkPermit> permit;
  if (!cancellable) {
    // Never cancelled, but one still waiting when its session ends does not start.
    auto taking = take_device(context->gate, job.job_id, context->ended->subscribe());
    permit = co_await std::move(taking);
  } else if (!async::is_cancelled(cancel)) {
    auto acquiring = context->gate.acquire_unless(work_gate::kSourceRelay, job.job_id, cancel, async::DroppedSender::cancels);
    permit = co_await std::move(acquiring);
    if (permit && async::is_cancelled(cancel)) permit.reset();
  }

  // The job's own copy of the context only now: one queued at the gate shares the session's.
  auto running = run_admitted_job(*context, std::move(job), std::move(flag), std::move(cancel), std::move(entry),
                                  std::move(permit));
  co_return co_await std::move(running);
}

namespace {

async::Awaitable<Status> run_admitted_job(SessionContext context, protocol::ServerMessage::Job job,
                                          async::CancelFlag flag, async::CancelReceiver cancel,
                                          std::unique_ptr<RegistryEntry> entry,
                                          std::optional<work_gate::WorkPermit> permit) {
  JobRequest request = std::move(*job.request);
  const std::string kind(protocol::to_string(request.kind));
  const bool cancellable = request.kind != JobKind::music;
  const JobIdentity identity{job.job_id, job.lease_id, job.owner_user_id};
  (void)flag;  // held to the end: a music job's flag has no other setting side
  const bool ended_at_gate = !permit;
  context.app.emit(event_sink::kNodeJob, job_started_event(job.job_id, kind, job.client_id, request));
  JobEnd end(context.app, job.job_id, std::string(kind));
  // Delivered or not, the job's files go with it: also when the job is dropped mid-delivery (an
  // upload to a host that never answers, cut off at the program's end). Their names stay the job's
  // until then, though the gate is handed on before.
  ostrel::JobFilesRemoval files(context.runtime.work_root, job.job_id, request);
  // A writer already gone loses only this message; the job goes on.
  (void)context.outbox.send(progress_message(identity, 0, request.steps > 1 ? request.steps : 1));

  auto [progress_tx, progress_rx] = async::make_unbounded_queue<ostrel::JobProgressUpdate>();
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto forwarding = forward_progress(identity, std::move(progress_rx), context.outbox);
  async::TaskHandle<void> forwarder = async::spawn_task(ex, std::move(forwarding));

  const auto started = std::chrono::steady_clock::now();
  Result<ostrel::GeneratedOutput> outcome = Error(generation_cancelled_text(kind));
  if (!permit) {
    progress_tx.reset();
  } else if (!cancellable) {
    auto generating = run_job(context.runtime, job.job_id, request, std::move(progress_tx), files.names());
    outcome = co_await std::move(generating);
  } else if (!async::is_cancelled(cancel)) {
    // Losing the race drops the generation where it stands, which kills its child's process group.
    auto generating = run_job(context.runtime, job.job_id, request, std::move(progress_tx), files.names());
    auto cancelled = wait_generation_cancellation(cancel);
    std::optional<Result<ostrel::GeneratedOutput>> generated =
        co_await async::value_unless(std::move(generating), std::move(cancelled));
    // A cancel that comes once the output exists is applied after the delivery, below.
    if (generated) outcome = std::move(*generated);
  } else {
    progress_tx.reset();
  }
  // Every progress message of the job is queued before its result.
  auto joining = forwarder.join();
  (void)co_await std::move(joining);

  AgentMessage::Result result;
  if (outcome) {
    auto building = build_success(identity, std::move(*outcome), job.upload_url, job.direct_image, request.seed,
                                  started, context.upload_limits);
    result = co_await std::move(building);
  } else {
    result = failed_result(identity, kind, outcome.error().message());
  }

  // A cancel that came during the delivery still turns the job into a cancelled one.
  entry.reset();
  const bool cancelled = (cancellable && cancel.get()) || ended_at_gate;
  AgentMessage message(std::move(result));
  suppress_canceled_generation_output(message, kind, cancelled);
  permit.reset();

  const bool success = std::get<AgentMessage::Result>(message.value).success;
  const bool sent = context.outbox.send(message);
  // Before the removal, which may outlast the session's grace: a delivered job never ends "canceled".
  if (sent) end.emit(job_ended_event(job.job_id, kind, cancelled, success));
  // Delivered (or never to be): the job's files would only fill the work directory.
  auto removing = files.remove();
  co_await std::move(removing);
  if (!sent) co_return Error(kQueueClosed);
  co_return Status{};
}

}  // namespace

}  // namespace node_lib::agent
