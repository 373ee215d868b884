/*
 * Decodes one text frame of the relay at the call and picks the arm that answers it, which the
 * caller then awaits. Requests that may wait for the device leave first with the shared session;
 * the remaining branches work from a copy of its context. Cancels go through the registry of their
 * family, and a verdict on the announcement becomes a page event and a status. Inventory requests
 * join a round instead of building on their own: one builder task in the session's task set
 * collects and queues the update, and its outcome goes back to those who joined.
 */
#include "agent/dispatch.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/asr_request.hpp"
#include "agent/chat_request.hpp"
#include "agent/device_request.hpp"
#include "agent/generation_job.hpp"
#include "agent/graph_request.hpp"
#include "agent/live_asr.hpp"
#include "agent/message_type.hpp"
#include "agent/model_plan_request.hpp"
#include "agent/tool_request.hpp"
#include "protocol/server_message.hpp"

namespace node_lib::agent {

namespace {

using protocol::ServerMessage;

// Gives a step that returns nothing the status type the arms share. An exception thrown by the
// step passes through unchanged.
async::Awaitable<Status> succeeding(async::Awaitable<void> steps) {
  co_await std::move(steps);
  co_return Status{};
}

// Emits the event for either verdict; "running" stays true on a rejection, since only the
// connection was refused. The relay's own reason goes to the page alone: with error "expired" the
// page reads "expired", while the returned error is the fixed rejection text ending in the host.
Status auth_result(const SessionContext& context, const ServerMessage::AuthResult& verdict) {
  const std::string status = verdict.success ? "online" : verdict.error.value_or("auth failed");
  context.app.emit(event_sink::kNodeStatus, nlohmann::json{{"connected", verdict.success},
                                                           {"running", true},
                                                           {"agent_id", verdict.agent_id},
                                                           {"user_id", verdict.user_id},
                                                           {"message", status}});
  if (verdict.success) return Status{};
  return Error(std::string(kRelayRejectedPrefix) + kRelayServiceHost);
}

// One full build, its update queued.
async::Awaitable<Status> build_and_send(SharedContext session) {
  // Nobody could get the answer: not built.
  if (session->outbox.is_closed()) co_return Error(kWriterQueueClosed);
  auto collecting = session->collect_inventory(session->runtime, session->models);
  NodeInventory inventory = co_await std::move(collecting);
  Outbox outbox = session->outbox;
  // The writer may have closed while the inventory was collected, so the check above does not
  // replace this one.
  if (!outbox.send(inventory_update(std::move(inventory)))) co_return Error(kWriterQueueClosed);
  co_return Status{};
}

// Runs the waiting build, again and again while requests came meanwhile.
async::Awaitable<void> build_rounds(SharedContext session) {
  const std::shared_ptr<InventoryRounds> rounds = session->inventory_rounds;
  // Tells the rounds that their builder is gone on every way out, also when the task is dropped in
  // the middle of a build. Declared after the pointer it refers into, so it is destroyed before
  // it.
  struct Gone {
    InventoryRounds& rounds;
    ~Gone() { rounds.builder_gone(); }
  } gone{*rounds};
  while (std::optional<InventoryRounds::Outcome> round = rounds->take_next()) {
    auto building = build_and_send(session);
    Status sent = co_await std::move(building);
    // A failed round does not end the loop: its error goes to those who joined it, and the next
    // waiting round is still built.
    round->send(std::move(sent));
  }
}

// Stays until the update that answers it is queued, or fails with the queue's error.
async::Awaitable<Status> inventory_request(SharedContext session) {
  InventoryRounds::Joined joined = session->inventory_rounds->join();
  // The build belongs to the task set, not to the request that started it, so others waiting on
  // the same round do not depend on that request.
  if (joined.start_builder) session->tasks->spawn(build_rounds(session));
  auto answering = answer_of(std::move(joined.answer));
  co_return co_await std::move(answering);
}

}  // namespace

async::Awaitable<Status> ready(Status status) { co_return status; }

async::Awaitable<Status> cancel_steps(SharedContext session, CancelRegistry registry, std::string id,
                                      std::string message) {
  // The outcome is dropped: an id that has ended or was never registered is not an error to log.
  auto cancelling = registry.cancel(std::move(id));
  (void)co_await std::move(cancelling);
  session->log("info", message);
  co_return Status{};
}

Error not_supported(std::string_view type) {
  return Error("relay request \"" + std::string(type) + "\" is not supported by this node");
}

async::Awaitable<void> cancel_asr_request(SessionContext context, std::string asr_id) {
  std::string message = "ASR cancel requested for " + asr_id;
  // Registry and text are taken before the context and the id are moved away below.
  CancelRegistry registry = context.registries.asr;
  auto steps = cancel_steps(share(std::move(context)), std::move(registry), std::move(asr_id), std::move(message));
  (void)co_await std::move(steps);
}

// Not a coroutine: a queued request keeps only its own arm's frame, not one with room for every arm.
async::Awaitable<Status> handle_server_message(SharedContext session, std::string text) {
  Result<ServerMessage> decoded = protocol::decode_server_message(text);
  if (!decoded) return ready(std::move(decoded).error());
  // The decoded message dies when this function returns, before the arm is awaited, so each arm
  // must receive what it needs by value, never a pointer or reference into it.
  ServerMessage message = std::move(*decoded);
  // The requests that may wait for the device share the session's context while they wait.
  if (auto* m = message.get_if<ServerMessage::Job>()) {
    return execute_generation_job(std::move(session), std::move(*m));
  }
  if (auto* m = message.get_if<ServerMessage::ChatRequest>()) {
    return handle_chat_server_message(std::move(session), std::move(*m));
  }
  if (auto* m = message.get_if<ServerMessage::EmbedRequest>()) {
    return handle_embed_request(std::move(session), std::move(*m));
  }
  if (auto* m = message.get_if<ServerMessage::AsrRequest>()) {
    return execute_asr_request(std::move(session), std::move(*m));
  }
  if (auto* m = message.get_if<ServerMessage::ToolRequest>()) {
    return handle_tool_request(std::move(session), std::move(*m));
  }
  SessionContext context = *session;
  // Refers into the copy: read a registry before that copy is moved into an arm.
  CancelRegistries& r = context.registries;

  // The event is emitted here, at the call; the arm only carries the finished status.
  if (const auto* m = message.get_if<ServerMessage::AuthResult>()) return ready(auth_result(context, *m));
  if (const auto* m = message.get_if<ServerMessage::Cancel>()) {
    return cancel_steps(session, r.jobs, m->job_id, "cancel requested for " + m->job_id);
  }
  if (auto* m = message.get_if<ServerMessage::ModelPlanRequest>()) {
    return handle_model_plan_request(std::move(context), std::move(*m));
  }
  if (const auto* m = message.get_if<ServerMessage::ChatCancel>()) {
    return cancel_steps(session, r.chats, m->chat_id, "Chat cancel requested for " + m->chat_id);
  }
  if (const auto* m = message.get_if<ServerMessage::AsrCancel>()) {
    return succeeding(cancel_asr_request(std::move(context), m->asr_id));
  }
  if (const auto* m = message.get_if<ServerMessage::ToolCancel>()) {
    return cancel_steps(session, r.tools, m->tool_id, "tool cancel requested for " + m->tool_id);
  }
  if (const auto* m = message.get_if<ServerMessage::GraphCancel>()) {
    return cancel_steps(session, r.graphs, m->job_id, "graph cancel requested for " + m->job_id);
  }
  if (const auto* m = message.get_if<ServerMessage::ModelPlanCancel>()) {
    return cancel_steps(session, r.model_plans, m->plan_id, "model plan cancel requested for " + m->plan_id);
  }
  // Only logged, at the call: no registry is consulted and no flag raised here.
  if (const auto* m = message.get_if<ServerMessage::EmbedCancel>()) {
    context.log("info", "embed cancel requested for " + m->embed_id);
    return ready(Status{});
  }
  if (message.is<ServerMessage::InventoryRequest>()) return inventory_request(std::move(session));
  if (auto* m = message.get_if<ServerMessage::GraphRequest>()) {
    return handle_graph_request(std::move(context), std::move(*m));
  }
  // The router awaits the live controls before it reads the next frame, which keeps them in order
  // with the audio.
  if (auto* m = message.get_if<ServerMessage::AsrStreamStart>()) {
    return succeeding(start_live_asr(std::move(context), std::move(*m)));
  }
  if (auto* m = message.get_if<ServerMessage::AsrStreamStop>()) {
    return succeeding(stop_live_asr(std::move(context), std::move(m->session_id), false));
  }
  // Differs from the stop above only in the last argument, true for a cancel.
  if (auto* m = message.get_if<ServerMessage::AsrStreamCancel>()) {
    return succeeding(stop_live_asr(std::move(context), std::move(m->session_id), true));
  }
  // Must come before the refusal below, or a type that names no relay message would be logged as
  // an error.
  if (message.is<ServerMessage::Other>()) return ready(Status{});

  // Request kinds whose execution this node does not have: refused, never silently accepted.
  const std::optional<std::string> type = message_type(text);
  // The type is read from the frame again, so the text must not be moved into the decoder above;
  // "?" stands in when none can be read.
  return ready(not_supported(type.value_or("?")));
}

}  // namespace node_lib::agent
