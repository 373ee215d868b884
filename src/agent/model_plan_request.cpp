#include "agent/model_plan_request.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/job_end.hpp"
#include "agent/device_wait.hpp"
#include "core/work_gate.hpp"
#include "protocol/agent_message.hpp"
#include "runtime/model_inventory.hpp"
#include "runtime/model_plan.hpp"
#include "support/cancel_flag.hpp"
#include "support/queue.hpp"
#include "support/race.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;
using protocol::ServerMessage;

// Queues every progress record as a "model_plan_event", in order, until the plan closes the channel
// or the writer queue is gone (what is left is then dropped).
async::Awaitable<void> forward_progress(async::QueueReceiver<model_plan::ModelPlanProgress> progress, Outbox outbox,
                                        std::string plan_id, std::uint32_t attempt) {
  for (;;) {
    std::optional<model_plan::ModelPlanProgress> record = co_await progress.receive();
    if (!record) co_return;
    AgentMessage::ModelPlanEvent event{plan_id, attempt, std::move(record->model), std::move(record->status),
                                       std::move(record->detail)};
    if (!outbox.send(event)) co_return;
  }
}

// The closing "status --json" listing, bounded like a preflight. A cancel that comes while it runs
// stops it (no ids then); after an earlier cancel the plan's steps have already stopped, and the
// bounded listing still tells the relay what is installed.
async::Awaitable<std::vector<std::string>> list_installed(runtime::Runtime runtime, async::CancelReceiver cancel,
                                                         async::Duration limit) {
  runtime.run_deadline = async::Clock::now() + limit;  // also kills a listing left behind
  auto listing = ostrel::installed_models(std::move(runtime));
  if (cancel.get()) {
    std::vector<std::string> installed = co_await std::move(listing);
    co_return installed;
  }
  auto cancelled = async::until_cancelled(std::move(cancel), async::DroppedSender::ignored);
  std::optional<std::vector<std::string>> listed = co_await async::value_unless(std::move(listing), std::move(cancelled));
  co_return listed ? std::move(*listed) : std::vector<std::string>{};
}

struct PlanTask {
  app::AppHandle app;
  Outbox outbox;
  work_gate::DeviceWorkGate gate;
  runtime::Runtime runtime;
  CancelRegistry registry;
  async::CancelReceiver cancel;
  async::CancelReceiver session_ended;
  ServerMessage::ModelPlanRequest request;
  model_plan::PlanLimits limits;
};

async::Awaitable<void> run_plan(PlanTask task) {
  const std::string& id = task.request.plan_id;
  // Removes the entry also when the task is dropped before its end.
  std::optional<RegistryEntry> entry;
  entry.emplace(task.registry, id);

  auto taking = take_device(task.gate, work_gate::kModelPlanHolder + id, task.cancel);
  std::optional<work_gate::WorkPermit> permit = co_await std::move(taking);

  task.app.emit(event_sink::kNodeJob, nlohmann::json{{"job_id", id},
                                                     {"kind", "model-plan"},
                                                     {"state", "started"},
                                                     {"model_count", task.request.model_ids.size()}});
  JobEnd end(task.app, id, "model-plan");
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto [progress_tx, progress_rx] = async::make_unbounded_queue<model_plan::ModelPlanProgress>();
  auto forwarding = forward_progress(std::move(progress_rx), task.outbox, id, task.request.attempt);
  async::TaskHandle<void> forwarder = async::spawn_task(ex, std::move(forwarding));

  // Without the device the flag is already raised: every model is reported cancelled, nothing runs.
  auto executing = model_plan::execute(task.runtime, task.request.model_ids, task.request.accept_model_licenses,
                                       task.cancel, std::move(progress_tx), task.limits);
  std::vector<protocol::ModelPlanApplyResult> results = co_await std::move(executing);
  auto joining = forwarder.join();
  (void)co_await std::move(joining);  // every event is queued before the result

  // Once the session has ended nobody receives the listing: no runtime child is started for it.
  std::vector<std::string> installed;
  if (!task.session_ended.get()) {
    auto listing = list_installed(task.runtime, task.cancel, task.limits.listing);
    installed = co_await std::move(listing);
  }
  const bool cancelled = task.cancel.get();
  entry.reset();
  const bool failed = std::any_of(results.begin(), results.end(), [](const protocol::ModelPlanApplyResult& r) {
    return r.state == model_plan::kStatusFailed;
  });
  AgentMessage::ModelPlanResult result{id, task.request.attempt, std::move(results), std::move(installed)};
  const bool queued = task.outbox.send(result);  // a closed writer queue drops it
  permit.reset();
  if (!queued) co_return;  // lost: the end says "canceled"
  const char* state = cancelled ? "canceled" : failed ? "failed" : "done";
  end.emit(nlohmann::json{{"job_id", id}, {"kind", "model-plan"}, {"state", state}});
}

}  // namespace

async::Awaitable<Status> handle_model_plan_request(SessionContext context, ServerMessage::ModelPlanRequest message) {
  async::CancelFlag flag;
  async::CancelReceiver cancel = flag.subscribe();
  auto inserting = context.registries.model_plans.insert(message.plan_id, std::move(flag));
  const bool inserted = co_await std::move(inserting);
  if (!inserted) co_return Error("model plan " + message.plan_id + " is already running");

  PlanTask task{context.app,       context.outbox,             context.gate,       context.runtime,
                context.registries.model_plans, std::move(cancel), context.ended->subscribe(), std::move(message),
                context.plan_limits};
  auto planning = run_plan(std::move(task));
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  context.start_job(ex, std::move(planning));
  co_return Status{};
}

}  // namespace node_lib::agent
