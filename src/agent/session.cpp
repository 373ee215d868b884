#include "agent/session.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/outbox.hpp"
#include "agent/request_tasks.hpp"
#include "agent/session_state.hpp"
#include "agent/tasks.hpp"
#include "platform/net/websocket.hpp"
#include "support/cancel_flag.hpp"
#include "support/queue.hpp"
#include "support/race.hpp"
#include "support/task.hpp"

namespace node_lib::agent {

namespace {

using LoopSender = async::UnboundedSender<LoopEvent>;
using Next = LoopDecision::Next;

inline constexpr char kQueueClosed[] = "relay writer queue is closed";

void log_line(const app::AppHandle& app, const LogLine& line) {
  app.emit(event_sink::kNodeLog, nlohmann::json{{"level", line.level}, {"message", line.message}});
}

// Every write of the stop signal, and the loss of its sending side.
async::Awaitable<void> pump_stop(async::WatchReceiver<bool> stop, LoopSender loop) {
  for (;;) {
    const bool written = co_await stop.changed();
    LoopEvent::StopChanged change{stop.get(), !written};
    if (!loop.send(LoopEvent{change}) || !written) co_return;
  }
}

// The frames of the reading half, one at a time: the next is read only once the loop has handled
// this one, so frames that the loop handles itself keep their order with the rest.
async::Awaitable<void> pump_frames(platform::WebSocketReader reader, async::WatchReceiver<std::uint64_t> handled,
                                   LoopSender loop) {
  std::uint64_t read = 0;
  for (;;) {
    auto reading = reader.read();
    Result<std::optional<platform::WebSocketMessage>> frame = co_await std::move(reading);
    const bool last = !frame || !*frame;
    if (!loop.send(LoopEvent{LoopEvent::Frame{std::move(frame)}}) || last) co_return;
    ++read;
    auto all_handled = [read](std::uint64_t n) { return n >= read; };
    auto waiting = handled.wait_for(all_handled);
    const std::optional<std::uint64_t> seen = co_await std::move(waiting);
    if (!seen) co_return;
  }
}

// The end of the writer task, however it ended.
async::Awaitable<void> pump_writer_end(async::TaskHandle<Status> writer, LoopSender loop) {
  auto joining = writer.join();
  Result<Status> joined = co_await std::move(joining);
  (void)loop.send(LoopEvent{LoopEvent::WriterEnded{std::move(joined)}});
}

// The token maintenance's events; ends (and so leaves the loop alone) when its channel closes.
async::Awaitable<void> pump_token_events(async::QueueReceiver<ConnectedAuthEvent> events, LoopSender loop) {
  for (;;) {
    std::optional<ConnectedAuthEvent> event = co_await events.receive();
    if (!event) co_return;
    if (!loop.send(LoopEvent{LoopEvent::Token{std::move(*event)}})) co_return;
  }
}

async::Awaitable<void> join_quietly(async::TaskHandle<void> task) {
  auto joining = task.join();
  (void)co_await std::move(joining);
}

async::Awaitable<void> raise_after(async::Duration delay, std::shared_ptr<async::CancelFlag> flag) {
  auto waiting = async::sleep_for(delay);
  co_await std::move(waiting);
  flag->cancel();
}

}  // namespace

async::Awaitable<Status> connect_and_serve(app::AppHandle app, app::NodeConfig config, std::string node_id,
                                           work_gate::DeviceWorkGate gate, async::WatchReceiver<bool> stop,
                                           AgentOptions options) {
  const AgentTimings timings = options.timings;

  // Opening: any failure ends the session at once and nothing reaches the relay. A stop ends the wait
  // for the sign-in; a refresh under way runs on by itself (load_fresh), so its rotated sign-in is kept.
  auto signing_in = load_sign_in(config.token_path, options.account);
  auto stopped_early = async::until_cancelled(stop, async::DroppedSender::cancels);
  std::optional<Result<deviceauth::TokenSet>> signing_outcome =
      co_await async::value_unless(std::move(signing_in), std::move(stopped_early));
  if (!signing_outcome) co_return Status{};  // stopped while signing in
  Result<deviceauth::TokenSet> signed_in = std::move(*signing_outcome);
  if (!signed_in) co_return std::move(signed_in).error();
  const std::string access_token = signed_in->access_token;

  if (async::is_cancelled(stop)) co_return Status{};  // stopped while signing in

  platform::WebSocketOptions ws;
  ws.bearer_token = access_token;
  ws.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings.handshake_timeout);
  ws.roots = options.roots;
  ws.ping_after = timings.relay_ping_after;
  ws.silence_limit = timings.relay_silence_limit;
  auto connecting = platform::connect_websocket(config.relay_url, std::move(ws));
  auto stopping = async::until_cancelled(stop, async::DroppedSender::cancels);
  std::optional<platform::WebSocketConnectResult> connected =
      co_await async::value_unless(std::move(connecting), std::move(stopping));
  if (!connected) co_return Status{};  // stopped while connecting
  if (!connected->ok()) {
    if (connected->rejected_status == 401u) co_return Error(kUpgradeRejected);
    co_return std::move(connected->error);
  }
  auto writer = std::make_shared<platform::WebSocketWriter>(std::move(connected->connection->writer));
  platform::WebSocketReader reader = std::move(connected->connection->reader);
  connected.reset();
  const async::Executor ex = co_await boost::asio::this_coro::executor;

  TokenMaintenanceOptions token_options{timings.token_check_period, options.account};
  TokenMaintenance maintenance =
      spawn_connected_auth_maintenance(ex, config.token_path, access_token, std::move(token_options));
  auto [outbox, queue] = make_outbox();
  app.emit(event_sink::kNodeStatus,
           nlohmann::json{{"connected", false}, {"running", true}, {"message", "authenticating with Relay"}});

  NodeInventory inventory = fallback_inventory(config.models, options.inventory_sources);
  // Subscribed before the state is read for "auth": a change between the two reaches the watcher.
  async::WatchReceiver<work_gate::WorkGateState> gate_changes = gate.subscribe();
  protocol::AgentMessage::Auth auth;
  auth.device_id = node_id;
  auth.device_name = config.device_name;
  auth.version = kNodeVersion;
  auth.capabilities = std::move(inventory.capabilities);
  auth.system = std::move(inventory.system);
  auth.runtime = std::move(inventory.runtime);
  auth.capacity = std::move(inventory.capacity);
  auth.availability = availability_for(gate.current());
  if (!outbox.send(auth)) co_return Error(kQueueClosed);
  const work_gate::WorkGateState at_connect = gate.current();
  if (at_connect.busy && !outbox.send(availability_update(availability_for(at_connect)))) {
    co_return Error(kQueueClosed);
  }

  // Everything the reading loop is woken by comes through one queue, in arrival order.
  auto [loop_tx, loop_rx] = async::make_unbounded_queue<LoopEvent>();

  // Background tasks, in this order: writer, inventory, ping, gate watcher. A stuck write ends the
  // session through the writer branch; the teardown then drops the connection under it.
  auto stuck = [loop = loop_tx](Error error) mutable {
    (void)loop.send(LoopEvent{LoopEvent::WriterEnded{Status(std::move(error))}});
  };
  auto close_queue = std::make_shared<async::CancelFlag>();
  auto writing = run_writer(writer, std::move(queue), timings.write_timeout, std::move(stuck), close_queue->subscribe());
  async::TaskHandle<Status> writer_task = async::spawn_task(ex, std::move(writing));
  InventoryCollector collect =
      options.collect_inventory ? options.collect_inventory
                                : probing_collector(options.inventory_sources, options.hardware);
  auto inventorying = run_inventory(collect, options.runtime, config.models, outbox);
  async::TaskHandle<void> inventory_task = async::spawn_task(ex, std::move(inventorying));
  auto pinging = run_ping(outbox, timings.ping_period, options.hardware);
  async::TaskHandle<void> ping_task = async::spawn_task(ex, std::move(pinging));
  auto watching = run_gate_watcher(std::move(gate_changes), outbox);
  async::TaskHandle<void> watcher_task = async::spawn_task(ex, std::move(watching));

  auto report_failure = [loop = loop_tx](std::string failure) mutable {
    (void)loop.send(LoopEvent{LoopEvent::RequestTaskFailed{std::move(failure)}});
  };
  auto tasks = std::make_shared<RequestTasks>(ex, report_failure);
  auto jobs = std::make_shared<RequestTasks>(ex, std::move(report_failure));
  SessionContext context{app,   outbox, config.models,      gate,          options.runtime,
                         collect, tasks, CancelRegistries{}, options.tools, options.upload_limits,
                         options.graphs};
  context.live_asr.emplace(gate, outbox.sender());
  context.jobs = jobs;
  context.plan_limits = options.plan_limits;
  context.release_memory = options.release_memory;
  const RouterFactory make_router = options.make_router ? options.make_router : RouterFactory(make_frame_router);
  const std::shared_ptr<async::CancelFlag> ended = context.ended;
  std::unique_ptr<FrameRouter> router = make_router(std::move(context));

  auto [handled_tx, handled_rx] = async::make_watch<std::uint64_t>(0);
  auto writer_ending = pump_writer_end(std::move(writer_task), loop_tx);
  async::TaskHandle<void> writer_pump = async::spawn_task(ex, std::move(writer_ending));
  auto stop_changes = pump_stop(stop, loop_tx);
  async::TaskHandle<void> stop_pump = async::spawn_task(ex, std::move(stop_changes));
  auto token_events = pump_token_events(std::move(maintenance.events()), loop_tx);
  async::TaskHandle<void> token_pump = async::spawn_task(ex, std::move(token_events));
  auto frames = pump_frames(std::move(reader), std::move(handled_rx), loop_tx);
  async::TaskHandle<void> frame_pump = async::spawn_task(ex, std::move(frames));
  loop_tx.reset();

  // Reading loop.
  Status outcome;
  bool going_away = false;
  bool writer_ended = false;
  std::uint64_t handled = 0;
  for (;;) {
    std::optional<LoopEvent> event = co_await loop_rx.receive();
    if (!event) break;  // not reached: the request task set holds a sender
    if (std::holds_alternative<LoopEvent::WriterEnded>(event->value)) writer_ended = true;
    LoopDecision decision = decide(*event);
    if (decision.log) log_line(app, *decision.log);
    if (decision.next == Next::end) {
      outcome = std::move(decision.outcome);
      going_away = decision.going_away;
      break;
    }
    auto* frame = std::get_if<LoopEvent::Frame>(&event->value);
    if (frame == nullptr) continue;
    if (decision.next == Next::route_text) {
      auto routing = router->route_text(std::move((*frame->read)->data));
      co_await std::move(routing);
    } else if (decision.next == Next::route_binary) {
      auto routing = router->route_binary(std::move((*frame->read)->data));
      co_await std::move(routing);
    }
    handled_tx.send(++handled);
  }

  // Teardown; the outcome is fixed. Running requests are asked to stop and get their grace; those
  // still waiting for the device give up.
  ended->cancel();
  auto cancelling = router->cancel_all();
  co_await std::move(cancelling);
  // Request tasks and jobs get their graces side by side; what is left is stopped, its children killed.
  auto jobs_ending = jobs->shutdown(timings.job_grace);
  async::TaskHandle<bool> jobs_end = async::spawn_task(ex, std::move(jobs_ending));
  auto ending = tasks->shutdown(timings.teardown_grace);
  (void)co_await std::move(ending);
  auto joining_jobs = jobs_end.join();
  (void)co_await std::move(joining_jobs);
  // A request task stopped above may have started a job after that sweep had ended.
  auto late_jobs = jobs->shutdown(timings.job_grace);
  (void)co_await std::move(late_jobs);
  ping_task.abort();
  watcher_task.abort();
  inventory_task.abort();
  maintenance.stop();
  router.reset();
  outbox.reset();
  // The writer sends what is still queued and ends once every sender is gone; a sender still held
  // after the grace (a live session that does not end) cannot keep the session open: the queue
  // then takes nothing more and the writer ends once it has sent what it holds.
  auto closing = raise_after(timings.teardown_grace, close_queue);
  async::TaskHandle<void> closer = async::spawn_task(ex, std::move(closing));
  while (!writer_ended) {
    std::optional<LoopEvent> event = co_await loop_rx.receive();
    if (!event) break;
    if (auto* ended = std::get_if<LoopEvent::WriterEnded>(&event->value)) {
      writer_ended = true;
      // A writer that failed has no connection left to close.
      going_away = going_away && ended->joined && ended->joined->ok();
    }
  }
  closer.abort();
  auto joining_closer = join_quietly(std::move(closer));
  co_await std::move(joining_closer);
  // Only now does the connection go: after the last results, and on a stop with a close frame that
  // the relay gets a short while to answer; the pending read ends with it.
  if (going_away && writer_ended) {
    auto closing_frame = writer->close(platform::WebSocketClose{platform::kCloseGoingAway, "going away"},
                                       std::chrono::duration_cast<std::chrono::milliseconds>(timings.close_timeout));
    (void)co_await std::move(closing_frame);
  }
  writer->abort();
  frame_pump.abort();
  stop_pump.abort();
  token_pump.abort();
  auto joining_frames = join_quietly(std::move(frame_pump));
  co_await std::move(joining_frames);
  auto joining_stop = join_quietly(std::move(stop_pump));
  co_await std::move(joining_stop);
  auto joining_tokens = join_quietly(std::move(token_pump));
  co_await std::move(joining_tokens);
  auto joining_writer = join_quietly(std::move(writer_pump));
  co_await std::move(joining_writer);
  co_return outcome;
}

}  // namespace node_lib::agent
