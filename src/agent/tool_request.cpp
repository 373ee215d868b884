/*
 * Carries one tool request from admission to its reply. handle_tool_request hands
 * run_admitted_tool to once_admitted, and the run then holds the work permit. It tells the page
 * the job has started, queues a progress note, registers a cancel flag and awaits the tool. The
 * outcome becomes a result, an error or, when cancelled, no message at all; a reply must be queued
 * before the page hears "done" or "failed", and the permit is released last.
 */
#include "agent/tool_request.hpp"

#include "agent/device_wait.hpp"
#include "agent/job_end.hpp"
#include "core/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;

nlohmann::json job_event(const std::string& tool_id, std::string_view state) {
  return nlohmann::json{{"job_id", tool_id}, {"kind", "tool"}, {"state", state}};
}

}  // namespace

async::Awaitable<Result<plugins::ToolRunOutcome>> run_tool(SessionContext context, protocol::ToolRequest request,
                                                           std::string tool_id, std::string upload_url_base,
                                                           async::CancelReceiver cancel) {
  plugins::ToolRunSettings settings;
  settings.runtime = context.runtime;
  // A search set in the tool environment replaces the standard one entirely; the two are not
  // merged.
  settings.search = context.tools.search ? *context.tools.search : plugins::PluginSearch::standard();
  settings.roots = context.tools.roots;
  auto running = plugins::run_tool(std::move(settings), std::move(tool_id), std::move(request),
                                   std::move(upload_url_base), std::move(cancel));
  co_return co_await std::move(running);
}

namespace {

// The run once it holds the device, with its own copy of the session's context.
async::Awaitable<Status> run_admitted_tool(SessionContext context, protocol::ServerMessage::ToolRequest message,
                                           work_gate::WorkPermit permit) {
  // A reference into message, valid because message lives in this coroutine's frame. Other members
  // are moved out below, but tool_id must stay in place.
  const std::string& id = message.tool_id;

  // Copied before message.request is moved into the run. Plugin "resize" with command "fit" gives
  // the prompt "resize fit".
  const std::string plugin = message.request.plugin;
  const std::string prompt = plugin + " " + message.request.command;
  nlohmann::json started = job_event(id, "started");
  started["client_id"] = message.client_id;
  started["prompt"] = prompt;
  started["model"] = plugin;
  context.app.emit(event_sink::kNodeJob, started);
  // Built before the run because JobEnd needs it from the start; the cancelled branch emits the
  // same payload.
  nlohmann::json canceled = job_event(id, "canceled");
  canceled["prompt"] = prompt;
  canceled["model"] = plugin;
  // A run stopped where it stands ends as a cancelled one does.
  JobEnd end(context.app, canceled);
  // A writer that is gone already only loses this early note; the run goes on.
  (void)context.outbox.send(AgentMessage{AgentMessage::ToolProgress{id, 0, 1, std::string("running plugin")}});

  async::CancelFlag flag;
  // Subscribed before the flag is moved into the registry, since afterwards this local flag can no
  // longer be used.
  async::CancelReceiver cancel = flag.subscribe();
  auto registering = context.registries.tools.replace(id, std::move(flag));
  co_await std::move(registering);
  // Optional so that the entry can be dropped as soon as the tool returns, before the reply is
  // queued, instead of at the end of the scope.
  std::optional<RegistryEntry> entry;
  entry.emplace(context.registries.tools, id);  // also removes it when this task is aborted

  auto running = run_tool(context, std::move(message.request), id, std::move(message.upload_url_base),
                          std::move(cancel));
  Result<plugins::ToolRunOutcome> outcome = co_await std::move(running);
  entry.reset();

  // Set in both branches that reach the send below; the cancelled branch returns first, so the
  // dereference there always finds a message.
  std::optional<AgentMessage> reply;
  std::string end_state;
  if (!outcome) {
    reply.emplace(AgentMessage{AgentMessage::ToolError{id, message.owner_user_id, outcome.error().message()}});
    end_state = "failed";
  } else if (auto* output = std::get_if<plugins::ToolRunOutput>(&*outcome)) {
    reply.emplace(AgentMessage{AgentMessage::ToolResult{id, message.owner_user_id, std::move(output->artifacts),
                                                        std::move(output->run_manifest), std::move(output->summary)}});
    end_state = "done";
  } else {
    end.emit(canceled);
    permit.release();
    co_return Status{};
  }
  if (!context.outbox.send(*reply)) {
    permit.release();
    co_return Error("relay writer queue is closed");
  }
  // Emitted before the permit is released, so this job's end is reported before the device is
  // given up.
  end.emit(job_event(id, end_state));
  permit.release();
  co_return Status{};
}

}  // namespace

async::Awaitable<Status> handle_tool_request(SharedContext session, protocol::ServerMessage::ToolRequest message) {
  // Copied in a statement of its own because message is moved in the call below, where the order
  // of evaluating arguments is not fixed.
  std::string holder = message.tool_id;
  return once_admitted<protocol::ServerMessage::ToolRequest>(std::move(session), std::move(holder), std::move(message),
                                                             run_admitted_tool);
}

}  // namespace node_lib::agent
