#include "agent/device_request.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/job_end.hpp"
#include "core/work_gate.hpp"
#include "runtime/resident_video.hpp"

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;

// The error text of a family's error reply; none for any other message.
const std::string* error_text(const AgentMessage& reply) {
  if (const auto* m = std::get_if<AgentMessage::AsrError>(&reply.value)) return &m->error;
  if (const auto* m = std::get_if<AgentMessage::OcrError>(&reply.value)) return &m->error;
  if (const auto* m = std::get_if<AgentMessage::TalkError>(&reply.value)) return &m->error;
  return nullptr;
}

std::string end_state(const AgentMessage& reply, const std::string& cancelled_text) {
  const std::string* error = error_text(reply);
  if (error == nullptr) return "done";
  return *error == cancelled_text ? "cancelled" : "failed";
}

// The request once it holds the device. A coroutine of its own, so that one queued at the gate holds
// only the small frame that waits there, not room for its reply.
async::Awaitable<Status> run_admitted_request(SharedContext session, DeviceRequest request, DeviceWork work,
                                              async::CancelReceiver cancel, std::unique_ptr<RegistryEntry> entry,
                                              work_gate::WorkPermit permit) {
  auto closing = resident_video::close();
  co_await std::move(closing);

  session->app.emit(event_sink::kNodeJob, nlohmann::json{{"job_id", request.id},
                                                        {"kind", request.kind},
                                                        {"state", "started"},
                                                        {"client_id", request.client_id},
                                                        {"prompt", request.prompt},
                                                        {"model", request.model}});
  JobEnd end(session->app, request.id, request.kind);

  auto working = work(std::move(cancel));
  const AgentMessage reply = co_await std::move(working);

  auto removing = request.registry.remove(request.id);
  co_await std::move(removing);
  // Already gone from the map; dropped now so it can never touch a later request of the same id.
  entry.reset();

  const std::string state = end_state(reply, request.cancelled_text);
  Outbox outbox = session->outbox;
  if (!outbox.send(reply)) co_return make_error(kWriterQueueClosed);
  end.emit(nlohmann::json{{"job_id", request.id}, {"kind", request.kind}, {"state", state}});
  permit.release();
  co_return Status{};
}

}  // namespace

async::Awaitable<Status> run_device_request(SharedContext session, DeviceRequest request, DeviceWork work) {
  async::CancelFlag flag;
  async::CancelReceiver cancel = flag.subscribe();
  auto inserting = request.registry.insert(request.id, std::move(flag));
  const bool inserted = co_await std::move(inserting);
  if (!inserted) co_return make_error(std::move(request.duplicate_error));
  // From here on every way out, an abort included, unregisters the id.
  auto entry = std::make_unique<RegistryEntry>(request.registry, request.id);

  auto acquiring = session->gate.acquire(work_gate::kSourceRelay, request.id);
  work_gate::WorkPermit permit = co_await std::move(acquiring);

  auto running = run_admitted_request(std::move(session), std::move(request), std::move(work), std::move(cancel),
                                      std::move(entry), std::move(permit));
  co_return co_await std::move(running);
}

}  // namespace node_lib::agent
