// The activity assertion that covers a running session loop: begun when the loop starts, ended when
// its handle is dropped. A dedicated owner thread, "ostrel-node-activity", begins the operating
// system's activity, keeps it and ends it; the rest of the node only holds the handle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/system/activity.hpp"
#include "support/result.hpp"

namespace node_lib::process_activity {

inline constexpr std::string_view kOwnerThreadName = "ostrel-node-activity";
inline constexpr std::string_view kActivityReason = "Keep the ostrel Node responsive to Relay work";

// The faults begin_node_runtime_activity reports.
inline constexpr std::string_view kThreadStartFailed = "Could not start the native Node activity owner";
inline constexpr std::string_view kOwnerStoppedDuringStartup =
    "Native Node activity owner stopped during startup";

namespace platform {

using AssertionFactory = std::function<std::unique_ptr<node_lib::platform::ActivityAssertion>()>;

// Holds the activity. Dropping it ends the activity and waits for the owner thread to finish (one
// operating-system call). Move-only.
class NodeRuntimeActivity {
 public:
  struct StopSide;

  NodeRuntimeActivity(NodeRuntimeActivity&& o) noexcept;
  NodeRuntimeActivity& operator=(NodeRuntimeActivity&& o) noexcept;
  NodeRuntimeActivity(const NodeRuntimeActivity&) = delete;
  NodeRuntimeActivity& operator=(const NodeRuntimeActivity&) = delete;
  ~NodeRuntimeActivity() { end(); }

  bool held() const { return owner_.has_value(); }

 private:
  friend Result<NodeRuntimeActivity> begin_node_runtime_activity(AssertionFactory make_assertion);
  NodeRuntimeActivity(std::shared_ptr<StopSide> stop, std::thread owner);
  void end() noexcept;

  std::shared_ptr<StopSide> stop_;
  std::optional<std::thread> owner_;
};

// Starts the owner thread and returns once the activity is in force. Blocks the caller for that
// long. Fails with one of the fault texts above when the thread cannot start or the activity cannot
// be begun; no thread is left running then.
Result<NodeRuntimeActivity> begin_node_runtime_activity();
// The same with another assertion (tests), made on the owner thread.
Result<NodeRuntimeActivity> begin_node_runtime_activity(AssertionFactory make_assertion);

}  // namespace platform
}  // namespace node_lib::process_activity
