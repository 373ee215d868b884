// The model-plan arm alone, on a context whose outbox the test holds: who holds the device while the
// plan runs, and what a plan leaves behind when the writer queue is already closed.
#include "agent/model_plan_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_ostrel.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::ServerMessage;

// The device's holder when the plan's start event is emitted.
class HolderAtStart final : public event_sink::NodeEvents {
 public:
  // The gate is taken by value and the fixture passes its own, so the copy must show the same
  // holder as the gate the plan acquires. The first test depends on this when it expects busy
  // through it.
  explicit HolderAtStart(work_gate::DeviceWorkGate gate) : gate_(std::move(gate)) {}
  void emit_event(std::string_view name, const json& payload) override {
    // An event without a state reads as an empty string and is skipped like any other state, so
    // the list gains one entry per started job.
    if (name != event_sink::kNodeJob || payload.value("state", "") != "started") return;
    std::lock_guard lock(m_);
    holders_.push_back(gate_.current());
  }
  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<work_gate::WorkGateState> holders() const {
    std::lock_guard lock(m_);
    return holders_;
  }

 private:
  work_gate::DeviceWorkGate gate_;
  mutable std::mutex m_;
  std::vector<work_gate::WorkGateState> holders_;
};

// Both pull forms succeed for whatever model id stands at the wildcard, so m-1 and m-2 take the
// same path. The status listing names just m-1, yet the first test expects the installed phase for
// m-2 too.
constexpr char kScenario[] = R"({"rules":[
  {"args":["model","pull","*","--preflight"],"stdout":"{}"},
  {"args":["model","pull","*","--quiet"]},
  {"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"m-1\"}]}"}]})";

class ModelPlanArm : public node_test::TempDirTest {
 protected:
  // Wires the context by hand in place of a session. The sending half of the outbox goes into the
  // context and the receiving half stays with the fixture, which lets a test read the queue or
  // close it before the plan starts.
  ModelPlanArm() {
    fake_ = &runtime_.pin(dir_.path(), kScenario);
    auto [outbox, queue] = make_outbox();
    queue_ = std::move(queue);
    context_.outbox = std::move(outbox);
    context_.gate = gate_;
    context_.runtime = runtime_.runtime();
    context_.app.events = holders_;
  }
  static ServerMessage::ModelPlanRequest plan(std::string id) {
    ServerMessage::ModelPlanRequest m;
    m.plan_id = std::move(id);
    m.attempt = 2;
    m.model_ids = {"m-1", "m-2"};
    return m;
  }
  // Starts the plan and waits (bounded) until its task has ended: entry gone, device free.
  std::optional<Status> run_to_end(ServerMessage::ModelPlanRequest message) {
    // The lambda captures by reference and its coroutine moves the message out of the enclosing
    // parameter. Both stay alive because run_async returns before this function does.
    const auto body = [&]() -> async::Awaitable<Status> {
      auto arm = handle_model_plan_request(context_, std::move(message));
      Status started = co_await std::move(arm);
      // The handler's status tells that the plan started, not that it finished, so the end is
      // polled for. 1000 passes of 10 ms give about 10 s, inside the 20 s limit below. Running out
      // is not reported here: the tests' own checks on the registry and the gate then fail.
      for (int i = 0; i < 1000 && (context_.registries.model_plans.size() > 0 || gate_.current().busy); ++i) {
        auto pause = async::sleep_for(10ms);
        co_await std::move(pause);
      }
      co_return started;
    };
    return node_test::run_async(body(), 20s);
  }

  node_test::PinnedFakeOstrel runtime_;
  node_test::FakeOstrel* fake_ = nullptr;
  // Must be declared before holders_, whose initialiser copies it; members are built in
  // declaration order.
  work_gate::DeviceWorkGate gate_;
  OutboxReceiver queue_;
  SessionContext context_;
  std::shared_ptr<HolderAtStart> holders_ = std::make_shared<HolderAtStart>(gate_);
};

TEST_F(ModelPlanArm, ThePlanHoldsTheDeviceUnderItsOwnHolderIdAndSendsEveryEventBeforeItsResult) {
  const std::optional<Status> started = run_to_end(plan("p-1"));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(*started);
  const auto holders = holders_->holders();
  // One start event covers the whole plan, not one per model, although the plan names two.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].source, "relay");
  EXPECT_EQ(holders[0].job_id, "model-plan:p-1");
  EXPECT_TRUE(holders[0].busy);
  std::vector<std::string> sent;
  // try_receive does not wait. That is enough here because run_to_end has already seen the plan
  // leave the registry, and the result is the last text expected.
  while (auto text = queue_.try_receive()) {
    const json j = json::parse(*text);
    // Missing fields become empty strings, so the result message, which has neither model_id nor
    // phase, reads as its type followed by two blanks.
    sent.push_back(j.value("type", "") + " " + j.value("model_id", "") + " " + j.value("phase", ""));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"model_plan_event m-1 preflighting", "model_plan_event m-1 pulling",
                                            "model_plan_event m-1 installed", "model_plan_event m-2 preflighting",
                                            "model_plan_event m-2 pulling", "model_plan_event m-2 installed",
                                            "model_plan_result  "}));
  EXPECT_EQ(context_.registries.model_plans.size(), 0u);
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(ModelPlanArm, AClosedWriterQueueDropsTheAnswersButThePlanStillRunsAndLeavesNothingBehind) {
  // Closed before the plan starts, so not even the first event can be queued.
  queue_.close();
  const std::optional<Status> started = run_to_end(plan("p-2"));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(*started);
  // The start event goes to the app's event sink, not through the outbox, so the closed queue does
  // not suppress it.
  EXPECT_EQ(holders_->holders().size(), 1u);
  EXPECT_EQ(queue_.size(), 0u);
  std::size_t commands = 0;
  // The size test guards the index. A pull has "pull" at index 1 in both forms, while the status
  // call has "--json" there and is not counted: two models times two pulls gives 4.
  for (const auto& argv : fake_->runs()) commands += argv.size() > 1 && argv[1] == "pull" ? 1 : 0;
  EXPECT_EQ(commands, 4u) << "both preflights and both pulls ran";
  EXPECT_EQ(context_.registries.model_plans.size(), 0u);
  EXPECT_FALSE(gate_.current().busy);
}

}  // namespace
}  // namespace node_lib::agent
