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

}  // namespace

async::Awaitable<Status> run_device_request(SessionContext context, DeviceRequest request, DeviceWork work) {
  async::CancelFlag flag;
  async::CancelReceiver cancel = flag.subscribe();
  auto inserting = request.registry.insert(request.id, std::move(flag));
  const bool inserted = co_await std::move(inserting);
  if (!inserted) co_return make_error(std::move(request.duplicate_error));
  // From here on every way out, an abort included, unregisters the id.
  auto entry = std::make_unique<RegistryEntry>(request.registry, request.id);

  auto acquiring = context.gate.acquire(work_gate::kSourceRelay, request.id);
  work_gate::WorkPermit permit = co_await std::move(acquiring);

  auto closing = resident_video::close();
  co_await std::move(closing);

  context.app.emit(event_sink::kNodeJob, nlohmann::json{{"job_id", request.id},
                                                        {"kind", request.kind},
                                                        {"state", "started"},
                                                        {"client_id", request.client_id},
                                                        {"prompt", request.prompt},
                                                        {"model", request.model}});
  JobEnd end(context.app, request.id, request.kind);

  auto working = work(std::move(cancel));
  const AgentMessage reply = co_await std::move(working);

  auto removing = request.registry.remove(request.id);
  co_await std::move(removing);
  // Already gone from the map; dropped now so it can never touch a later request of the same id.
  entry.reset();

  const std::string state = end_state(reply, request.cancelled_text);
  if (!context.outbox.send(reply)) co_return make_error(kWriterQueueClosed);
  end.emit(nlohmann::json{{"job_id", request.id}, {"kind", request.kind}, {"state", state}});
  permit.release();
  co_return Status{};
}

}  // namespace node_lib::agent
