// Model pull plans: model by model, in the order given, ask the runtime whether the model is
// installed (a preflight) and pull it if not, reporting every step on the plan's progress channel.
//
// Runs on the caller's executor while the caller holds the device work gate. The runtime children
// stay in the node's process group; each is killed (alone) when its wait is abandoned, when the
// plan's cancel flag is raised, and a preflight also when its time limit passes.
#pragma once

#include "platform/process/child_process.hpp"
#include "protocol/agent_message.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::model_plan {

using async::Awaitable;

// One step of a plan. Status is one of the texts below; model is set on every record sent here;
// detail carries the failure text of "failed".
struct ModelPlanProgress {
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> detail;
  friend bool operator==(const ModelPlanProgress&, const ModelPlanProgress&) = default;
};

inline constexpr std::string_view kStatusPreflighting = "preflighting";
inline constexpr std::string_view kStatusAlreadyInstalled = "already_installed";
inline constexpr std::string_view kStatusPulling = "pulling";
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// The outcome for one model: state "already_installed", "installed", "failed" or "cancelled";
// error set for the last two. The relay's "model_plan_result" carries the list as it is.
using protocol::ModelPlanApplyResult;

using ProgressSender = async::UnboundedSender<ModelPlanProgress>;

// Longest diagnostic, in characters.
inline constexpr std::size_t kDiagnosticLimit = 2000;

struct PlanLimits {
  // One preflight; a slower one fails its model's step and the plan goes on.
  async::Duration preflight = std::chrono::seconds(120);
  // The closing "status --json" listing; a slower one leaves the result without installed ids.
  async::Duration listing = std::chrono::seconds(120);
};

// Carries out the plan and returns one result per id, in order. Never fails as a whole; only the
// cancel flag ends it early. Drops `progress` (closing the channel) when done.
// The runtime is resolved once, at the start; every preflight and pull runs that executable.
Awaitable<std::vector<ModelPlanApplyResult>> execute(runtime::Runtime runtime, std::vector<std::string> model_ids,
                                                     bool accept_licenses, async::CancelReceiver cancel,
                                                     ProgressSender progress, PlanLimits limits = {});

// Runs "model pull <id> --quiet" on `executable` until it ends or the flag is raised ("model plan
// cancelled", the child killed); a flag whose setting side is gone does not cancel it. "failed to
// start ostrel model pull" when it cannot start.
Awaitable<Result<platform::Output>> run_pull(std::string executable, std::string model_id, bool accept_licenses,
                                             async::CancelReceiver cancel);

// "model pull <id> --preflight --json [--accept-model-license]" on `executable`, output collected.
platform::Command preflight_command(std::string executable, std::string_view model_id, bool accept_licenses);

// Whether the preflight report lists `model_id` under "result"/"models" with "installed": true.
bool preflight_installed(std::string_view stdout_bytes, std::string_view model_id);

// The trimmed standard error, else the report's "summary", else `fallback`; cut to the limit.
std::string diagnostic(std::string_view stdout_bytes, std::string_view stderr_bytes, std::string_view fallback);

// Sends one record; a closed channel drops it silently.
void send_progress(ProgressSender& progress, std::optional<std::string_view> model, std::string_view status,
                   std::optional<std::string_view> detail);

// 1 to 128 bytes of [a-z0-9._-], starting with a letter or a digit.
bool valid_model_id(std::string_view id);

}  // namespace node_lib::model_plan
