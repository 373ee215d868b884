#include "agent/dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/asr_request.hpp"
#include "agent/chat_request.hpp"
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

// Raises the flag of `id` when it is registered, then logs `message` whether or not it was.
async::Awaitable<Status> cancel_steps(SessionContext context, CancelRegistry registry, std::string id,
                                      std::string message) {
  auto cancelling = registry.cancel(std::move(id));
  (void)co_await std::move(cancelling);
  context.log("info", message);
  co_return Status{};
}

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

async::Awaitable<Status> inventory_request(SessionContext context) {
  auto collecting = context.collect_inventory(context.runtime, context.models);
  NodeInventory inventory = co_await std::move(collecting);
  if (!context.outbox.send(inventory_update(std::move(inventory)))) {
    co_return Error("relay writer queue is closed");
  }
  co_return Status{};
}

}  // namespace

Error not_supported(std::string_view type) {
  return Error("relay request \"" + std::string(type) + "\" is not supported by this node");
}

async::Awaitable<void> cancel_asr_request(SessionContext context, std::string asr_id) {
  std::string message = "ASR cancel requested for " + asr_id;
  CancelRegistry registry = context.registries.asr;
  auto steps = cancel_steps(std::move(context), std::move(registry), std::move(asr_id), std::move(message));
  (void)co_await std::move(steps);
}

async::Awaitable<Status> handle_server_message(SessionContext context, std::string text) {
  Result<ServerMessage> decoded = protocol::decode_server_message(text);
  if (!decoded) co_return std::move(decoded).error();
  ServerMessage message = std::move(*decoded);
  CancelRegistries& r = context.registries;

  if (const auto* m = message.get_if<ServerMessage::AuthResult>()) co_return auth_result(context, *m);
  if (const auto* m = message.get_if<ServerMessage::Cancel>()) {
    auto steps = cancel_steps(context, r.jobs, m->job_id, "cancel requested for " + m->job_id);
    co_return co_await std::move(steps);
  }
  if (auto* m = message.get_if<ServerMessage::ChatRequest>()) {
    auto chatting = handle_chat_server_message(context, std::move(*m));
    co_return co_await std::move(chatting);
  }
  if (auto* m = message.get_if<ServerMessage::EmbedRequest>()) {
    auto embedding = handle_embed_request(context, std::move(*m));
    co_return co_await std::move(embedding);
  }
  if (auto* m = message.get_if<ServerMessage::ModelPlanRequest>()) {
    auto registering = handle_model_plan_request(context, std::move(*m));
    co_return co_await std::move(registering);
  }
  if (const auto* m = message.get_if<ServerMessage::ChatCancel>()) {
    auto steps = cancel_steps(context, r.chats, m->chat_id, "Chat cancel requested for " + m->chat_id);
    co_return co_await std::move(steps);
  }
  if (const auto* m = message.get_if<ServerMessage::AsrCancel>()) {
    auto steps = cancel_asr_request(context, m->asr_id);
    co_await std::move(steps);
    co_return Status{};
  }
  if (auto* m = message.get_if<ServerMessage::AsrRequest>()) {
    auto executing = execute_asr_request(context, std::move(*m));
    co_return co_await std::move(executing);
  }
  if (const auto* m = message.get_if<ServerMessage::ToolCancel>()) {
    auto steps = cancel_steps(context, r.tools, m->tool_id, "tool cancel requested for " + m->tool_id);
    co_return co_await std::move(steps);
  }
  if (const auto* m = message.get_if<ServerMessage::GraphCancel>()) {
    auto steps = cancel_steps(context, r.graphs, m->job_id, "graph cancel requested for " + m->job_id);
    co_return co_await std::move(steps);
  }
  if (const auto* m = message.get_if<ServerMessage::ModelPlanCancel>()) {
    auto steps =
        cancel_steps(context, r.model_plans, m->plan_id, "model plan cancel requested for " + m->plan_id);
    co_return co_await std::move(steps);
  }
  if (const auto* m = message.get_if<ServerMessage::EmbedCancel>()) {
    context.log("info", "embed cancel requested for " + m->embed_id);
    co_return Status{};
  }
  if (message.is<ServerMessage::InventoryRequest>()) {
    auto sending = inventory_request(context);
    co_return co_await std::move(sending);
  }
  if (auto* m = message.get_if<ServerMessage::ToolRequest>()) {
    auto handling = handle_tool_request(context, std::move(*m));
    co_return co_await std::move(handling);
  }
  if (auto* m = message.get_if<ServerMessage::GraphRequest>()) {
    auto registering = handle_graph_request(context, std::move(*m));
    co_return co_await std::move(registering);
  }
  if (auto* m = message.get_if<ServerMessage::Job>()) {
    auto running = execute_generation_job(context, std::move(*m));
    co_return co_await std::move(running);
  }
  if (auto* m = message.get_if<ServerMessage::AsrStreamStart>()) {
    auto starting = start_live_asr(context, std::move(*m));
    co_await std::move(starting);
    co_return Status{};
  }
  if (auto* m = message.get_if<ServerMessage::AsrStreamStop>()) {
    auto stopping = stop_live_asr(context, std::move(m->session_id), false);
    co_await std::move(stopping);
    co_return Status{};
  }
  if (auto* m = message.get_if<ServerMessage::AsrStreamCancel>()) {
    auto cancelling = stop_live_asr(context, std::move(m->session_id), true);
    co_await std::move(cancelling);
    co_return Status{};
  }
  if (message.is<ServerMessage::Other>()) co_return Status{};

  // Request kinds whose execution this node does not have: refused, never silently accepted.
  const std::optional<std::string> type = message_type(text);
  co_return not_supported(type.value_or("?"));
}

}  // namespace node_lib::agent
