// The session's background tasks alone: they write into an outbox the test drains, no WebSocket.
#include "agent/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/request_tasks.hpp"
#include "core/node_files.hpp"
#include "fakes/fake_account_service.hpp"
#include "support/json_write.hpp"
#include "support/watch.hpp"
#include "support/task.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;

// No hosting variables, host name or processor count.
const InventorySources kNoMachine{env::Env(), [] { return std::optional<std::string>(); },
                                  [] { return std::optional<std::uint32_t>(); }};

// The next text the tasks queued, parsed.
async::Awaitable<nlohmann::json> next_message(OutboxReceiver& queue) {
  std::optional<std::string> text = co_await queue.receive();
  // An ended queue gives a JSON string, which differs from any message object. A comparison then
  // fails with a readable text instead of reading an empty optional.
  if (!text) co_return nlohmann::json("queue ended");
  co_return nlohmann::json::parse(*text);
}

TEST(GateWatcher, ReportsEveryChangeByTheOneRule) {
  work_gate::DeviceWorkGate gate;
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    // The subscription is made before the task is spawned, so no change after this point can slip
    // by before the watcher first runs.
    auto watching = run_gate_watcher(gate.subscribe(), outbox);
    async::TaskHandle<void> watcher = async::spawn_task(ex, std::move(watching));
    std::vector<nlohmann::json> seen;
    {
      // The braces limit the permit's life: leaving them frees the device, and that is the change
      // the next message reports.
      auto acquiring = gate.acquire("relay", "job-1");
      work_gate::WorkPermit permit = co_await std::move(acquiring);
      // Reading a message after each change keeps the changes apart. Several made before the
      // watcher runs would be reported as one.
      seen.push_back(co_await next_message(queue));
    }
    seen.push_back(co_await next_message(queue));
    // Draining without a holder still counts as busy, under the source node-control, until resume
    // makes the node available again.
    gate.begin_drain();
    seen.push_back(co_await next_message(queue));
    gate.resume();
    seen.push_back(co_await next_message(queue));
    {
      // A plan takes the gate under the relay's source, so its id is reported unchanged, without
      // the local: prefix.
      auto acquiring = gate.acquire("relay", "model-plan:p1");
      work_gate::WorkPermit permit = co_await std::move(acquiring);
      seen.push_back(co_await next_message(queue));
    }
    seen.push_back(co_await next_message(queue));
    const std::vector<std::string> want = {
        R"({"type":"availability_update","status":"busy","current_job_id":"job-1","source":"relay"})",
        R"({"type":"availability_update","status":"online","source":"node"})",
        R"({"type":"availability_update","status":"busy","current_job_id":"local:node-control:draining","source":"node-control"})",
        R"({"type":"availability_update","status":"online","source":"node"})",
        R"({"type":"availability_update","status":"busy","current_job_id":"model-plan:p1","source":"relay"})",
        R"({"type":"availability_update","status":"online","source":"node"})",
    };
    // This is a coroutine, where the ASSERT macros cannot be used because they contain a plain
    // return. The loop below therefore checks both sizes itself.
    EXPECT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size() && i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], nlohmann::json::parse(want[i])) << i;
    }
    EXPECT_EQ(queue.size(), 0u) << "one message per change, none at the start";

    // A closed queue ends the watcher at the next change.
    queue = OutboxReceiver();
    // The watcher sleeps until the gate changes and notices the closed queue when it tries to
    // send. Without this change the join below would not finish.
    gate.begin_drain();
    auto joining = watcher.join();
    Status joined = co_await std::move(joining);
    EXPECT_TRUE(joined.ok());
  };
  ASSERT_TRUE(run_async(body()));
}

TEST(GateWatcher, ReportsChangesSeenTogetherOnceWithTheNewestState) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    // Held in an optional so that the test can destroy the gate while the watcher still waits on
    // its subscription.
    std::optional<work_gate::DeviceWorkGate> gate(std::in_place);
    auto watching = run_gate_watcher(gate->subscribe(), outbox);
    // Written before the watcher first runs.
    gate->begin_drain();
    // The gate is back in the state it started in, yet one message is still expected: the watcher
    // reacts to a change having happened, not to a difference from the last state.
    gate->resume();
    async::TaskHandle<void> watcher = async::spawn_task(ex, std::move(watching));
    const nlohmann::json first = co_await next_message(queue);
    EXPECT_EQ(first, nlohmann::json::parse(R"({"type":"availability_update","status":"online","source":"node"})"));
    // The gate gone: the watcher ends.
    gate.reset();
    auto joining = watcher.join();
    Status joined = co_await std::move(joining);
    EXPECT_TRUE(joined.ok());
    // The intermediate draining state was not sent, and the end of the gate adds no message of its
    // own.
    EXPECT_EQ(queue.size(), 0u);
  };
  ASSERT_TRUE(run_async(body()));
}

// Describes a machine whose five tools do not exist, so the telemetry does not depend on the host
// running the test. The source and the processor count are fixed for the same reason.
hardware::Options quiet_machine(const std::filesystem::path& missing) {
  hardware::Options o;
  o.source = platform::Source::macos_tools;
  o.programs = {missing.string(), missing.string(), missing.string(), missing.string(), missing.string()};
  o.logical_processors = [] { return std::optional<std::uint32_t>(8); };
  // This instant is 2026-03-04T05:06:07 UTC, the sampled_at text that the ping test expects.
  o.clock = [] { return time::TimePoint(std::chrono::seconds(1772600767)); };
  return o;
}

TEST(Ping, AtOnceAndThenEveryPeriodWithATelemetrySample) {
  node_test::TempDir dir;
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    // Taken before the task is spawned, so it is a lower bound for the start of the ping schedule.
    const auto before = std::chrono::system_clock::now();
    auto pinging = run_ping(outbox, 30ms, quiet_machine(dir / "missing"));
    async::TaskHandle<void> ping = async::spawn_task(ex, std::move(pinging));
    // Gives up the test's own sending handle. If the task ended early, the queue would then end
    // too and next_message would return, instead of waiting for a sender that has nothing to send.
    outbox.reset();
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < 3; ++i) {
      const nlohmann::json m = co_await next_message(queue);
      EXPECT_EQ(m["type"], "ping");
      // The sample's time comes from the fixed clock and is the same in each ping. The message's
      // own timestamp_ms comes from the real clock, which is why the stamps are compared
      // separately.
      EXPECT_EQ(m["telemetry"], nlohmann::json::parse(R"({"sampled_at":"2026-03-04T05:06:07+00:00","thermal_state":"unknown"})"));
      stamps.push_back(m["timestamp_ms"].get<std::uint64_t>());
    }
    const auto before_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_GE(stamps[0], before_ms);
    // Stamped at the ticks, which keep to the schedule from the start: a first tick that woke late
    // is followed sooner, so the later stamps are measured from the start, not from the first.
    EXPECT_GE(stamps[1] - before_ms, 30u - 5u);
    EXPECT_GE(stamps[2] - before_ms, 2u * 30u - 5u);
    // Nobody reads any more: the task ends at its next ping.
    queue = OutboxReceiver();
    auto joining = ping.join();
    Status joined = co_await std::move(joining);
    EXPECT_TRUE(joined.ok());
  };
  ASSERT_TRUE(run_async(body()));
}

TEST(Ping, TheFirstComesWithoutWaitingAPeriod) {
  node_test::TempDir dir;
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    // The period is far longer than the 10 s limit of the run, so a first ping that waited for it
    // would fail the test.
    auto pinging = run_ping(outbox, std::chrono::hours(1), quiet_machine(dir / "missing"));
    async::TaskHandle<void> ping = async::spawn_task(ex, std::move(pinging));
    const nlohmann::json m = co_await next_message(queue);
    EXPECT_EQ(m["type"], "ping");
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

TEST(Ping, TicksMissedDuringASlowSampleFollowAtOnce) {
  using namespace std::chrono_literals;
  node_test::TempDir dir;
  hardware::Options machine = quiet_machine(dir / "missing");
  // No tool names at all: nothing is even started, so a sample costs next to nothing however loaded
  // the machine is, and only the schedule spaces the pings that follow the slow one.
  machine.programs = {"", "", "", "", ""};
  // The first sample holds the task up for four periods.
  auto samples = std::make_shared<int>(0);
  machine.clock = [samples] {
    // Blocks the thread on purpose instead of suspending, so the ticks due meanwhile cannot be
    // served and pile up: 600 ms is four periods of 150 ms.
    if ((*samples)++ == 0) std::this_thread::sleep_for(600ms);
    return time::TimePoint(std::chrono::seconds(1772600767));
  };
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    auto pinging = run_ping(outbox, 150ms, machine);
    async::TaskHandle<void> ping = async::spawn_task(ex, std::move(pinging));
    outbox.reset();
    std::vector<std::uint64_t> stamps;
    // Five pings cover the one at the start and the four that fell due during the slow sample.
    for (int i = 0; i < 5; ++i) {
      const nlohmann::json m = co_await next_message(queue);
      stamps.push_back(m["timestamp_ms"].get<std::uint64_t>());
    }
    // Works because the first stamp is taken before its sample, and the second tick comes after
    // the 600 ms sleep. The 50 ms below that are tolerance.
    EXPECT_GE(stamps[1] - stamps[0], 550u) << "the second tick waited for the slow sample";
    // The ticks due at 150, 300, 450 and 600 ms all come once the sample is done; a schedule that
    // skipped them would space the last three a period apart (450 ms or more); 300 leaves room for a
    // loaded machine.
    EXPECT_LT(stamps[4] - stamps[1], 300u);
  };
  ASSERT_TRUE(run_async(body(), 20s));
}

TEST(Ping, LateTicksStillGiveTheExecutorBackBetweenSamples) {
  node_test::TempDir dir;
  hardware::Options machine = quiet_machine(dir / "missing");
  // Every sample outlasts the period, and with every tool missing none of it suspends. The tenth
  // throws, ending the task: a loop that never yields would otherwise hold the test's thread for good.
  auto samples = std::make_shared<int>(0);
  machine.clock = [samples] {
    // The count is raised before the test, so nine samples sleep and the tenth throws.
    if (++*samples >= 10) throw std::runtime_error("sampled on without yielding");
    // 5 ms against a period of 1 ms leaves the next tick overdue whenever a sample ends, so the
    // timer alone would give no pause.
    std::this_thread::sleep_for(5ms);
    return time::TimePoint(std::chrono::seconds(1772600767));
  };
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    auto ex = co_await boost::asio::this_coro::executor;
    auto pinging = run_ping(outbox, 1ms, machine);
    async::TaskHandle<void> ping = async::spawn_task(ex, std::move(pinging));
    outbox.reset();
    // Nothing has been awaited since the spawn, so what is counted here ran inside the spawn
    // itself. One sample is allowed, a run of them is not.
    EXPECT_LE(*samples, 1) << "starting the task ran it sample after sample";
    const nlohmann::json m = co_await next_message(queue);
    EXPECT_EQ(m["type"], "ping");
    // One sample belongs to the ping just read; a second may have run before the reader was
    // resumed. More would mean the task kept the executor while a message was waiting.
    EXPECT_LE(*samples, 2) << "the reader got the executor between two late samples";
    queue = OutboxReceiver();
    auto joining = ping.join();
    Status joined = co_await std::move(joining);
    // A task ended by the tenth sample's exception would fail here, so success means that it
    // stopped because the reader was gone.
    EXPECT_TRUE(joined.ok());
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

TEST(InventoryTask, SendsTheCollectorsInventoryOnce) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto [outbox, queue] = make_outbox();
    // Shared with the collector, which records the model names it was given so that they can be
    // compared after the task has run.
    auto seen = std::make_shared<std::vector<std::string>>();
    InventoryCollector collect = [seen](runtime::Runtime, std::vector<std::string> models)
        -> async::Awaitable<NodeInventory> {
      *seen = models;
      // Starts from the fallback inventory with no machine facts, so the content does not depend
      // on the host.
      NodeInventory inv = fallback_inventory(models, kNoMachine);
      // A mark set by this collector alone. Finding it in the message shows that the collector's
      // result was sent.
      inv.capabilities.video_request_controls = 1;
      co_return inv;
    };
    auto sending = run_inventory(collect, runtime::Runtime::pinned("/nonexistent/ostrel"), {"m2", "m1"}, outbox);
    // The task keeps its own handle, so giving up this one leaves it the last sender. The queue
    // can then end after the message, which the final receive relies on.
    outbox.reset();
    // Runs the task to its end before anything is read; the message waits in the queue meanwhile.
    co_await std::move(sending);
    const nlohmann::json m = co_await next_message(queue);
    EXPECT_EQ(m["type"], "inventory_update");
    EXPECT_EQ(m["capabilities"]["video_request_controls"], 1);
    // The names arrive sorted in the message, while the collector received them in the caller's
    // order, as the check on seen shows.
    EXPECT_EQ(m["capabilities"]["models"], nlohmann::json::parse(R"(["m1","m2"])"));
    EXPECT_TRUE(m.contains("system") && m.contains("runtime") && m.contains("capacity"));
    // Availability is left out of this message; it has its own update type.
    EXPECT_FALSE(m.contains("availability"));
    EXPECT_EQ(*seen, (std::vector<std::string>{"m2", "m1"}));
    // With no sender left, this returns empty at once unless a second message was queued.
    const std::optional<std::string> end = co_await queue.receive();
    EXPECT_FALSE(end) << "exactly one message";
  };
  ASSERT_TRUE(run_async(body()));
}

// A token endpoint that answers with `replies` in order (the last repeated) and counts its calls.
class TokenMaintenanceTest : public node_test::TempDirTest {
 protected:
  void SetUp() override {
    auto [tx, rx] = async::make_watch<std::size_t>(0);
    // The sender is put behind a shared pointer so that the reply handler can hold it as well as
    // the fixture.
    calls_tx_ = std::make_shared<async::WatchSender<std::size_t>>(std::move(tx));
    calls_ = rx;
  }

  void answer(std::vector<node_test::ServerReply> replies) {
    auto script = node_test::scripted(std::move(replies));
    auto calls = calls_tx_;
    // Captures the script and the counter by value, not the fixture, so the handler owns what it
    // uses.
    account_.on_token([script, calls](const node_test::RecordedRequest& r) {
      auto reply = script(r);
      // Counted after the reply has been chosen, so a waiter that sees n knows that n replies were
      // taken from the script.
      calls->send_modify([](std::size_t& n) { ++n; });
      return reply;
    });
  }

  // A saved sign-in that is due for a refresh at every check.
  void save_stale(const std::string& access) {
    deviceauth::TokenSet set;
    set.access_token = access;
    set.refresh_token = "refresh-SECRET";
    set.token_type = "Bearer";
    // No lifetime and an issue time at the start of the epoch make the token long expired, so the
    // first check already calls the endpoint.
    set.expires_in = 0;
    set.obtained_at_epoch_seconds = 1;
    ASSERT_TRUE(deviceauth::save(path(), set));
  }

  std::filesystem::path path() const { return dir_ / "auth.json"; }

  // A 5 ms check period lets several checks pass within a short test, and the service points at
  // the fake endpoint.
  TokenMaintenanceOptions options() const { return {5ms, account_.service()}; }

  async::Awaitable<void> until_calls(std::size_t n) {
    // Tests for at least n and not for equality, since the counter may have moved past n before
    // the waiter looks.
    auto enough = [n](std::size_t c) { return c >= n; };
    auto waiting = calls_.wait_for(enough);
    (void)co_await std::move(waiting);
  }

  node_test::FakeAccountService account_;
  std::shared_ptr<async::WatchSender<std::size_t>> calls_tx_;
  async::WatchReceiver<std::size_t> calls_;
};

// The lifetime of 0 makes the refreshed token stale again at once. Without it the checks after the
// first would find a valid token and make no call.
std::string token_reply(const std::string& access) {
  return R"({"access_token":")" + access + R"(","refresh_token":"refresh-SECRET","expires_in":0})";
}

TEST_F(TokenMaintenanceTest, AnUnchangedTokenSendsNothingAndANewOneIsReportedOnce) {
  save_stale("tok-A");
  // The last reply repeats, so five calls give tok-A, tok-A, tok-B, tok-B, tok-B. Just the third
  // differs from the token before it, hence one event.
  answer({node_test::json_reply(200, token_reply("tok-A")), node_test::json_reply(200, token_reply("tok-A")),
          node_test::json_reply(200, token_reply("tok-B"))});
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The third argument is the token the session is already using. The first check compares
    // against it, so getting tok-A again is no news.
    TokenMaintenance m = spawn_connected_auth_maintenance(ex, path(), "tok-A", options());
    // Waits past the third call, so that a repeated tok-B would have a chance to be reported
    // wrongly as another change.
    co_await until_calls(5);
    // Stop comes before the events are read, so the loop below can drain what was queued and then
    // see the end.
    m.stop();
    std::vector<ConnectedAuthEvent> events;
    for (;;) {
      std::optional<ConnectedAuthEvent> e = co_await m.events().receive();
      if (!e) break;  // the task ended after its stop
      events.push_back(*e);
    }
    EXPECT_EQ(events, (std::vector<ConnectedAuthEvent>{{ConnectedAuthEvent::Kind::refreshed, ""}}));
  };
  ASSERT_TRUE(run_async(body()));
  // The refreshed sign-in must also have reached the file, not just the running session.
  EXPECT_EQ(deviceauth::load(path())->access_token, "tok-B");
}

TEST_F(TokenMaintenanceTest, ATransientFailureIsARetryAndTheChecksGoOn) {
  save_stale("tok-A");
  // The body carries a marked value next to the error, so the check further down can show that the
  // reply's content does not leak into the reported text.
  answer({node_test::json_reply(503, R"({"error":5,"refresh_token":"leak-SECRET"})")});
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    TokenMaintenance m = spawn_connected_auth_maintenance(ex, path(), "tok-A", options());
    // A second event shows that the first failure did not end the task.
    for (int i = 0; i < 2; ++i) {
      std::optional<ConnectedAuthEvent> e = co_await m.events().receive();
      // Reports the failure and leaves by co_return, because going on would read an empty
      // optional.
      if (!e) {
        ADD_FAILURE() << "the task ended";
        co_return;
      }
      EXPECT_EQ(e->kind, ConnectedAuthEvent::Kind::retry);
      EXPECT_TRUE(e->error.starts_with("auth_refresh_failed:")) << e->error;
      EXPECT_EQ(e->error.find("SECRET"), std::string::npos) << e->error;
    }
    m.stop();
  };
  ASSERT_TRUE(run_async(body()));
  // A failed refresh that may succeed later must leave the saved sign-in in place.
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(TokenMaintenanceTest, ARefusalAsksForSignInAndEndsTheTask) {
  save_stale("tok-A");
  answer({node_test::json_reply(400, R"({"error":"invalid_grant"})")});
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    TokenMaintenance m = spawn_connected_auth_maintenance(ex, path(), "tok-A", options());
    std::optional<ConnectedAuthEvent> e = co_await m.events().receive();
    // The event keeps the prefix, so the reading loop can end the session with this text and the
    // step after a session can recognise it.
    EXPECT_EQ(e, (ConnectedAuthEvent{ConnectedAuthEvent::Kind::sign_in_required,
                                     "auth_required: saved session expired; sign in with pellmark again"}));
    std::optional<ConnectedAuthEvent> after = co_await m.events().receive();
    EXPECT_FALSE(after) << "the task ended";
  };
  ASSERT_TRUE(run_async(body()));
  // A refused sign-in is removed, so later starts do not try it again.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // A refusal is final: one request, although the 5 ms period would have allowed many.
  EXPECT_EQ(account_.token_requests().size(), 1u);
}

// The session's teardown ends the maintenance at once, also in the middle of a refresh; the refresh
// itself runs on and its rotated sign-in is saved, or dropped once the user has signed out.
TEST_F(TokenMaintenanceTest, AStopDuringARefreshEndsTheTaskAndTheRefreshStillDecidesTheFile) {
  for (const bool signed_out : {false, true}) {
    SCOPED_TRACE(signed_out ? "signed out meanwhile" : "still signed in");
    // Each pass has its own service in place of the fixture's, so the request count at the end
    // starts from zero.
    node_test::FakeAccountService account;
    // The endpoint takes the request but holds its reply until release, which keeps the refresh in
    // progress for as long as the test needs.
    const node_test::HeldReply held = account.hold_token(node_test::json_reply(200, token_reply("tok-B")));
    save_stale("tok-A");
    const auto body = [&]() -> async::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      TokenMaintenance m = spawn_connected_auth_maintenance(ex, path(), "tok-A", {5ms, account.service()});
      // Waits until the request has reached the endpoint; a stop before that would test an idle
      // task and not a refresh.
      co_await held.arrivals(1);
      m.stop();
      // The reply is still held here, so a task that waited for its refresh would hang at this
      // line until the run's limit.
      std::optional<ConnectedAuthEvent> e = co_await m.events().receive();
      EXPECT_FALSE(e) << "the task ended without waiting for the refresh";
      // Another user of the sign-in joins the refresh still under way and sees its outcome.
      auto joining = async::spawn_task(ex, deviceauth::load_fresh(path(), account.service()));
      // The second user must have joined before the reply is released. Coming later, it could
      // start a refresh of its own and break the count of one request.
      co_await node_test::until_refresh_waiters(path(), 1);
      // Signing out comes before the release, so the refresh finishes with its sign-in already
      // gone and must not write the file again.
      if (signed_out) deviceauth::forget(path());
      held.release();
      Result<Result<deviceauth::TokenSet>> joined = co_await joining.join();
      // The outer result tells whether the joined task ran to its end, the inner one whether it
      // got a token. It must get one exactly when the user is still signed in.
      EXPECT_TRUE(joined && joined->ok() != signed_out);
    };
    ASSERT_TRUE(run_async(body()));
    if (signed_out) {
      EXPECT_FALSE(std::filesystem::exists(path()));
    } else {
      EXPECT_EQ(deviceauth::load(path())->access_token, "tok-B");
    }
    // One request for both users shows that the second shared the refresh and that the stop did
    // not cause another.
    EXPECT_EQ(account.token_requests().size(), 1u);
  }
}

TEST(RequestTasks, AThrowingTaskIsReportedAndAnAbortIsNot) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto failures = std::make_shared<std::vector<std::string>>();
    // The callback gets the exception's text. The list is shared because the callback keeps its
    // own pointer to it.
    RequestTasks tasks(ex, [failures](std::string f) { failures->push_back(std::move(f)); });
    auto throws = []() -> async::Awaitable<void> {
      throw std::runtime_error("boom");
      // Not reached, but its presence makes the lambda a coroutine. Without it the exception would
      // be thrown at the call, before spawn had a task to watch.
      co_return;
    };
    auto finishes = []() -> async::Awaitable<void> { co_return; };
    // The sleep outlasts any grace, so this task can end only by being aborted.
    auto hangs = []() -> async::Awaitable<void> { co_await async::sleep_for(std::chrono::hours(1)); };
    // The three lambdas capture nothing, so their coroutines do not depend on the closures staying
    // alive.
    tasks.spawn(throws());
    tasks.spawn(finishes());
    tasks.spawn(hangs());
    // The first two tasks finish within the 50 ms; the third is still asleep when they run out, so
    // the shutdown returns false.
    auto ending = tasks.shutdown(50ms);
    const bool in_time = co_await std::move(ending);
    EXPECT_FALSE(in_time) << "the hanging task was aborted after the grace";
    // Aborted tasks must leave the set as well, not just those that finished by themselves.
    EXPECT_EQ(tasks.size(), 0u);
    EXPECT_EQ(*failures, (std::vector<std::string>{"boom"}));
  };
  ASSERT_TRUE(run_async(body()));
}

}  // namespace
}  // namespace node_lib::agent
