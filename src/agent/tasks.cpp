#include "agent/tasks.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "support/cancel_flag.hpp"
#include "support/race.hpp"

namespace node_lib::agent {

namespace {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

async::Awaitable<void> run_ping(Outbox outbox, async::Duration period, hardware::Options hardware) {
  // Every tick keeps its place on the schedule: after a slow sample the missed ones follow at once.
  async::Clock::time_point due = async::Clock::now();
  for (;;) {
    // Through the timer even when the tick is due already: a sample that never suspends (every
    // tool missing) and outlasts the period would otherwise run tick after tick without ever giving
    // the executor back, starving the session and every time limit on it.
    co_await async::sleep_until(due);
    due += period;
    protocol::AgentMessage::Ping ping;
    ping.timestamp_ms = unix_millis_now();
    auto sampling = hardware::collect_telemetry(hardware);
    ping.telemetry = co_await std::move(sampling);
    if (!outbox.send(ping)) co_return;
  }
}

async::Awaitable<void> run_gate_watcher(async::WatchReceiver<work_gate::WorkGateState> changes, Outbox outbox) {
  for (;;) {
    const bool changed = co_await changes.changed();
    if (!changed) co_return;
    const work_gate::WorkGateState newest = changes.get_and_update();
    if (!outbox.send(availability_update(availability_for(newest)))) co_return;
  }
}

async::Awaitable<void> run_inventory(InventoryCollector collect, runtime::Runtime runtime,
                                     std::vector<std::string> models, Outbox outbox) {
  auto collecting = collect(std::move(runtime), std::move(models));
  NodeInventory inventory = co_await std::move(collecting);
  // A closed queue means the session is ending: nothing to report.
  (void)outbox.send(inventory_update(std::move(inventory)));
}

async::Awaitable<Result<deviceauth::TokenSet>> load_sign_in(std::filesystem::path path,
                                                            std::optional<deviceauth::AccountService> account) {
  if (account) {
    auto loading = deviceauth::load_fresh(std::move(path), Result<deviceauth::AccountService>(std::move(*account)));
    co_return co_await std::move(loading);
  }
  auto loading = deviceauth::load_fresh(std::move(path));
  co_return co_await std::move(loading);
}

TokenMaintenance::TokenMaintenance(async::QueueReceiver<ConnectedAuthEvent> events, async::TaskHandle<void> task,
                                   async::WatchSender<bool> stop)
    : events_(std::move(events)), task_(std::move(task)), stop_(std::move(stop)) {}

void TokenMaintenance::stop() {
  if (stop_) stop_.send(true);
  task_.abort();
}

namespace {

async::Awaitable<void> maintain(std::filesystem::path path, std::string last_token, TokenMaintenanceOptions options,
                                async::UnboundedSender<ConnectedAuthEvent> events, async::WatchReceiver<bool> stop) {
  async::Interval interval(options.period, true);
  for (;;) {
    // Looked at first: a tick that is already due would always win the race below.
    if (async::is_cancelled(stop)) co_return;
    auto tick = interval.tick();
    auto stopping = async::until_cancelled(stop, async::DroppedSender::cancels);
    const std::size_t winner = co_await async::first_of(std::move(tick), std::move(stopping));
    if (winner == 1) co_return;
    auto loading = load_sign_in(path, options.account);
    const Result<deviceauth::TokenSet> fresh = co_await std::move(loading);
    const TokenCheck check = classify_token_check(fresh, last_token);
    if (check.event && !events.send(*check.event)) co_return;
    if (check.ends) co_return;
  }
}

}  // namespace

TokenMaintenance spawn_connected_auth_maintenance(const async::Executor& ex, std::filesystem::path path,
                                                  std::string access_token, TokenMaintenanceOptions options) {
  auto [events_tx, events_rx] = async::make_unbounded_queue<ConnectedAuthEvent>();
  auto [stop_tx, stop_rx] = async::make_watch(false);
  auto body = maintain(std::move(path), std::move(access_token), std::move(options), std::move(events_tx),
                       std::move(stop_rx));
  async::TaskHandle<void> task = async::spawn_task(ex, std::move(body));
  return TokenMaintenance(std::move(events_rx), std::move(task), std::move(stop_tx));
}

}  // namespace node_lib::agent
