// One relay session against the fake relay: the announcement, the background tasks, frame hand-over
// and the teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "agent/run_agent.hpp"
#include "core/process_activity.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/raw_server.hpp"
#include "fakes/test_ca.hpp"
#include "runtime/invoke.hpp"
#include "support/cancel_flag.hpp"
#include "support/timer.hpp"
#include "support/trim.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

class RelaySession : public node_test::AgentSessionTest {};

// No hosting variables, host name or processor count.
const InventorySources kNoMachine{env::Env(), [] { return std::optional<std::string>(); },
                                  [] { return std::optional<std::uint32_t>(); }};

// Frame texts from the first connection, in arrival order.
std::vector<std::string> types_of(const std::vector<node_test::RelayFrame>& frames) {
  // A frame without a type still takes a place, as "?", so that an index into the result is the
  // frame's position in the arrival order.
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.type.value_or("?"));
  return out;
}

// The type is optional, and an empty optional never equals a string, so untyped frames are not
// counted.
std::size_t count_of(const std::vector<node_test::RelayFrame>& frames, const std::string& type) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.type == type ? 1 : 0;
  return n;
}

// Shared by the recording assertion and the test body. The lock covers both sides, and get()
// returns a copy so that no caller keeps a reference into the vector once the lock is released.
struct ActivityLog {
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return calls;
  }
};

// Holds the log by shared pointer, because the test still reads it after the assertion has been
// ended and destroyed.
class RecordingAssertion final : public platform::ActivityAssertion {
 public:
  explicit RecordingAssertion(std::shared_ptr<ActivityLog> log) : log_(std::move(log)) {}
  void begin(std::uint64_t, std::string_view) override { log_->add("begin"); }
  void end() override { log_->add("end"); }

 private:
  std::shared_ptr<ActivityLog> log_;
};

// The "auth" the fixture's node announces: the configuration-only inventory of its models and
// machine, a free gate.
json expected_auth(const AgentOptions& o, const app::NodeConfig& c) {
  // Goes through the real encoder and back into JSON, so the tests compare values and not the text
  // or its key order. The version literal has to match what the node announces, or each comparison
  // with this document fails.
  const NodeInventory inv = fallback_inventory(c.models, o.inventory_sources);
  protocol::AgentMessage::Auth auth{c.device_id, c.device_name, "0.2.24", inv.capabilities, inv.system, inv.runtime,
                                    inv.capacity, protocol::AgentAvailability{"online", std::nullopt, "node"}};
  return json::parse(protocol::encode_agent_message(auth));
}

// Follows one session from the announcement to the end: auth, a first ping, one probed inventory,
// then a stop after which no frame may arrive. The activity must span the same stretch, with one
// begin and one end.
TEST_F(RelaySession, AnnouncesThenPingsAndSendsTheInventoryOnceAndWritesNothingAfterTheEnd) {
  auto activity = std::make_shared<ActivityLog>();
  AgentOptions o = options();
  o.begin_activity = [activity] {
    return process_activity::platform::begin_node_runtime_activity(
        [activity] { return std::make_unique<RecordingAssertion>(activity); });
  };
  std::chrono::steady_clock::time_point ended;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    const json auth = co_await next("auth");
    EXPECT_EQ(auth, expected_auth(o, config()));
    // The configured ids are " sdxl", "flux" and "sdxl". Trimmed, sorted and without the duplicate
    // they give these two.
    EXPECT_EQ(auth["capabilities"]["models"], json::parse(R"(["flux","sdxl"])"));
    const json ping = co_await next("ping");
    EXPECT_EQ(ping["telemetry"]["thermal_state"], "unknown") << "a ping at once, although the period is an hour";
    const json inventory = co_await next("inventory_update");
    // The update is expected to be the auth document without the identity, version and
    // availability fields and with its own type. Only the fields that probing changes are then
    // overwritten.
    json from_auth = expected_auth(o, config());
    from_auth.erase("device_id");
    from_auth.erase("device_name");
    from_auth.erase("version");
    from_auth.erase("availability");
    from_auth["type"] = "inventory_update";
    // The default collector probes: the fake runtime answers only "--version", its status is no status
    // document, no command group answers, and no system tool exists.
    from_auth["capabilities"]["video_request_controls"] = 1;
    from_auth["capabilities"]["models"] = json::array();
    from_auth["system"]["accelerators"] = json::parse(R"([{"backend":"metal","name":"Apple Silicon GPU","index":0}])");
    from_auth["runtime"]["ostrel_version"] = "ostrel 9.9.9";
    EXPECT_EQ(inventory, from_auth) << "the default collector reports what the probes found";
    // Checked while the session is still running: the activity has begun and must not have ended
    // yet.
    EXPECT_EQ(activity->get(), std::vector<std::string>{"begin"});
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
    // Taken as soon as the loop has returned. The wait that follows lets the relay see the
    // connection end, so a late frame would already be recorded when the arrival times are
    // compared with this moment.
    ended = std::chrono::steady_clock::now();
    const Status gone = co_await relay_->wait_for_end(1, 5s);
    EXPECT_TRUE(gone) << gone.error().message();
  };
  ASSERT_TRUE(run_async(body(), 30s));

  const auto frames = relay_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, "auth") << "auth comes first";
  EXPECT_EQ(count_of(frames, "inventory_update"), 1u);
  EXPECT_EQ(count_of(frames, "availability_update"), 0u) << "the gate was free throughout";
  for (const auto& f : frames) EXPECT_LE(f.at, ended) << "a frame arrived after the loop had returned";
  EXPECT_EQ(relay_->connections(), 1u);
  const auto upgrades = relay_->upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, "/agent");
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "authenticating with Relay", "stopped"}));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(activity->get(), (std::vector<std::string>{"begin", "end"}));
}

TEST_F(RelaySession, ABusyGateAtConnectAddsOneAvailabilityUpdateAndEveryChangeIsReported) {
  // Draining starts before the session does, so the gate is already busy when the auth message is
  // put together.
  gate_.begin_drain();
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    const json auth = co_await next("auth");
    EXPECT_EQ(auth["availability"],
              json::parse(R"({"status":"busy","current_job_id":"local:node-control:draining","source":"node-control"})"));
    const json first = co_await next("availability_update");
    EXPECT_EQ(first, json::parse(R"({"type":"availability_update","status":"busy",)"
                                 R"("current_job_id":"local:node-control:draining","source":"node-control"})"));
    // Waiting for the ping before resuming shows that the update above came from the connect
    // itself and that background work has begun before the gate changes again.
    co_await next("ping");
    gate_.resume();
    const json resumed = co_await next("availability_update");
    EXPECT_EQ(resumed, json::parse(R"({"type":"availability_update","status":"online","source":"node"})"));
    {
      // The permit lives only in this block. Its destruction at the closing brace frees the gate,
      // and that release is what the "online" update after the block reports.
      auto acquiring = gate_.acquire("relay", "job-1");
      work_gate::WorkPermit permit = co_await std::move(acquiring);
      const json busy = co_await next("availability_update");
      EXPECT_EQ(busy, json::parse(R"({"type":"availability_update","status":"busy","current_job_id":"job-1","source":"relay"})"));
    }
    const json idle = co_await next("availability_update");
    // Compared as a whole document, so an idle update that still carried a "current_job_id" would
    // fail.
    EXPECT_EQ(idle, json::parse(R"({"type":"availability_update","status":"online","source":"node"})"));
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const auto types = types_of(relay_->frames());
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "auth");
  EXPECT_EQ(types[1], "availability_update") << "the busy gate at connect, before any task";
  // The four are draining at connect, online after the resume, busy with "job-1", and online after
  // the permit is released.
  EXPECT_EQ(count_of(relay_->frames(), "availability_update"), 4u);
}

// Replaces the system tools, processor count and clock with fixed answers, so every telemetry
// sample is known in advance. Only the ping's own timestamp still follows real time.
TEST_F(RelaySession, PingsCarryATelemetrySampleEveryPeriod) {
  node_test::FakeTools tools(dir_ / "tools");
  AgentOptions o = options();
  o.timings.ping_period = 150ms;
  o.hardware.programs.pmset = tools.tool("pmset");
  tools.on("pmset", {"-g", "batt"}, {"Now drawing from 'AC Power'\n -InternalBattery-0\t85%; charged;\n"});
  tools.on("pmset", {"-g"}, {"System-wide power settings:\n lowpowermode 0\n"});
  o.hardware.programs.sysctl = tools.tool("sysctl");
  tools.on("sysctl", {"-n", "vm.loadavg"}, {"{ 12.00 1.00 1.00 }\n"});
  // The load average of 12.00 over 8 processors would be 150 percent; the expected sample shows it
  // capped at 100.0.
  o.hardware.logical_processors = [] { return std::optional<std::uint32_t>(8); };
  // These seconds since the epoch are 2026-03-04 05:06:07 UTC, the "sampled_at" expected below.
  o.hardware.clock = [] { return time::TimePoint(std::chrono::seconds(1772600767)); };
  // What the tools print is checked here, not the cut-off: on a loaded machine one start of a fake
  // tool can take longer than the 3 seconds a real one gets, and its values would be dropped.
  o.hardware.limits.time = 20s;
  const auto before = std::chrono::system_clock::now();
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    std::vector<json> pings;
    for (int i = 0; i < 3; ++i) pings.push_back(co_await next("ping"));
    for (const json& p : pings) {
      EXPECT_EQ(p["telemetry"], json::parse(R"({"sampled_at":"2026-03-04T05:06:07+00:00","cpu_load_percent":100.0,)"
                                           R"("power_source":"ac","battery_percent":85.0,"low_power_mode":false,)"
                                           R"("thermal_state":"unknown"})"));
      // Only the type is checked here, since this stamp does not come from the fixed clock. Its
      // value is compared with the system clock after the run.
      EXPECT_TRUE(p["timestamp_ms"].is_number_unsigned());
    }
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  std::vector<std::uint64_t> stamps;
  for (const auto& f : relay_->frames()) {
    if (f.type == "ping") stamps.push_back(f.json()["timestamp_ms"].get<std::uint64_t>());
  }
  // Fatal if there are fewer, because the checks below read the first and the third stamp.
  ASSERT_GE(stamps.size(), 3u);
  // Stamped at the ticks, before the sample is taken. The ticks keep to the schedule from the
  // start: a first tick that woke late is followed sooner, so the third is measured from the start.
  const auto before_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_GE(stamps[0], before_ms);
  // With ticks due at 0, 150 and 300 ms after the start, the third stamp should lie about 300 ms
  // after `before`. Ten milliseconds of tolerance leave a lower bound of 290.
  EXPECT_GE(stamps[2] - before_ms, 2u * 150u - 10u);
}

TEST_F(RelaySession, TheInventoryTaskSendsWhatTheGivenCollectorFindsWithThePinnedRuntime) {
  AgentOptions o = options();
  auto models_seen = std::make_shared<std::vector<std::string>>();
  // The shared pointer lets the collector, which runs inside the session, hand the ids it was
  // given back to the test for the check after the run.
  o.collect_inventory = [models_seen](runtime::Runtime rt, std::vector<std::string> models)
      -> async::Awaitable<NodeInventory> {
    *models_seen = models;
    NodeInventory inv = fallback_inventory(models, kNoMachine);
    // Asks the runtime passed in as an argument, so the version in the update can only be right if
    // the session gave the collector the pinned one.
    auto asking = ostrel::ostrel_output(std::move(rt), {"--version"});
    Result<ostrel::Output> version = co_await std::move(asking);
    // A failed call is not an error here: the inventory then goes out with the fallback's runtime
    // fields unchanged.
    if (version) inv.runtime.ostrel_version = std::string(text::trim_unicode(version->stdout_data));
    co_return inv;
  };
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    const json inventory = co_await next("inventory_update");
    EXPECT_EQ(inventory["runtime"]["ostrel_version"], "ostrel 9.9.9");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // The leading blank and the duplicate are still there. The cleaning seen in the announced model
  // list is not applied to what the collector receives.
  EXPECT_EQ(*models_seen, (std::vector<std::string>{" sdxl", "flux", "sdxl"})) << "the configured ids as given";
  EXPECT_EQ(count_of(relay_->frames(), "inventory_update"), 1u);
}

// A router whose text frames run `on_text` in the reading loop.
class ScriptedRouter final : public FrameRouter {
 public:
  using OnText = std::function<void(SessionContext&, const std::string&)>;
  // Keeps the whole context, so that the script can reach the session's outbox and its task group
  // through the reference it is given.
  ScriptedRouter(SessionContext context, OnText on_text) : context_(std::move(context)), on_text_(std::move(on_text)) {}
  async::Awaitable<void> route_text(std::string text) override {
    on_text_(context_, text);
    co_return;
  }
  // Scripts deal with text only. Binary frames are dropped, and cancel_all has nothing to stop, so
  // tasks started by a script get no request to end from this router.
  async::Awaitable<void> route_binary(std::string) override { co_return; }
  async::Awaitable<void> cancel_all() override { co_return; }

 private:
  SessionContext context_;
  OnText on_text_;
};

RouterFactory scripted(ScriptedRouter::OnText on_text) {
  // The script is copied into the factory and again into each router, so a router does not depend
  // on the factory's lifetime.
  return [on_text](SessionContext context) { return std::make_unique<ScriptedRouter>(std::move(context), on_text); };
}

TEST_F(RelaySession, WhatWasQueuedBeforeTheStopIsStillWrittenThenTheCloseSaysGoingAway) {
  AgentOptions o = options();
  o.make_router = scripted([](SessionContext& ctx, const std::string& text) {
    if (text != "burst") return;
    // All 200 frames are queued in one call without suspending, numbered 0 to 199 so that a lost,
    // repeated or reordered frame shows.
    for (int i = 0; i < 200; ++i) ctx.outbox.send_text(R"({"type":"burst","n":)" + std::to_string(i) + "}");
  });
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text("burst"));
    // Waits for one burst frame only and then stops, so that the stop can come while others are
    // still queued.
    co_await next("burst");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
    // The relay's records are read after the run, so its side of the connection must have ended
    // first; otherwise the last frames or the close could be missing from them.
    const Status gone = co_await relay_->wait_for_end(1, 5s);
    EXPECT_TRUE(gone) << gone.error().message();
  };
  ASSERT_TRUE(run_async(body(), 30s));
  std::vector<int> numbers;
  for (const auto& f : relay_->frames()) {
    if (f.type == "burst") numbers.push_back(f.json()["n"].get<int>());
  }
  ASSERT_EQ(numbers.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(numbers[i], i);
  const std::optional<node_test::RelayClose> close = relay_->close_of(1);
  ASSERT_TRUE(close.has_value());
  // 1001 is the WebSocket close code for an endpoint that is going away.
  EXPECT_EQ(close->code, 1001);
  EXPECT_EQ(close->reason, "going away");
  // If the number of frames before the close equals the total, none was written after it.
  EXPECT_EQ(close->frames_before, relay_->frames().size()) << "after the last results";
}

TEST_F(RelaySession, ARequestTaskThatThrowsIsLoggedAndTheSessionGoesOn) {
  AgentOptions o = options();
  o.make_router = scripted([](SessionContext& ctx, const std::string& text) {
    // The lambda captures nothing and takes its data by value. The arguments live in the
    // coroutine's own frame, so the task can go on after the lambda and the routing call are gone.
    auto task = [](std::string t, Outbox out) -> async::Awaitable<void> {
      if (t == "boom") throw std::runtime_error("boom");
      out.send_text(R"({"type":"echo"})");
      co_return;
    };
    // Spawned and not awaited, so the exception surfaces in the task group and not in the reading
    // loop.
    ctx.tasks->spawn(task(text, ctx.outbox));
  });
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text("boom"));
    // "fine" is sent only once the failure has been logged, so the echo shows that the session
    // still handles frames after it.
    const Status logged = co_await until_event(R"(node:log {"level":"error","message":"relay request task failed: boom"})");
    EXPECT_TRUE(logged) << logged.error().message();
    EXPECT_TRUE(relay_->send_text("fine"));
    co_await next("echo");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(logs(), std::vector<std::string>{"error relay request task failed: boom"});
  // A single connection shows that the failure did not lead to a reconnect.
  EXPECT_EQ(relay_->connections(), 1u);
}

// What the teardown did to the requests of a session.
struct TeardownProbe {
  async::CancelFlag cancel;  // raised by the router's cancel_all
  int cancel_calls = 0;
  bool stubborn_unwound = false;
};

// Ends once the session asks it to, and says so.
async::Awaitable<void> obedient_request(Outbox out, async::CancelReceiver cancel) {
  // Tells the test that the request is running. A stop sent before this could find no request to
  // cancel.
  out.send_text(R"({"type":"working","name":"obedient"})");
  co_await async::until_cancelled(std::move(cancel));
  out.send_text(R"({"type":"cancelled"})");
}

// Ignores the request to stop; only the abort after the grace ends it.
async::Awaitable<void> stubborn_request(Outbox out, std::shared_ptr<TeardownProbe> probe) {
  // The destructor runs whether the coroutine finishes or is destroyed while suspended. The hour's
  // sleep is far beyond the test's 30 seconds, so a set flag means the request was stopped, and
  // the "never" frame must not appear.
  struct Unwound {
    std::shared_ptr<TeardownProbe> probe;
    ~Unwound() { probe->stubborn_unwound = true; }
  } unwound{probe};
  out.send_text(R"({"type":"working","name":"stubborn"})");
  co_await async::sleep_for(std::chrono::hours(1));
  out.send_text(R"({"type":"never"})");
}

class TeardownRouter final : public FrameRouter {
 public:
  TeardownRouter(SessionContext context, std::shared_ptr<TeardownProbe> probe)
      : context_(std::move(context)), probe_(std::move(probe)) {}
  async::Awaitable<void> route_text(std::string text) override {
    // Subscribes when the request starts, which gives each obedient request its own receiver of
    // the one flag.
    if (text == "obedient") context_.tasks->spawn(obedient_request(context_.outbox, probe_->cancel.subscribe()));
    if (text == "stubborn") context_.tasks->spawn(stubborn_request(context_.outbox, probe_));
    co_return;
  }
  async::Awaitable<void> route_binary(std::string) override { co_return; }
  // Only raises the flag and returns; it does not wait for the requests. The waiting and the final
  // abort are left to the session, which is what the test measures.
  async::Awaitable<void> cancel_all() override {
    ++probe_->cancel_calls;
    probe_->cancel.cancel();
    co_return;
  }

 private:
  SessionContext context_;
  std::shared_ptr<TeardownProbe> probe_;
};

TEST_F(RelaySession, TheTeardownCancelsRequestsGivesThemTheGraceAndStopsTheRest) {
  auto probe = std::make_shared<TeardownProbe>();
  AgentOptions o = options();
  o.timings.teardown_grace = 300ms;
  o.make_router = [probe](SessionContext context) { return std::make_unique<TeardownRouter>(std::move(context), probe); };
  std::chrono::steady_clock::duration stopping{};
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text("obedient"));
    EXPECT_TRUE(relay_->send_text("stubborn"));
    // One for each request, in whichever order they start. Both must be running before the stop,
    // or the grace would not be put to the test.
    co_await next("working");
    co_await next("working");
    EXPECT_EQ(probe->cancel_calls, 0);
    const auto stop_at = std::chrono::steady_clock::now();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
    stopping = std::chrono::steady_clock::now() - stop_at;
    const Status gone = co_await relay_->wait_for_end(1, 5s);
    EXPECT_TRUE(gone) << gone.error().message();
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(probe->cancel_calls, 1);
  EXPECT_TRUE(probe->stubborn_unwound) << "the request that ignored the stop was stopped";
  // The obedient request ends as soon as it is asked, so it is the stubborn one that makes the
  // stop last the full 300 ms.
  EXPECT_GE(stopping, 300ms) << "the stubborn request had its grace";
  const auto frames = relay_->frames();
  // This frame is queued only after the cancel, so its arrival shows that the outbox is still
  // being written during the teardown.
  EXPECT_EQ(count_of(frames, "cancelled"), 1u) << "what a cancelled request queued is still written";
  EXPECT_EQ(count_of(frames, "never"), 0u);
  EXPECT_TRUE(logs().empty()) << "stopping a request is no failure";
}

TEST_F(RelaySession, ARelayThatNeverAnswersTheCloseDoesNotHoldTheEnd) {
  node_test::RawReply reply;
  // The server completes the WebSocket upgrade and keeps the connection open but does not answer
  // the close, so only the node's own timeout can end the wait.
  reply.websocket_upgrade = true;
  reply.hold_open = true;
  reply.deaf = true;
  node_test::RawServer deaf(reply);
  AgentOptions o = options();
  o.timings.close_timeout = 300ms;
  app::NodeConfig cfg = config();
  // Points the node at this server and not at the fixture's fake relay. No frames can be awaited
  // there, so the test follows the node's status events.
  cfg.relay_url = deaf.url("ws", "/agent");
  std::chrono::steady_clock::duration stopping{};
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, cfg);
    Running running = co_await std::move(starting);
    const Status authenticating = co_await until_event(
        R"(node:status {"connected":false,"message":"authenticating with Relay","running":true})");
    EXPECT_TRUE(authenticating) << authenticating.error().message();
    const auto stop_at = std::chrono::steady_clock::now();
    const bool finished = co_await finish(std::move(running), true, 5s);
    EXPECT_TRUE(finished) << "a silent relay held the end";
    stopping = std::chrono::steady_clock::now() - stop_at;
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // Both bounds matter: an end before 300 ms would mean the close timeout was skipped, and one
  // after 3 s that something else held the stop.
  EXPECT_GE(stopping, 300ms) << "the relay had its time to answer";
  EXPECT_LT(stopping, 3s);
}

TEST_F(RelaySession, TheDefaultRouterLogsAFrameThatDoesNotDecode) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text("not json"));
    // The argument is the total number of events so far, not the number of new ones.
    const Status first = co_await until_events(3);  // connecting, authenticating, the log
    EXPECT_TRUE(first) << first.error().message();
    // Handled in arrival order: neither of the next two gives anything, the last logs again.
    EXPECT_TRUE(relay_->send_binary("ASR1"));
    EXPECT_TRUE(relay_->send_text(R"({"type":"something_new"})"));
    EXPECT_TRUE(relay_->send_text("[1]"));
    // Only "[1]" should bring the total to four. The log check after the run expects exactly two
    // lines, so an extra one from the binary or the unknown frame would fail it.
    const Status second = co_await until_events(4);
    EXPECT_TRUE(second) << second.error().message();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("error ")) << line;
    // "error " is six characters long, so a longer line has some message after the level.
    EXPECT_GT(line.size(), 6u) << "the decoder's text";
  }
  EXPECT_EQ(relay_->connections(), 1u);
}

TEST_F(RelaySession, TheFreeMemoryIsGivenBackOnceALargeFrameHasBeenHandled) {
  auto released = std::make_shared<std::atomic<int>>(0);
  AgentOptions o = options();
  o.release_memory = [released] { released->fetch_add(1); };
  // Until the count reaches `n` (bounded), then a moment for a call too many.
  const auto released_reaches = [released](int n) -> async::Awaitable<int> {
    // At most 250 waits of 20 ms, about 5 seconds. With `n` at 0 the loop is skipped and only the
    // settling pause remains, which is how the test checks that no call came.
    for (int i = 0; i < 250 && released->load() < n; ++i) {
      auto waiting = async::sleep_for(20ms);
      co_await std::move(waiting);
    }
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    co_return released->load();
  };
  // 2u << 20 is 2,097,152 bytes, or 2 MiB.
  const std::string large_text(2u << 20, 'x');  // not JSON: handled by logging it
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text("not json"));
    const Status small = co_await until_events(3);  // connecting, authenticating, the log
    EXPECT_TRUE(small) << small.error().message();
    EXPECT_EQ(co_await released_reaches(0), 0) << "a small frame leaves the allocator alone";
    EXPECT_TRUE(relay_->send_text(large_text));
    const Status large = co_await until_events(4);
    EXPECT_TRUE(large) << large.error().message();
    // The count is never reset: 1 after the large text, 2 after the large binary, and still 2
    // after the small frames.
    EXPECT_EQ(co_await released_reaches(1), 1) << "once after the large text frame";
    // This frame brings no event to wait for, so the release count itself shows that it has been
    // handled.
    EXPECT_TRUE(relay_->send_binary(std::string(2u << 20, '\0')));
    EXPECT_EQ(co_await released_reaches(2), 2) << "once after the large binary frame";
    EXPECT_TRUE(relay_->send_binary("ASR1"));
    EXPECT_TRUE(relay_->send_text("[1]"));
    // Frames are handled in order, so the log for "[1]" means that the small binary frame before
    // it is done as well.
    const Status last = co_await until_events(5);
    EXPECT_TRUE(last) << last.error().message();
    EXPECT_EQ(co_await released_reaches(2), 2) << "small frames leave it alone";
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
}

TEST_F(RelaySession, ASecureRelayIsReachedWithTheGivenRoots) {
  const node_test::TestCa ca = node_test::make_test_ca();
  // Replaces the fixture's relay before config() is called for the session, because the configured
  // URL follows the current relay.
  relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, ca.server});
  AgentOptions o = options();
  // The node is given the test root alone, the one that belongs to the relay's certificate.
  o.roots = platform::TlsRoots::from_pem(ca.root_pem);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    const json auth = co_await next("auth");
    EXPECT_EQ(auth["device_id"], "dev-1");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  // Makes sure the session really goes over TLS; with a plain URL the test would pass without
  // using the roots.
  ASSERT_TRUE(config().relay_url.starts_with("wss://"));
  ASSERT_TRUE(run_async(body(), 30s));
}

TEST_F(RelaySession, ABlankDeviceIdIsAnnouncedAsTheHostName) {
  struct Case {
    std::string device_id;
    std::optional<std::string> host;
    std::string announced;
  };
  // Blank includes whitespace alone, as " \t " shows. The announced id is "node-" followed by the
  // host name, or by "unknown" when there is none.
  const Case cases[] = {{"", "studio.local", "node-studio.local"},
                        {" \t ", "studio.local", "node-studio.local"},
                        {"", std::nullopt, "node-unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    // A new relay for each case keeps the frames of one session apart from those of the next.
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
    AgentOptions o = options();
    // Copies the host name into the lambda, so the options hold no reference to the loop's case.
    o.inventory_sources.host_name = [host = c.host] { return host; };
    app::NodeConfig cfg = config();
    cfg.device_id = c.device_id;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(o, cfg);
      Running running = co_await std::move(starting);
      const json auth = co_await next("auth");
      EXPECT_EQ(auth["device_id"], c.announced);
      // An unknown host leaves the "hostname" key out altogether; "unknown" appears only in the
      // device id.
      EXPECT_EQ(auth["system"].contains("hostname"), c.host.has_value());
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    ASSERT_TRUE(run_async(body(), 30s));
  }
}

}  // namespace
}  // namespace node_lib::agent
