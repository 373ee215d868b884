// What a relay session lends to the code that handles its frames: the page's events, the writer
// queue, the configured models, the work gate, the runtime, the inventory collector and the set the
// request tasks run in. Copies share everything; a handler keeps its copy only while it runs, since
// its outbox keeps the session's writer alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cancel_registry.hpp"
#include "agent/inventory.hpp"
#include "agent/inventory_rounds.hpp"
#include "agent/output_upload.hpp"
#include "agent/outbox.hpp"
#include "agent/request_tasks.hpp"
#include "core/app_handle.hpp"
#include "core/work_gate.hpp"
#include "graph/graph_run.hpp"
#include "platform/system/free_memory.hpp"
#include "plugins/tool_run.hpp"
#include "runtime/asr_session_table.hpp"
#include "runtime/model_plan.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"

namespace node_lib::agent {

struct SessionContext {
  app::AppHandle app;
  Outbox outbox;
  std::vector<std::string> models;  // as configured
  work_gate::DeviceWorkGate gate;
  runtime::Runtime runtime;
  InventoryCollector collect_inventory;
  std::shared_ptr<RequestTasks> tasks;
  CancelRegistries registries;  // made empty with the context, shared by its copies
  plugins::ToolRunEnvironment tools;  // where tool runs find plugins, and the roots they trust
  UploadLimits upload_limits;   // of every output upload
  graph::GraphEnvironment graphs;  // the roots and environment graph jobs run with
  // The session's live transcription table; none in a context made without a relay session.
  std::optional<asr_stream::LiveAsrSessions> live_asr = std::nullopt;
  // Where the graph jobs and model plans that a handler starts run; none: detached.
  std::shared_ptr<RequestTasks> jobs = nullptr;
  // Time limits of a model plan's preflights and closing listing.
  model_plan::PlanLimits plan_limits = {};
  // Gives the allocator's free memory back once a large frame has been handled.
  std::function<void()> release_memory = platform::release_free_memory;
  // Raised by the session as its teardown begins. A request still waiting for the device then never
  // takes it: its answer could reach nobody, and the next session's work would wait behind it.
  std::shared_ptr<async::CancelFlag> ended = std::make_shared<async::CancelFlag>();
  // The relay's inventory requests, answered together; their builds run in `tasks`.
  std::shared_ptr<InventoryRounds> inventory_rounds = std::make_shared<InventoryRounds>();

  // Starts a job that outlives its request task: in `jobs`, so the session's end bounds it.
  void start_job(async::Executor ex, async::Awaitable<void> job) const;

  // "node:log" with the level ("info", "warning" or "error") and the message.
  void log(std::string_view level, std::string_view message) const;
};

// One session's context shared by its requests: a request queued behind the device holds this, not
// a copy, and copies it only once it runs.
using SharedContext = std::shared_ptr<const SessionContext>;
inline SharedContext share(SessionContext context) { return std::make_shared<const SessionContext>(std::move(context)); }

}  // namespace node_lib::agent
