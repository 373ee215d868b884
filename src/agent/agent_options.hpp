// What the session loop and its sessions can be given besides the node's configuration: the fixed
// timings, the account service and TLS roots, the runtime, the probes and the frame router. The
// defaults are the node's own; tests shorten the timings and point the rest at fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/frame_router.hpp"
#include "agent/inventory.hpp"
#include "agent/output_upload.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/hardware.hpp"
#include "graph/graph_run.hpp"
#include "core/process_activity.hpp"
#include "plugins/tool_run.hpp"
#include "platform/net/tls_roots.hpp"
#include "runtime/model_plan.hpp"
#include "runtime/resident_video.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "platform/system/free_memory.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

struct AgentTimings {
  async::Duration reconnect_delay = std::chrono::seconds(3);
  async::Duration ping_period = std::chrono::seconds(20);
  async::Duration token_check_period = std::chrono::seconds(30);
  // How long request tasks may take to end after the session has asked them to stop; also how long
  // the writer's queue stays open for late producers after that.
  async::Duration teardown_grace = std::chrono::seconds(2);
  // The same for graph jobs and model plans, which stop their children first.
  async::Duration job_grace = std::chrono::seconds(5);
  // Name lookup, TCP, TLS and the WebSocket upgrade together.
  async::Duration handshake_timeout = std::chrono::seconds(30);
  // How long the relay has to answer the close frame of a stop before the connection is dropped.
  async::Duration close_timeout = std::chrono::seconds(2);
  // Longest time what waits for the relay (a frame being written, or bytes written and not yet
  // acknowledged) may go without the relay taking any of it.
  async::Duration write_timeout = std::chrono::seconds(30);
  // A WebSocket ping after this long with nothing read from the relay; the session ends after
  // the silence limit with nothing at all from it.
  std::chrono::milliseconds relay_ping_after = std::chrono::seconds(30);
  std::chrono::milliseconds relay_silence_limit = std::chrono::seconds(90);
};

struct AgentOptions {
  AgentTimings timings;
  runtime::Runtime runtime = runtime::Runtime::standard();
  // None: the built-in account service, or the one OSTREL_ACCOUNT_URL names.
  std::optional<deviceauth::AccountService> account;
  // Roots the relay's certificate is checked against.
  platform::TlsRoots roots;
  // The telemetry probes of the pings.
  hardware::Options hardware;
  // What the configuration-only inventory reads; the host name also names a node without a device id.
  InventorySources inventory_sources;
  // The full inventory; null: the probed one, with these sources and the hardware probes.
  InventoryCollector collect_inventory;
  // Null: make_frame_router.
  RouterFactory make_router;
  // Null: the platform's activity assertion.
  std::function<Result<process_activity::platform::NodeRuntimeActivity>()> begin_activity;
  // Frees the runtime's resident video session after every relay session; null: nothing to free.
  std::function<async::Awaitable<void>()> close_resident_video = [] { return resident_video::close(); };
  // Where tool requests find plugins, and the roots their downloads and uploads trust.
  plugins::ToolRunEnvironment tools;
  // Connect and stall limits of every output upload.
  UploadLimits upload_limits;
  // The roots and environment of graph jobs.
  graph::GraphEnvironment graphs;
  // Time limits of model plans' runtime commands.
  model_plan::PlanLimits plan_limits;
  // Gives the allocator's free memory back after a large relay frame (tests count the calls).
  std::function<void()> release_memory = platform::release_free_memory;
};

}  // namespace node_lib::agent
