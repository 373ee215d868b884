// Model plans through a real session: the fake relay sends the plan, the fake runtime answers each
// preflight and pull (or fails, or hangs), and the test reads every event and the closing result,
// also across a cancel, a duplicate, a stop and the session's end.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "agent/run_agent.hpp"
#include "core/lifecycle.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// Gives n copies of piece end to end, and an empty string for n = 0. The tests use it with a
// two-byte character, so n then counts characters and not bytes.
std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A standard error of 2500 two-byte characters.
const std::string kLongStderr = repeated("\xc3\xa9", 2500);

// With `hung_listing`, the closing "status --json" listing hangs as well (writing its pid beside the pull's).
std::string scenario(const std::filesystem::path& pid_file, bool hung_listing = false) {
  // The preflight and listing pid files go beside the pull's. preflight_pid_file() in the fixture
  // looks in dir_, so pid_file has to lie directly in dir_ as well.
  const std::filesystem::path dir = pid_file.parent_path();
  json rules = json::array();
  // Names only the leading arguments. The real runs carry more after them (--json,
  // --accept-model-license) and still have to find their rule.
  auto preflight = [&](const std::string& id, json rule) {
    rule["args"] = json::array({"model", "pull", id, "--preflight"});
    rules.push_back(std::move(rule));
  };
  auto pull = [&](const std::string& id, json rule) {
    rule["args"] = json::array({"model", "pull", id, "--quiet"});
    rules.push_back(std::move(rule));
  };
  // The preflight reports the asked model itself as installed, so the plan ends that model as
  // already_installed without a pull.
  preflight("m-installed", {{"stdout", R"({"result":{"models":[{"id":"m-installed","installed":true}]}})"}});
  // A failing command with a JSON summary on stdout: the summary, here "disk full", becomes the
  // model's error text.
  preflight("m-badpre", {{"stdout", R"({"summary":"disk full"})"}, {"exit", 1}});
  // No stdout here, so the error text has to come from stderr. Its 2500 characters take 5000
  // bytes, which lets the test tell a limit in characters from one in bytes.
  preflight("m-long", {{"stderr", kLongStderr}, {"exit", 1}});
  preflight("m-stuck", {{"pid_file", (dir / "preflight.pid").string()}, {"hang", true}});
  // Answers for the ids without a rule of their own, so it stands after them. It lists m-other as
  // installed, not the model that was asked for, so a plan must compare ids and go on to the pull.
  preflight("*", {{"stdout", R"({"result":{"models":[{"id":"m-other","installed":true}]}})"}});
  // The blanks and the newline around the text check that the error is trimmed: the test expects
  // exactly "network down".
  pull("m-badpull", {{"stderr", "  network down \n"}, {"exit", 1}});
  // The pid file appears once the fake runs. The tests wait for it, so that a cancel or a stop
  // meets a pull that is under way.
  pull("m-hang", {{"pid_file", pid_file.string()}, {"hang", true}});
  pull("*", json::object());
  rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
  // This rule has the same arguments as the plain listing below, so it must come first to be the
  // one that answers.
  if (hung_listing) {
    rules.push_back({{"args", {"status", "--json"}}, {"pid_file", (dir / "listing.pid").string()}, {"hang", true}});
  }
  // The listing stays the same whatever a plan pulls, which is why plan_result() can expect
  // m-installed in each result that was closed with a listing.
  rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[{"id":"m-installed"}]})"}});
  return json{{"rules", rules}, {"default", {{"exit", 2}, {"stderr", "unknown command\n"}}}}.dump();
}

// The attempt is fixed at 7, and event() and plan_result() expect the same number back, so each
// comparison also checks that the attempt is echoed. An empty models list gives an empty array,
// which is a valid plan.
std::string plan_frame(const std::string& id, const std::vector<std::string>& models, bool accept = false) {
  return json{{"type", "model_plan_request"},
              {"plan_id", id},
              {"attempt", 7},
              {"model_ids", models},
              {"accept_model_licenses", accept}}
      .dump();
}

// Without a message the key is left out altogether, not set to null. Comparing whole objects
// therefore also fails when the node sends a message that is not expected.
json event(const std::string& plan, const std::string& model, const std::string& phase,
           std::optional<std::string> message = std::nullopt) {
  json e{{"type", "model_plan_event"}, {"plan_id", plan}, {"attempt", 7}, {"model_id", model}, {"phase", phase}};
  if (message) e["message"] = *message;
  return e;
}

// As with event(), a missing error means no "error" key at all. An installed model must not carry
// an empty one.
json outcome(const std::string& model, const std::string& state, std::optional<std::string> error = std::nullopt) {
  json r{{"model_id", model}, {"state", state}};
  if (error) r["error"] = *error;
  return r;
}

// Expects the closing listing to have run. Callers with a single outcome wrap it in json::array,
// because a braced list holding one json value may be taken as a copy of that value instead of an
// array around it.
json plan_result(const std::string& plan, json results) {
  return json{{"type", "model_plan_result"},
              {"plan_id", plan},
              {"attempt", 7},
              {"results", std::move(results)},
              {"installed_model_ids", {"m-installed"}}};
}

// The result of a plan whose session ended before its close: nothing is listed for it.
json ended_plan_result(const std::string& plan, json results) {
  // Starts from the normal result and replaces the listing with an empty array. The key must still
  // be there: a result without it would not compare equal.
  json r = plan_result(plan, std::move(results));
  r["installed_model_ids"] = json::array();
  return r;
}

class RelayModelPlan : public node_test::AgentSessionTest {
 protected:
  // The runtime is pinned before a test body runs, so options() can be taken at once. fake_ points
  // at an object that runtime_ hands out by reference; the fixture does not own it.
  RelayModelPlan() : fake_(&runtime_.pin(dir_ / "plan-runtime", scenario(pid_file()))) {}
  std::filesystem::path pid_file() const { return dir_ / "pull.pid"; }
  node_test::FakeOstrel* fake_;

  // The plan's events as the relay received them, in order.
  std::vector<json> plan_events(const std::string& plan) const {
    // Reads the relay's whole frame record and keeps its order, so comparing the vector checks
    // order as well as content. A frame without a plan_id counts as the empty id and is skipped.
    std::vector<json> out;
    for (const auto& f : relay_->frames()) {
      if (f.type == "model_plan_event") {
        json j = json::parse(f.data);
        if (j.value("plan_id", "") == plan) out.push_back(std::move(j));
      }
    }
    return out;
  }
  // Counts in the frame record instead of waiting for a frame, so it can show that no result has
  // come yet or that a second one never came.
  std::size_t results_of(const std::string& plan) const {
    std::size_t n = 0;
    for (const auto& f : relay_->frames()) {
      if (f.type == "model_plan_result" && json::parse(f.data).value("plan_id", "") == plan) ++n;
    }
    return n;
  }
  // Takes the job events of all plans in the order they were emitted. A test with two plans sees
  // both, one after the other.
  std::vector<json> jobs() const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      if (e.name == "node:job") out.push_back(e.payload);
    }
    return out;
  }
  // A preflight is also a "model pull" command, with --preflight added, so it counts here too.
  // Zero means that neither a preflight nor a pull ran.
  std::size_t pulls() const {
    std::size_t n = 0;
    for (const auto& argv : fake_->runs()) n += argv.size() > 1 && argv[1] == "pull" ? 1 : 0;
    return n;
  }
  // The pid of the hanging pull, once it runs.
  async::Awaitable<int> hanging_pull() {
    // Uses EXPECT because the ASSERT macros return from the function with a plain return, which a
    // coroutine does not allow. A pull that never started gives 0, and the callers check for a pid
    // above 0 before they look for the process.
    const bool started = co_await node_test::file_appears(pid_file(), 10s);
    EXPECT_TRUE(started) << "the pull did not start";
    co_return started ? std::stoi(node_test::read_text(pid_file())) : 0;
  }
  std::filesystem::path preflight_pid_file() const { return dir_ / "preflight.pid"; }
  // The pid of the hanging preflight, once it runs.
  async::Awaitable<int> hanging_preflight() {
    const bool started = co_await node_test::file_appears(preflight_pid_file(), 10s);
    EXPECT_TRUE(started) << "the preflight did not start";
    co_return started ? std::stoi(node_test::read_text(preflight_pid_file())) : 0;
  }
  // The relay's result of plan `id` (skipping others'); null when none came in time.
  async::Awaitable<json> result_of(std::string id) {
    // Looks at no more than four results, each with its own 10 s wait. A null from next() means
    // the wait ran out and ends the search at once, so a missing result costs one wait and not
    // four.
    for (int i = 0; i < 4; ++i) {
      json r = co_await next("model_plan_result", 10s);
      if (r.is_null() || r.value("plan_id", "") == id) co_return r;
    }
    co_return json();
  }
};

TEST_F(RelayModelPlan, EveryCourseOfAModelGivesItsEventsAndResult) {
  // Three ids must be refused: one with capitals, one that starts with a dash, and one of 129
  // characters. The long one holds only the letter a, so its length alone can be the reason. They
  // stand at both ends of the list to show that a refusal does not stop the rest.
  const std::vector<std::string> models{"Bad-Id", "m-badpre", "m-long", "m-installed", "m-new", "m-badpull",
                                        "-lead", std::string(129, 'a')};
  json result, empty;
  // The coroutine reaches these locals through the lambda object, not through a copy in its own
  // frame. The lambda is therefore a named variable that lives until run_async returns; a
  // temporary would be gone at the first resume.
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    // The auth frame shows that the session is up, so the plan is sent to a node that is
    // listening.
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-1", models, true)));
    result = co_await next("model_plan_result", 20s);
    // A plan without models must still be answered, with an empty result list. It also shows that
    // the session takes a new plan after one that failed.
    EXPECT_TRUE(relay_->send_text(plan_frame("p-0", {})));
    empty = co_await next("model_plan_result", 20s);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  // The error keeps 2000 of the 2500 characters, which is 4000 bytes. A cut at 2000 bytes would
  // leave only 1000 characters and fail here.
  const std::string cut = repeated("\xc3\xa9", 2000);
  // The refused ids have no events at all; they show up in the result alone. Each model finishes
  // its course before the next one begins.
  EXPECT_EQ(plan_events("p-1"), (std::vector<json>{
                                    event("p-1", "m-badpre", "preflighting"),
                                    event("p-1", "m-badpre", "failed", "disk full"),
                                    event("p-1", "m-long", "preflighting"),
                                    event("p-1", "m-long", "failed", cut),
                                    event("p-1", "m-installed", "preflighting"),
                                    event("p-1", "m-installed", "already_installed"),
                                    event("p-1", "m-new", "preflighting"),
                                    event("p-1", "m-new", "pulling"),
                                    event("p-1", "m-new", "installed"),
                                    event("p-1", "m-badpull", "preflighting"),
                                    event("p-1", "m-badpull", "pulling"),
                                    event("p-1", "m-badpull", "failed", "network down"),
                                }));
  // One outcome per requested id in the order of the request, with the refused ids kept in their
  // places.
  EXPECT_EQ(result, plan_result("p-1", {outcome("Bad-Id", "failed", "Invalid model id"),
                                        outcome("m-badpre", "failed", "disk full"),
                                        outcome("m-long", "failed", cut),
                                        outcome("m-installed", "already_installed"),
                                        outcome("m-new", "installed"),
                                        outcome("m-badpull", "failed", "network down"),
                                        outcome("-lead", "failed", "Invalid model id"),
                                        outcome(std::string(129, 'a'), "failed", "Invalid model id")}));
  EXPECT_EQ(empty, plan_result("p-0", json::array()));
  EXPECT_TRUE(plan_events("p-0").empty());
  // The model count is 8, so it includes the refused ids. The job ends as failed although m-new
  // was installed, while the empty plan ends as done.
  EXPECT_EQ(jobs(), (std::vector<json>{
                        {{"job_id", "p-1"}, {"kind", "model-plan"}, {"state", "started"}, {"model_count", 8}},
                        {{"job_id", "p-1"}, {"kind", "model-plan"}, {"state", "failed"}},
                        {{"job_id", "p-0"}, {"kind", "model-plan"}, {"state", "started"}, {"model_count", 0}},
                        {{"job_id", "p-0"}, {"kind", "model-plan"}, {"state", "done"}},
                    }))
      << "one end event per start";
  // Every preflight and pull carries the licence acceptance last; no command for an invalid id.
  std::vector<std::vector<std::string>> commands;
  for (const auto& argv : fake_->runs()) {
    if (argv.size() > 1 && argv[0] == "model" && argv[1] == "pull") commands.push_back(argv);
  }
  // The pull follows its own preflight before the next model is looked at. m-badpre and m-long
  // stop after a failed preflight and m-installed needs no pull, so those three have one command
  // each.
  const std::vector<std::vector<std::string>> wanted{
      {"model", "pull", "m-badpre", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m-long", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m-installed", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m-new", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m-new", "--quiet", "--accept-model-license"},
      {"model", "pull", "m-badpull", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m-badpull", "--quiet", "--accept-model-license"},
  };
  EXPECT_EQ(commands, wanted);
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(RelayModelPlan, ACancelDuringTheSecondPullOfThreeKillsItAndSkipsTheThird) {
  json result;
  int pid = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-2", {"m-a", "m-hang", "m-c"})));
    // Waiting for the pid puts the cancel inside the second pull. Sent earlier, it could stop the
    // plan at m-a and give other events.
    pid = co_await hanging_pull();
    EXPECT_TRUE(relay_->send_text(R"({"type":"model_plan_cancel","plan_id":"p-2"})"));
    result = co_await next("model_plan_result", 10s);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(plan_events("p-2"), (std::vector<json>{
                                    event("p-2", "m-a", "preflighting"),
                                    event("p-2", "m-a", "pulling"),
                                    event("p-2", "m-a", "installed"),
                                    event("p-2", "m-hang", "preflighting"),
                                    event("p-2", "m-hang", "pulling"),
                                    event("p-2", "m-hang", "cancelled"),
                                }));
  // The two texts differ in their first letter: "model plan cancelled" is for the model that was
  // interrupted, "Model plan cancelled" for one that had not started. The session is still open,
  // so the closing listing runs and m-installed is reported.
  EXPECT_EQ(result, plan_result("p-2", {outcome("m-a", "installed"),
                                        outcome("m-hang", "cancelled", "model plan cancelled"),
                                        outcome("m-c", "cancelled", "Model plan cancelled")}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"info model plan cancel requested for p-2"}));
  // Stops the test if the pull never started, since 0 is not the pid of a child to look for.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

TEST_F(RelayModelPlan, ASecondPlanOfTheSameIdIsRefusedAndTheFirstGoesOn) {
  std::optional<CancelRegistries> registries;
  AgentOptions o = options();
  // Copies the registries before the context is moved into the router. The sizes checked later, 1
  // and then 0, show that this copy follows the session's own entries.
  o.make_router = [&registries](SessionContext context) {
    registries = context.registries;
    return make_frame_router(std::move(context));
  };
  json result;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-3", {"m-hang"})));
    const int pid = co_await hanging_pull();
    EXPECT_GT(pid, 0);
    // The same id with another model: had the second plan been accepted, a command for m-new would
    // give it away at the end.
    EXPECT_TRUE(relay_->send_text(plan_frame("p-3", {"m-new"})));
    const Status refused =
        co_await until_event(R"(node:log {"level":"error","message":"model plan p-3 is already running"})");
    EXPECT_TRUE(refused) << refused.error().message();
    // Still one entry, and the cancel below reaches the first plan by it. If the refused plan had
    // replaced or removed the entry, the hanging pull could not be cancelled by id.
    EXPECT_EQ(registries->model_plans.size(), 1u);
    EXPECT_EQ(results_of("p-3"), 0u) << "the first is still pulling";
    EXPECT_TRUE(relay_->send_text(R"({"type":"model_plan_cancel","plan_id":"p-3"})"));
    result = co_await next("model_plan_result", 10s);
    // Leaves time for a second result to arrive, so that the count of one after the session means
    // something.
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(result, plan_result("p-3", json::array({outcome("m-hang", "cancelled", "model plan cancelled")})));
  EXPECT_EQ(results_of("p-3"), 1u) << "the refused one gets no answer";
  EXPECT_EQ(registries->model_plans.size(), 0u);
  for (const auto& argv : fake_->runs()) {
    EXPECT_FALSE(argv.size() > 2 && argv[2] == "m-new") << "the refused plan ran nothing";
  }
}

// No cancel frame is sent here. The end of the session itself must cancel the plan and still let
// the result out before the connection closes.
TEST_F(RelayModelPlan, TheResultStillReachesTheRelayWhenTheSessionStopsMidPlan) {
  int pid = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-4", {"m-hang", "m-b"})));
    pid = co_await hanging_pull();
    const bool finished = co_await finish(std::move(running), true, 10s);
    EXPECT_TRUE(finished) << "the stop does not hang on the plan";
  };
  ASSERT_TRUE(run_async(body(), 30s));
  ASSERT_EQ(results_of("p-4"), 1u);
  json result;
  // The body does not wait for the result, so it is taken from the frame record afterwards. The
  // count above has already shown that there is exactly one.
  for (const auto& f : relay_->frames()) {
    if (f.type == "model_plan_result") result = json::parse(f.data);
  }
  // The same two texts as for a cancel by the relay, but with an empty model list, since no
  // listing is started once the session has ended.
  EXPECT_EQ(result, ended_plan_result("p-4", {outcome("m-hang", "cancelled", "model plan cancelled"),
                                              outcome("m-b", "cancelled", "Model plan cancelled")}));
  EXPECT_EQ(plan_events("p-4").back(), event("p-4", "m-hang", "cancelled"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(RelayModelPlan, ACancelWhileThePlanWaitsForTheDeviceReportsEveryModelCancelledAndRunsNothing) {
  json result;
  bool held_at_result = false;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Another job holds the device, so the plan can be accepted but has to wait for its turn.
    auto holding = gate_.acquire("relay", "other-job");
    work_gate::WorkPermit permit = co_await std::move(holding);
    EXPECT_TRUE(relay_->send_text(plan_frame("p-5", {"m-a", "m-b"})));
    // Gives the plan time to reach its wait for the device before the cancel is sent.
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    EXPECT_TRUE(relay_->send_text(R"({"type":"model_plan_cancel","plan_id":"p-5"})"));
    result = co_await next("model_plan_result", 10s);
    // Read before the permit is released. If the other job is still the holder when the result is
    // in, the plan was answered without having had the device.
    held_at_result = gate_.current().job_id == "other-job";
    permit.release();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_TRUE(held_at_result) << "the plan never got the device";
  // Neither model was started, so both carry the capitalised text and there are no events. The
  // installed models are still listed, although another job holds the device.
  EXPECT_EQ(result, plan_result("p-5", {outcome("m-a", "cancelled", "Model plan cancelled"),
                                        outcome("m-b", "cancelled", "Model plan cancelled")}));
  EXPECT_TRUE(plan_events("p-5").empty());
  // The started event comes when the plan is accepted, not when it gets the device. The job state
  // is spelled "canceled", while the models' state is "cancelled"; the two must not be mixed up.
  EXPECT_EQ(jobs(), (std::vector<json>{
                        {{"job_id", "p-5"}, {"kind", "model-plan"}, {"state", "started"}, {"model_count", 2}},
                        {{"job_id", "p-5"}, {"kind", "model-plan"}, {"state", "canceled"}}}));
  EXPECT_EQ(pulls(), 0u) << "no preflight, no pull";
}

TEST_F(RelayModelPlan, AStopWhileAPlanWaitsBehindAnotherJobEndsAndTheNodeStartsAgainAtOnce) {
  lib::NodeState state;
  json first, second;
  const auto body = [&]() -> async::Awaitable<void> {
    app::AppHandle a = app();
    // The node gets the executor of this coroutine, so the session loop and the test take turns on
    // it. Each wait below has to be a co_await, or the loop would not move on.
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    a.executor = ex;
    a.session_loop = session_loop(options());
    auto starting = lib::start_node(a, state, gate_, "Studio", {"sdxl"}, relay_->url());
    const Status started = co_await std::move(starting);
    EXPECT_TRUE(started);
    co_await next("auth");
    auto holding = gate_.acquire("relay", "other-job");
    // Held in an optional so that reset() can give the device back at a chosen moment, in the
    // middle of the stop.
    std::optional<work_gate::WorkPermit> permit;
    work_gate::WorkPermit held = co_await std::move(holding);
    permit.emplace(std::move(held));
    EXPECT_TRUE(relay_->send_text(plan_frame("p-6", {"m-a"})));
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);

    // The stop waits for the other job, then ends the session; the waiting plan gives up.
    auto stopping = lib::stop_node(a, state, gate_);
    // Runs as a task of its own because the stop waits for the permit that this coroutine holds.
    // Awaiting it directly would block the release below, and neither would ever end.
    async::TaskHandle<void> stop = async::spawn_task(ex, std::move(stopping));
    auto pause = async::sleep_for(100ms);
    co_await std::move(pause);
    permit.reset();
    auto joining = stop.join();
    const std::optional<Status> stopped = co_await async::with_timeout(10s, std::move(joining));
    EXPECT_TRUE(stopped.has_value()) << "the stop hung";
    // Checks up to 500 times with 10 ms between, so about 5 s at most. The loop may still be
    // winding down when the stop returns.
    for (int i = 0; i < 500 && lib::node_running(state); ++i) {
      auto poll = async::sleep_for(10ms);
      co_await std::move(poll);
    }
    EXPECT_FALSE(lib::node_running(state)) << "the session loop hung";
    first = co_await next("model_plan_result", 5s);

    // Uses the same state and gate as before, so anything left behind by the first session would
    // hinder this start.
    auto restarting = lib::start_node(a, state, gate_, "Studio", {"sdxl"}, relay_->url());
    const Status restarted = co_await std::move(restarting);
    EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error().message());
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-7", {"m-a"})));
    second = co_await next("model_plan_result", 10s);
    auto signing_out = lib::sign_out(a, state, gate_);
    (void)co_await std::move(signing_out);
  };
  ASSERT_TRUE(run_async(body(), 40s));
  ASSERT_EQ(results_of("p-6"), 1u) << "the waiting plan still answers";
  EXPECT_EQ(first, ended_plan_result("p-6", json::array({outcome("m-a", "cancelled", "Model plan cancelled")})));
  // The new plan gets through its pull, which shows that the waiting plan left no claim on the
  // device behind.
  EXPECT_EQ(second, plan_result("p-7", json::array({outcome("m-a", "installed")})));
  // One connection per start: the stopped loop did not connect again on its own.
  EXPECT_EQ(relay_->connections(), 2u);
}

TEST_F(RelayModelPlan, AHungPreflightEndsWithEveryEndOfWorkAndTheNextSessionGetsTheDevice) {
  // The three ways the work can end. After a stop or a sign-out the test must start the node
  // again; after a dropped connection the running loop connects by itself.
  enum class End { stop, sign_out, relay_drop };
  struct Case {
    std::string name;
    End end;
    json result;  // the stuck plan's result; null: lost with the dropped connection
  };
  const std::vector<Case> cases = {
      {"drop", End::relay_drop, json()},
      // The stop does not wait the plan out: the session's end cancels it.
      {"stop", End::stop,
       ended_plan_result("stop", json::array({outcome("m-stuck", "cancelled", "model plan cancelled")}))},
      {"sign-out", End::sign_out,
       ended_plan_result("sign-out", json::array({outcome("m-stuck", "cancelled", "model plan cancelled")}))},
  };
  AgentOptions o = options();
  // Far longer than any end of work may take: none of them waits for the preflight's own limit.
  o.plan_limits.preflight = 30s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with a sign-out, which removes the stored sign-in, so the next one has to put
    // it back before it can start.
    save_fresh_token(token_);
    // A file left from the case before would make hanging_preflight() return at once with the pid
    // of a process that has already ended.
    std::filesystem::remove(preflight_pid_file());
    lib::NodeState state;
    json stuck, next_result;
    int pid = 0;
    const auto body = [&]() -> async::Awaitable<void> {
      app::AppHandle a = app();
      const async::Executor ex = co_await boost::asio::this_coro::executor;
      a.executor = ex;
      a.session_loop = session_loop(o);
      auto starting = lib::start_node(a, state, gate_, "Studio", {"sdxl"}, relay_->url());
      const Status started = co_await std::move(starting);
      EXPECT_TRUE(started);
      co_await next("auth");
      // The relay serves all the cases, so its count keeps growing. The later wait needs one more
      // than the count at this point, not a fixed number.
      const std::size_t connections = relay_->connections();
      EXPECT_TRUE(relay_->send_text(plan_frame(c.name, {"m-stuck"})));
      pid = co_await hanging_preflight();
      if (c.end == End::stop) {
        auto stopping = lib::stop_node(a, state, gate_);
        // The 10 s limit is well below the preflight's own 30 s, so a stop that only sat out the
        // preflight would fail here.
        const bool stopped = co_await async::with_timeout(10s, std::move(stopping));
        EXPECT_TRUE(stopped) << "the stop waited for the hung preflight";
      } else if (c.end == End::sign_out) {
        auto signing_out = lib::sign_out(a, state, gate_);
        const std::optional<Status> out = co_await async::with_timeout(10s, std::move(signing_out));
        EXPECT_TRUE(out.has_value()) << "the sign-out hung";
        EXPECT_FALSE(std::filesystem::exists(sign_in()));
      } else {
        EXPECT_TRUE(relay_->drop());
      }
      if (c.end != End::relay_drop) {
        // Reads the stuck plan's answer before the next session starts. It goes by plan id, so a
        // result of another plan is not taken for it.
        stuck = co_await result_of(c.name);
        for (int i = 0; i < 500 && lib::node_running(state); ++i) {
          auto poll = async::sleep_for(10ms);
          co_await std::move(poll);
        }
        EXPECT_FALSE(lib::node_running(state)) << "the session loop hung";
        // After a sign-out there is no stored sign-in left, and the start below needs one.
        save_fresh_token(token_);
        auto restarting = lib::start_node(a, state, gate_, "Studio", {"sdxl"}, relay_->url());
        const Status restarted = co_await std::move(restarting);
        EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error().message());
      }
      // Covers both routes: the reconnect after a drop and the new start after a stop or sign-out.
      // The plan must go to the new connection.
      const Status reconnected = co_await relay_->wait_for_connections(connections + 1, 10000ms);
      EXPECT_TRUE(reconnected) << (reconnected ? "" : reconnected.error().message());
      co_await next("auth");
      EXPECT_TRUE(relay_->send_text(plan_frame("next-" + c.name, {"m-new"})));
      next_result = co_await result_of("next-" + c.name);
      auto signing_out = lib::sign_out(a, state, gate_);
      (void)co_await async::with_timeout(10s, std::move(signing_out));
      // The loop works with `state`, which ends with this round of the for loop, so it is given
      // time to finish first.
      for (int i = 0; i < 500 && lib::node_running(state); ++i) {
        auto poll = async::sleep_for(10ms);
        co_await std::move(poll);
      }
    };
    ASSERT_TRUE(run_async(body(), 90s));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << "the preflight was killed";
    // After a drop the stuck plan's result is never read, so there is nothing to compare. In the
    // other cases the result must match in full, including the empty model list.
    if (!c.result.is_null()) {
      EXPECT_EQ(stuck, c.result);
    }
    EXPECT_EQ(next_result, plan_result("next-" + c.name, json::array({outcome("m-new", "installed")})))
        << "the next session's plan got the device";
  }
}

TEST_F(RelayModelPlan, APlanCancelledByTheSessionsEndStartsNoListingAndEndsCanceled) {
  // Replaces the runtime that the constructor pinned and points fake_ at the new one. The options
  // are taken afterwards, so the session runs the fake whose listing hangs.
  fake_ = &runtime_.pin(dir_ / "hung-listing-runtime", scenario(pid_file(), true));
  AgentOptions o = options();
  o.runtime = runtime_.runtime();
  // Keeps the grace for running jobs far below the 10 s that finish() allows, so waiting out the
  // grace cannot by itself fail the test.
  o.timings.job_grace = 500ms;
  // The inventory's own status probe would hang too: only the plan's listing may run it.
  o.collect_inventory = fallback_collector(o.inventory_sources);
  int pid = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(plan_frame("p-8", {"m-hang"})));
    pid = co_await hanging_pull();
    // The session's end kills the pull; no listing follows it (one would hang here).
    const bool finished = co_await finish(std::move(running), true, 10s);
    EXPECT_TRUE(finished) << "the session's end waits for the plan without end";
  };
  ASSERT_TRUE(run_async(body(), 30s));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  // The hanging listing would write this file as soon as it ran, so its absence shows that none
  // was started, not merely that one was killed in time.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "listing.pid")) << "a listing started after the session's end";
  EXPECT_EQ(results_of("p-8"), 1u) << "the plan still answers before the writer ends";
  EXPECT_EQ(jobs(), (std::vector<json>{
                        {{"job_id", "p-8"}, {"kind", "model-plan"}, {"state", "started"}, {"model_count", 1}},
                        {{"job_id", "p-8"}, {"kind", "model-plan"}, {"state", "canceled"}}}));
  EXPECT_FALSE(gate_.current().busy) << "the next session starts on a free gate";
}

}  // namespace
}  // namespace node_lib::agent
