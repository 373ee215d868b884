// A relay session loop under test: a fake relay with the saved sign-in's token, a pinned fake runtime,
// a fake account service, recorded page events and short timings. The loop runs on the test's
// executor beside the test's own coroutine; every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_options.hpp"
#include "agent/run_agent.hpp"
#include "core/app_handle.hpp"
#include "core/node_config.hpp"
#include "core/work_gate.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/recording_events.hpp"
#include "support/result.hpp"
#include "support/task.hpp"
#include "support/watch.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {

class AgentSessionTest : public TempDirTest {
 protected:
  AgentSessionTest();

  // A loop started by `start`.
  struct Running {
    node_lib::async::WatchSender<bool> stop;
    node_lib::async::TaskHandle<void> loop;
  };

  // Short timings (reconnect 100 ms; ping, token check 1 h; grace 200 ms; handshake and writes 5 s),
  // the fakes, and no telemetry tools.
  node_lib::agent::AgentOptions options() const;
  // The relay URL, the saved sign-in, "Studio", "dev-1" and models " sdxl", "flux", "sdxl".
  node_lib::app::NodeConfig config() const;
  node_lib::app::AppHandle app() const;

  // Starts the loop on the calling coroutine's executor.
  node_lib::async::Awaitable<Running> start(node_lib::agent::AgentOptions options, node_lib::app::NodeConfig config);
  // Fires the stop signal when `stop` and waits (bounded) for the loop to return; false after a failure.
  node_lib::async::Awaitable<bool> finish(Running running, bool stop = true,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Until an event whose "<name> <compact payload>" line equals `line` has arrived.
  node_lib::async::Awaitable<node_lib::Status> until_event(std::string line,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Until `count` events have arrived.
  node_lib::async::Awaitable<node_lib::Status> until_events(std::size_t count,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The relay's next frame of `type`, as JSON; null, with a recorded failure, when none came in time.
  node_lib::async::Awaitable<nlohmann::json> next(std::string type,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // "node:status" messages and "node:log" lines ("<level> <message>"), in order.
  std::vector<std::string> statuses() const;
  std::vector<std::string> logs() const;

  std::filesystem::path sign_in() const { return dir_ / "auth.json"; }
  // Replaces the saved sign-in (atomically) with one whose token stays fresh.
  void save_fresh_token(const std::string& access_token) const;

  std::string token_;
  std::unique_ptr<FakeRelay> relay_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  FakeAccountService account_;
  PinnedFakeOstrel runtime_;
  node_lib::work_gate::DeviceWorkGate gate_;
};

// Fails the test with the frame wait's text; the frame's JSON, or null.
nlohmann::json frame_json(const node_lib::Result<RelayFrame>& frame);

}  // namespace node_test
