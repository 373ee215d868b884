/*
 * Turns a graph request into a job task of its own. The handler checks the request, claims the job
 * id with a cancel flag and hands all the task needs to the session's job set. The task waits for
 * the device, runs the graph while a second task forwards its events, and then queues one closing
 * message. The order at the end matters: the events are drained first, then the id is given up,
 * the closing message queued, the device released and the end event emitted.
 */
#include "agent/graph_request.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/job_end.hpp"
#include "agent/device_wait.hpp"
#include "core/event_sink.hpp"
#include "support/cancel_flag.hpp"
#include "support/queue.hpp"
#include "support/task.hpp"

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;
using protocol::ServerMessage;

// Owned copies, because the forwarder runs as a separate task and must not refer into the request
// that `run_graph` holds.
struct EventIdentity {
  std::string job_id;
  std::string owner_user_id;
  std::optional<std::string> assignment_token;
};

// Queues every event as a "graph_event", in order, until the job drops its sender; stops at once for
// good when the writer queue is gone.
async::Awaitable<void> forward_events(graph::GraphEventReceiver events, Outbox outbox, EventIdentity identity) {
  for (;;) {
    std::optional<nlohmann::json> event = co_await events.receive();
    if (!event) co_return;
    AgentMessage::GraphEvent message{identity.job_id, identity.owner_user_id, identity.assignment_token,
                                     std::move(*event)};
    if (!outbox.send(message)) co_return;
  }
}

// Held by value, so that the job depends on nothing in the request task that started it.
struct GraphTask {
  app::AppHandle app;
  Outbox outbox;
  work_gate::DeviceWorkGate gate;
  runtime::Runtime runtime;
  graph::GraphEnvironment environment;
  CancelRegistry registry;
  async::CancelReceiver cancel;
  ServerMessage::GraphRequest request;
};

// `task` lives in the coroutine frame, so the references taken from it below stay valid across
// every wait.
async::Awaitable<void> run_graph(GraphTask task) {
  const ServerMessage::GraphRequest& request = task.request;
  const std::string& id = request.job_id;
  // Removes the entry also when the task is dropped before its end.
  std::optional<RegistryEntry> entry;
  // The handler has already inserted the id; from here this entry takes care of removing it. It is
  // optional so that it can be released before the end of the function.
  entry.emplace(task.registry, id);

  auto taking = take_device(task.gate, id, task.cancel);
  std::optional<work_gate::WorkPermit> permit = co_await std::move(taking);

  // Emitted with or without a permit, so a job cancelled while it was queued also shows a start
  // and an end.
  task.app.emit(event_sink::kNodeJob, nlohmann::json{{"job_id", id},
                                                     {"kind", "graph"},
                                                     {"state", "started"},
                                                     {"client_id", request.client_id}});
  // Made right after the start event, so that an early return still leads to an end event.
  JobEnd end(task.app, id, "graph");
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto [events_tx, events_rx] = async::make_unbounded_queue<nlohmann::json>();
  EventIdentity identity{id, request.owner_user_id, request.assignment_token};
  auto forwarding = forward_events(std::move(events_rx), task.outbox, std::move(identity));
  async::TaskHandle<void> forwarder = async::spawn_task(ex, std::move(forwarding));

  // This error stands when no permit was given, so the closing message needs no separate path for
  // that case.
  Result<graph::GraphRunOutput> outcome = make_error(std::string(graph::kGraphJobCancelled));
  if (permit) {
    graph_custody::ExecutionPolicy policy{request.data_policy, request.request_sha256};
    auto executing = graph::execute(task.runtime, id, request.bundle_files, request.upload_url_base, std::move(policy),
                                    task.cancel, std::move(events_tx), task.environment);
    outcome = co_await std::move(executing);
  } else {
    // Without this the forwarder would wait for events forever and the join below would never
    // finish. In the other branch the sender was moved into the run.
    events_tx.reset();  // stopped while waiting for the device: nothing ran
  }
  auto joining = forwarder.join();
  (void)co_await std::move(joining);  // every event is queued before the closing message

  // Read before `outcome` is moved into the closing message.
  const bool succeeded = outcome.ok();
  const bool cancelled = task.cancel.get();
  AgentMessage closing = graph_closing_message(request, std::move(outcome));
  // The id is free before the relay can see the closing message, so a new request with the same id
  // that follows it is not refused as already running.
  entry.reset();
  const bool queued = task.outbox.send(closing);  // a closed writer queue drops it
  // The device is held until the closing message has been queued, and given back before the end
  // event.
  permit.reset();
  if (!queued) co_return;  // lost: the end says "canceled"
  // Success is tested first: a job that finished although its flag was raised is "done", not
  // "canceled".
  const char* state = succeeded ? "done" : cancelled ? "canceled" : "failed";
  end.emit(nlohmann::json{{"job_id", id}, {"kind", "graph"}, {"state", state}});
}

}  // namespace

AgentMessage graph_closing_message(const ServerMessage::GraphRequest& request, Result<graph::GraphRunOutput> outcome) {
  if (outcome) {
    return AgentMessage{AgentMessage::GraphResult{request.job_id, request.owner_user_id, request.assignment_token,
                                                  std::move(outcome->run_manifest), std::move(outcome->artifacts),
                                                  outcome->metrics}};
  }
  // Under a data policy a cancellation is hidden as well: the relay gets the fixed code instead of
  // the cancelled text.
  std::string error = request.data_policy ? std::string(kGraphExecutionFailed) : outcome.error().message();
  return AgentMessage{
      AgentMessage::GraphError{request.job_id, request.owner_user_id, request.assignment_token, std::move(error)}};
}

async::Awaitable<Status> handle_graph_request(SessionContext context, ServerMessage::GraphRequest message) {
  // Without a data policy the token may be missing. The test comes before the registration, so a
  // refusal has nothing to undo.
  if (message.data_policy && (!message.assignment_token || message.assignment_token->empty())) {
    co_return Error("private graph assignment token is required");
  }
  async::CancelFlag flag;
  // Subscribed before the flag itself is moved into the registry.
  async::CancelReceiver cancel = flag.subscribe();
  auto inserting = context.registries.graphs.insert(message.job_id, std::move(flag));
  const bool inserted = co_await std::move(inserting);
  if (!inserted) co_return Error("graph job " + message.job_id + " is already running");

  GraphTask task{context.app,    context.outbox,          context.gate,     context.runtime,
                 context.graphs, context.registries.graphs, std::move(cancel), std::move(message)};
  auto running = run_graph(std::move(task));
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  context.start_job(ex, std::move(running));
  co_return Status{};
}

}  // namespace node_lib::agent
