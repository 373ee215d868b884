// The background tasks of one relay session besides its writer: the ping with telemetry, the
// work-gate watcher, the inventory task and the token maintenance. Each runs as a task of its own on
// the session's executor; the first three end quietly when their outbox is closed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory.hpp"
#include "agent/outbox.hpp"
#include "agent/session_state.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/hardware.hpp"
#include "core/work_gate.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"

namespace node_lib::agent {

// A "ping" with a fresh telemetry sample at once and then every `period`; ticks missed while a
// sample was taken follow at once.
async::Awaitable<void> run_ping(Outbox outbox, async::Duration period, hardware::Options hardware);

// An "availability_update" for every change of the gate (several changes seen at once are reported
// once, with the newest state). Sends nothing at its start; ends when the gate is gone.
async::Awaitable<void> run_gate_watcher(async::WatchReceiver<work_gate::WorkGateState> changes, Outbox outbox);

// One "inventory_update" with the collector's inventory.
async::Awaitable<void> run_inventory(InventoryCollector collect, runtime::Runtime runtime,
                                     std::vector<std::string> models, Outbox outbox);

// The saved sign-in, fresh: through the given account service, or the configured one when none.
async::Awaitable<Result<deviceauth::TokenSet>> load_sign_in(std::filesystem::path path,
                                                            std::optional<deviceauth::AccountService> account);

struct TokenMaintenanceOptions {
  async::Duration period = std::chrono::seconds(30);
  std::optional<deviceauth::AccountService> account;
};

// The running token maintenance of a session and the events it reports.
class TokenMaintenance {
 public:
  TokenMaintenance(async::QueueReceiver<ConnectedAuthEvent> events, async::TaskHandle<void> task,
                   async::WatchSender<bool> stop);
  TokenMaintenance(TokenMaintenance&&) noexcept = default;
  TokenMaintenance& operator=(TokenMaintenance&&) noexcept = default;

  async::QueueReceiver<ConnectedAuthEvent>& events() { return events_; }
  // Ends the task now. A refresh it was waiting for runs on by itself (load_fresh), so its rotated
  // sign-in is still saved, unless the user has signed out meanwhile. Not waited for.
  void stop();

 private:
  async::QueueReceiver<ConnectedAuthEvent> events_;
  async::TaskHandle<void> task_;  // aborts the task if dropped unstopped
  async::WatchSender<bool> stop_;
};

// Checks the saved sign-in at once and then every period: a new access token (differing from the
// last one seen, at first `access_token`) reports refreshed; a failure that needs a new sign-in
// reports it and ends the task; any other failure reports a retry.
TokenMaintenance spawn_connected_auth_maintenance(const async::Executor& ex, std::filesystem::path path,
                                                  std::string access_token, TokenMaintenanceOptions options);

}  // namespace node_lib::agent
