// The session loop against the fake relay: reconnects, refusals, sign-in loss, token maintenance,
// stops at every stage, and a relay that stops reading.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "agent/run_agent.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/lifecycle.hpp"
#include "support/cancel_flag.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// Tests start the loop through the base fixture, steer it with relay_ and account_, and then
// compare the recorded events. Some cases replace relay_ and events_ to begin with fresh counters.
class SessionLoop : public node_test::AgentSessionTest {
 protected:
  // "ws://127.0.0.1:<port>": what the WebSocket client's texts name.
  std::string origin() const {
    const std::string url = relay_->url();
    return url.substr(0, url.rfind('/'));
  }

  // A saved sign-in that must be refreshed at the next check.
  void save_stale_sign_in() const {
    deviceauth::TokenSet set;
    // The word SECRET in both tokens is a marker that a test can search for in log lines.
    set.access_token = "stale-access-SECRET";
    set.refresh_token = "refresh-SECRET";
    set.token_type = "Bearer";
    // A lifetime of zero counted from second 1 of the epoch is long over, whatever the clock of
    // the test machine says.
    set.expires_in = 0;
    set.obtained_at_epoch_seconds = 1;
    ASSERT_TRUE(deviceauth::save(sign_in(), set));
  }

  std::vector<std::string> lines() const { return events_->lines(); }
};

// Event lines are compared as exact text. The keys stand in alphabetical order because
// nlohmann::json sorts the keys of its objects.
const std::string kSignInRequired =
    R"(node:status {"authRequired":true,"connected":false,"message":"saved session was rejected; sign in with pellmark again","running":false})";

TEST_F(SessionLoop, ARelayCloseIsFollowedByAReconnectAfterTheDelayWithoutALogLine) {
  AgentOptions o = options();
  o.timings.reconnect_delay = 300ms;
  std::chrono::steady_clock::time_point closed_at;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Taken before the close, so the measured gap includes the whole wait and cannot come out
    // shorter than it.
    closed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(relay_->close());
    const json again = co_await next("auth");
    EXPECT_EQ(again["device_id"], "dev-1");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  std::optional<std::chrono::steady_clock::time_point> second_auth;
  // The "auth" frame of connection 2 marks the reconnect. The time comes from the relay's record,
  // not from when the test coroutine resumed.
  for (const auto& f : relay_->frames()) {
    if (f.connection == 2 && f.type == "auth") second_auth = f.at;
  }
  ASSERT_TRUE(second_auth);
  EXPECT_GE(*second_auth - closed_at, 300ms) << "the reconnect waits for the delay";
  // The status text says 3s although the delay here is 300 ms: the wording is the same whatever
  // reconnect_delay is set to.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "authenticating with Relay", "reconnecting in 3s",
                                                  "connecting", "authenticating with Relay", "stopped"}));
  // An ordinary close by the relay is not reported as an error.
  EXPECT_TRUE(logs().empty());
}

TEST_F(SessionLoop, ADroppedConnectionIsFollowedByAReconnect) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->drop());
    co_await next("auth");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // One connection before the drop and one after it; losing the connection must not cost the saved
  // sign-in.
  EXPECT_EQ(relay_->connections(), 2u);
  EXPECT_TRUE(std::filesystem::exists(sign_in()));
}

TEST_F(SessionLoop, AMessageOverTheLimitIsRefusedWithAMessageTooBigCloseAndTheNodeReconnects) {
  AgentOptions o = options();
  o.timings.reconnect_delay = 300ms;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // 64 << 20 is 67108864, the limit itself, so the extra byte gives 67108865, the smallest size
    // that has to be refused.
    EXPECT_TRUE(relay_->send_text(std::string((std::size_t{64} << 20) + 1, 'a')));
    // The wait is long because the relay has to push 64 MiB through the connection before the
    // limit is hit.
    const Status ended = co_await until_event(
        R"(node:log {"level":"error","message":"connection ended: WebSocket read from )" + origin() +
            R"( failed: a message of 67108865 bytes or more exceeded the locally configured limit of 67108864 bytes"})",
        60s);
    EXPECT_TRUE(ended) << ended.error().message();
    const Status again = co_await relay_->wait_for_connections(2, 10s);
    EXPECT_TRUE(again) << again.error().message();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 120s));
  // The close is looked up by connection number, as the node has already opened a second one by
  // now.
  const std::optional<node_test::RelayClose> close = relay_->close_of(1);
  ASSERT_TRUE(close.has_value());
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(close->code, 1009);
  EXPECT_EQ(close->reason, "message too big");
  const std::vector<std::string> seen = statuses();
  // Only the presence of this status is checked, since more statuses follow once the node connects
  // again.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "reconnecting in 3s"), seen.end());
}

TEST_F(SessionLoop, ARefusedUpgradeIsLoggedAndRetriedWithTheSignInKept) {
  struct Case {
    unsigned status;
    const char* text;
  };
  const Case cases[] = {{403, "403 Forbidden"}, {500, "500 Internal Server Error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh recorder and relay for this case keep the lines and attempts of the previous one out
    // of its counts.
    events_ = std::make_shared<node_test::RecordingEvents>();
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
    relay_->answer(node_test::UpgradeAnswer::refuse, c.status);
    // Built after the new relay exists, because origin() contains that relay's port.
    const std::string ended = "error connection ended: WebSocket upgrade refused by " + origin() + ": " + c.text;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(options(), config());
      Running running = co_await std::move(starting);
      // A third attempt means that two sessions have been refused and reported. This is what
      // guarantees the two log lines and five statuses asserted below.
      const Status retried = co_await relay_->wait_for_attempts(3, 5s);
      EXPECT_TRUE(retried) << retried.error().message();
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    ASSERT_TRUE(run_async(body(), 30s));
    const auto logged = logs();
    ASSERT_GE(logged.size(), 2u);
    for (const auto& l : logged) EXPECT_EQ(l, ended);
    const auto s = statuses();
    ASSERT_GE(s.size(), 5u);
    // Only the first four statuses are fixed. How many more rounds fit in before the stop depends
    // on timing.
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
              (std::vector<std::string>{"connecting", "reconnecting in 3s", "connecting", "reconnecting in 3s"}));
    EXPECT_EQ(s.back(), "stopped");
    EXPECT_TRUE(std::filesystem::exists(sign_in()));
    // A refused upgrade counts as an attempt but not as a connection.
    EXPECT_EQ(relay_->connections(), 0u);
  }
}

TEST_F(SessionLoop, ARejectedSignInIsDeletedAndTheLoopEndsWithoutReconnecting) {
  struct Case {
    const char* name;
    bool refuse;       // the relay answers 401 itself
    std::string token; // the token the relay accepts
  };
  // The sign-in can be rejected in two ways: the relay is told to answer 401, or it expects
  // another token than the saved one. Both must lead to the same events.
  const Case cases[] = {{"refused with 401", true, token_}, {"a token the relay does not accept", false, "other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<node_test::RecordingEvents>();
    // The previous case ends with the sign-in deleted, so it has to be written again.
    node_test::write_fresh_sign_in(dir_.path());
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{c.token, std::nullopt});
    if (c.refuse) relay_->answer(node_test::UpgradeAnswer::refuse, 401);
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(options(), config());
      Running running = co_await std::move(starting);
      // With false the loop is not asked to stop, so finishing shows that it gave up by itself.
      const bool finished = co_await finish(std::move(running), false);
      EXPECT_TRUE(finished) << "the loop ends by itself";
    };
    ASSERT_TRUE(run_async(body(), 30s));
    // The complete list is compared, which fixes the order: the sign-in status, then its log line,
    // then "stopped", with no reconnect status between them.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  R"(node:status {"connected":false,"message":"connecting","running":true})", kSignInRequired,
                  R"(node:log {"level":"error","message":"saved session was rejected; sign in with pellmark again"})",
                  R"(node:status {"connected":false,"message":"stopped","running":false})"}));
    EXPECT_FALSE(std::filesystem::exists(sign_in()));
    EXPECT_EQ(relay_->attempts(), 1u);
  }
}

TEST_F(SessionLoop, ARejectedSignInStaysDeletedThoughARefreshOfItWasUnderWay) {
  // The reply holds valid new tokens, so the refresh would succeed and save them if the deletion
  // did not count against it.
  const node_test::HeldReply held =
      account_.hold_token(node_test::json_reply(200, R"({"access_token":"access-2","refresh_token":"refresh-2"})"));
  relay_->answer(node_test::UpgradeAnswer::refuse, 401);
  std::optional<Result<deviceauth::TokenSet>> refreshed;
  const auto body = [&]() -> async::Awaitable<void> {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    // Another user of the sign-in (a start, say) refreshes it; the account service holds its reply.
    save_stale_sign_in();
    auto refreshing = deviceauth::load_fresh(sign_in(), account_.service());
    async::TaskHandle<Result<deviceauth::TokenSet>> refresh = async::spawn_task(ex, std::move(refreshing));
    // Until its request has arrived, the refresh might not have read the stale sign-in, and the
    // fresh one written next could reach it instead.
    auto arriving = held.arrivals(1);
    const bool arrived = co_await async::with_timeout(10s, std::move(arriving));
    EXPECT_TRUE(arrived) << "the refresh did not reach the account service";
    // The loop finds a fresh sign-in, which the relay refuses.
    save_fresh_token(token_);
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    const bool finished = co_await finish(std::move(running), false);
    EXPECT_TRUE(finished) << "the loop ends by itself";
    EXPECT_FALSE(std::filesystem::exists(sign_in()));
    // Released only after the loop has deleted the sign-in, so the refresh finishes into a state
    // where its starting point no longer exists.
    held.release();
    auto joining = refresh.join();
    // The layers are, from outside in, the timeout, the task and the refresh. Only when the first
    // two succeed is there a refresh result to keep.
    std::optional<Result<Result<deviceauth::TokenSet>>> joined = co_await async::with_timeout(10s, std::move(joining));
    if (joined && *joined) refreshed = std::move(**joined);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(), kSignInRequired), seen.end());
  ASSERT_TRUE(refreshed.has_value()) << "the refresh did not end";
  ASSERT_FALSE(*refreshed) << "the refresh kept the refused sign-in";
  // The refresh reports a missing sign-in instead of handing out access-2.
  EXPECT_EQ(refreshed->error().message(), "auth_required: sign in with pellmark first");
  EXPECT_FALSE(std::filesystem::exists(sign_in())) << "the refresh under way saved the sign-in again";
}

TEST_F(SessionLoop, WithoutASavedSignInNothingIsConnected) {
  // Removed before the start, so the session fails while loading the sign-in and no attempt
  // reaches the relay.
  std::filesystem::remove(sign_in());
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    const bool finished = co_await finish(std::move(running), false);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "sign in with pellmark first", "stopped"}));
  EXPECT_EQ(logs(), std::vector<std::string>{"error sign in with pellmark first"});
  EXPECT_EQ(relay_->attempts(), 0u);
}

// Records the page's events at each close of the resident video session.
async::Awaitable<void> note_close(std::shared_ptr<std::vector<std::vector<std::string>>> closes,
                                  std::shared_ptr<node_test::RecordingEvents> events) {
  // Stores a copy of all lines so far. The last line of this copy tells what had been reported at
  // the moment of the close.
  closes->push_back(events->lines());
  co_return;
}

TEST_F(SessionLoop, TheResidentVideoSessionIsClosedAfterEverySessionBeforeItsOutcomeIsReported) {
  const std::string connecting = R"(node:status {"connected":false,"message":"connecting","running":true})";
  struct Case {
    const char* name;
    bool signed_in;  // else the session fails before connecting
  };
  const Case cases[] = {{"refused upgrades", true}, {"no saved sign-in", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<node_test::RecordingEvents>();
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
    relay_->answer(node_test::UpgradeAnswer::refuse, 403);
    // The file is not written again for later cases, so the case without a sign-in has to come
    // last.
    if (!c.signed_in) std::filesystem::remove(sign_in());
    auto closes = std::make_shared<std::vector<std::vector<std::string>>>();
    AgentOptions o = options();
    // Both pointers are captured by value. The callback thus keeps recording from this case's
    // events, independent of later changes to the events_ member.
    o.close_resident_video = [closes, events = events_] { return note_close(closes, events); };
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(o, config());
      Running running = co_await std::move(starting);
      // A second attempt means that one session is over and its close has been recorded. Without a
      // sign-in there is no attempt to wait for.
      if (c.signed_in) {
        const Status retried = co_await relay_->wait_for_attempts(2, 5s);
        EXPECT_TRUE(retried) << retried.error().message();
      }
      // The signed-in case retries until it is stopped; the other one must end by itself.
      const bool finished = co_await finish(std::move(running), c.signed_in);
      EXPECT_TRUE(finished);
    };
    ASSERT_TRUE(run_async(body(), 30s));
    const auto s = statuses();
    // A session begins with one "connecting" status, so the number of those is the number of
    // closes to expect.
    EXPECT_EQ(closes->size(), static_cast<std::size_t>(std::count(s.begin(), s.end(), "connecting")))
        << "one close per session";
    ASSERT_FALSE(closes->empty());
    for (const auto& seen : *closes) {
      ASSERT_FALSE(seen.empty());
      // If the outcome were reported first, the last line seen at the close would be an error or a
      // reconnect status.
      EXPECT_EQ(seen.back(), connecting) << "closed before the session's end is reported";
    }
  }
}

TEST_F(SessionLoop, StopEndsTheReconnectWaitAtOnce) {
  AgentOptions o = options();
  // An hour cannot pass within the test, so only the stop can end the wait inside the 5 s given to
  // finish().
  o.timings.reconnect_delay = std::chrono::hours(1);
  relay_->answer(node_test::UpgradeAnswer::refuse, 403);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    // The stop has to come during the reconnect wait. Sent earlier, it would interrupt the upgrade
    // instead.
    const Status waiting =
        co_await until_event(R"(node:status {"connected":false,"message":"reconnecting in 3s","running":true})");
    EXPECT_TRUE(waiting) << waiting.error().message();
    const bool finished = co_await finish(std::move(running), true, 5s);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "reconnecting in 3s", "stopped"}));
  EXPECT_EQ(relay_->attempts(), 1u);
}

TEST_F(SessionLoop, StopEndsAHungUpgradeAtOnce) {
  AgentOptions o = options();
  // As long as this, the handshake timeout cannot be what ends the upgrade.
  o.timings.handshake_timeout = std::chrono::hours(1);
  relay_->answer(node_test::UpgradeAnswer::hang);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    // A hanging upgrade already counts as an attempt, so from here on the node is waiting for the
    // answer.
    const Status accepted = co_await relay_->wait_for_attempts(1, 5s);
    EXPECT_TRUE(accepted) << accepted.error().message();
    const bool finished = co_await finish(std::move(running), true, 5s);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "stopped"}));
  // A stop during the handshake is not reported as a failed connection.
  EXPECT_TRUE(logs().empty());
}

TEST_F(SessionLoop, AHungUpgradeTimesOutAndIsRetried) {
  AgentOptions o = options();
  o.timings.handshake_timeout = 200ms;
  relay_->answer(node_test::UpgradeAnswer::hang);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    // The relay does not answer the first upgrade, so a second attempt can only follow its
    // timeout.
    const Status retried = co_await relay_->wait_for_attempts(2, 10s);
    EXPECT_TRUE(retried) << retried.error().message();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const auto logged = logs();
  ASSERT_FALSE(logged.empty());
  // Only the first line is compared, because the number of further timeouts before the stop
  // varies.
  EXPECT_EQ(logged[0], "error connection ended: WebSocket handshake with " + origin() + " timed out");
}

// Queues `count` text frames of `bytes` bytes each when the relay sends "flood", then raises `flooded`.
RouterFactory flooding(std::size_t bytes, std::shared_ptr<async::WatchSender<bool>> flooded, std::size_t count = 1) {
  struct Router final : FrameRouter {
    Router(SessionContext c, std::size_t n, std::size_t k, std::shared_ptr<async::WatchSender<bool>> f)
        : context(std::move(c)), bytes(n), count(k), flooded(std::move(f)) {}
    async::Awaitable<void> route_text(std::string text) override {
      // The whole message must be "flood"; other text frames are ignored.
      if (text == "flood") {
        for (std::size_t i = 0; i < count; ++i) context.outbox.send_text(std::string(bytes, 'x'));
        // Raised after the last frame is queued, so whoever waits for it knows that the writer has
        // the full load ahead of it.
        flooded->send(true);
      }
      co_return;
    }
    async::Awaitable<void> route_binary(std::string) override { co_return; }
    async::Awaitable<void> cancel_all() override { co_return; }
    SessionContext context;
    std::size_t bytes;
    std::size_t count;
    std::shared_ptr<async::WatchSender<bool>> flooded;
  };
  // The factory can be called again for the session after a reconnect. The flag is shared, so it
  // stays the same one across those routers.
  return [bytes, count, flooded](SessionContext c) {
    return std::make_unique<Router>(std::move(c), bytes, count, flooded);
  };
}

// A relay that never reads, and a node that has more to write to it than the relay's side of the
// connection takes.
class StalledRelay : public SessionLoop {
 protected:
  StalledRelay() {
    // Set before the tests start the node, so that its first connection already meets a relay that
    // does not read.
    relay_->answer(node_test::UpgradeAnswer::stop_reading);
    auto [tx, rx] = async::make_watch(false);
    // The sender is held through a shared_ptr because the router factory and its routers raise the
    // same flag.
    flooded_tx_ = std::make_shared<async::WatchSender<bool>>(std::move(tx));
    flooded_rx_ = rx;
  }

  AgentOptions stalled(std::chrono::milliseconds write_timeout) {
    AgentOptions o = options();
    o.timings.write_timeout = write_timeout;
    o.timings.close_timeout = 200ms;  // a stop's close frame is not read either
    // 32 MiB in a single frame, more than the connection takes without a reader, so the write
    // cannot complete.
    o.make_router = flooding(32u << 20, flooded_tx_);
    return o;
  }

  // Until the node has queued the big frame (so its writer is stuck on it).
  async::Awaitable<void> flood() {
    // The flood message needs an open connection to travel on.
    const Status connected = co_await relay_->wait_for_connections(1, 5s);
    EXPECT_TRUE(connected) << connected.error().message();
    EXPECT_TRUE(relay_->send_text("flood"));
    auto is_set = [](bool v) { return v; };
    auto queued = flooded_rx_.wait_for(is_set);
    (void)co_await std::move(queued);
  }

  // Until the session has ended with `message` logged and the node has connected again.
  async::Awaitable<void> ended_and_reconnected(std::string message) {
    // The message is pasted into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    const Status ended =
        co_await until_event(R"(node:log {"level":"error","message":")" + message + R"("})", 10s);
    EXPECT_TRUE(ended) << ended.error().message();
    const Status again = co_await relay_->wait_for_connections(2, 5s);
    EXPECT_TRUE(again) << again.error().message();
  }

  // The flood, then the end at a write limit of 300 ms and the next connection.
  void ends_at_the_write_limit(const AgentOptions& o) {
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(o, config());
      Running running = co_await std::move(starting);
      co_await flood();
      // The text names 300 ms, so the options passed in must have been made with stalled(300ms).
      co_await ended_and_reconnected(
          "connection ended: relay writer failed: WebSocket write to the relay timed out after 300 ms");
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    ASSERT_TRUE(run_async(body(), 30s));
  }

  std::shared_ptr<async::WatchSender<bool>> flooded_tx_;
  async::WatchReceiver<bool> flooded_rx_;
};

TEST_F(StalledRelay, ARelayThatFallsSilentIsNoticedAtTheSilenceLimitAndTheNodeReconnects) {
  // Uses options() and not stalled(), so no flood is queued and the silence limit is what ends
  // this session.
  AgentOptions o = options();
  // The ping after 200 ms gives the relay 400 ms to show a sign of life before the limit of 600
  // ms.
  o.timings.relay_ping_after = 200ms;
  o.timings.relay_silence_limit = 600ms;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    const Status connected = co_await relay_->wait_for_connections(1, 5s);
    EXPECT_TRUE(connected) << connected.error().message();
    // It neither sends nor reads, so the node's ping goes unanswered.
    co_await ended_and_reconnected("connection ended: relay silent for 600 ms");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
}

TEST_F(StalledRelay, TheSessionEndsAtTheWriteLimitAndTheNodeReconnects) {
  ends_at_the_write_limit(stalled(300ms));
}

// As many small answers as 3,000 requests once queued: together less than the socket buffers could
// take, so the relay's reading nothing must be noticed before they are full.
TEST_F(StalledRelay, ManySmallFramesEndTheSessionAtTheWriteLimitToo) {
  AgentOptions o = stalled(300ms);
  // Replaces the router with the single big frame by one that queues 3000 frames of 1000 bytes,
  // 3000000 bytes together.
  o.make_router = flooding(1000, flooded_tx_, 3000);
  ends_at_the_write_limit(o);
}

// Sends the relay's newest connection a small frame every 50 ms until `stop` is raised.
async::Awaitable<void> keep_sending(node_test::FakeRelay* relay, async::CancelReceiver stop) {
  // The flag is read once a round, so after a cancel the loop may sleep out its 50 ms before it
  // ends.
  while (!async::is_cancelled(stop)) {
    (void)relay->send_text(R"({"type":"tick"})");
    auto waiting = async::sleep_for(50ms);
    co_await std::move(waiting);
  }
}

// Answers that all fit in what the node's side of the connection takes, so that no write of the
// node's ever waits: they wait unacknowledged below it, for a relay that reads nothing, whether it
// goes on sending or not. The session ends at the write limit all the same, and the node connects
// again after the reconnect delay.
TEST_F(StalledRelay, AnswersLeftUnacknowledgedEndTheSessionAtTheWriteLimitWhateverTheRelaySends) {
  struct Case {
    const char* name;
    bool keeps_sending;
  };
  const Case cases[] = {{"it keeps sending", true}, {"it stops sending too", false}};
  constexpr auto kLimit = 300ms;
  constexpr auto kDelay = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay starts with no connections, so connection numbers begin at 1 again for this
    // case.
    relay_ = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token_, std::nullopt});
    relay_->answer(node_test::UpgradeAnswer::stop_reading);
    events_ = std::make_shared<node_test::RecordingEvents>();
    AgentOptions o = stalled(kLimit);
    o.timings.reconnect_delay = kDelay;
    // 100 frames of 1000 bytes are 100000 bytes, little enough for the node's socket to take them
    // without waiting.
    o.make_router = flooding(1000, flooded_tx_, 100);
    const auto body = [&]() -> async::Awaitable<void> {
      const auto began = std::chrono::steady_clock::now();
      auto starting = start(o, config());
      Running running = co_await std::move(starting);
      co_await flood();
      const auto flooded = std::chrono::steady_clock::now();
      // Meant for the next connection: the present one goes on without reading, while the
      // reconnect gets a relay that reads its "auth" frame.
      relay_->answer(node_test::UpgradeAnswer::accept);
      async::CancelFlag stop_sending;
      const async::Executor ex = co_await boost::asio::this_coro::executor;
      std::optional<async::TaskHandle<void>> sender;
      // The ticks show that incoming traffic does not count as proof that the node's own frames
      // are being read.
      if (c.keeps_sending) sender.emplace(async::spawn_task(ex, keep_sending(relay_.get(), stop_sending.subscribe())));
      const Status ended = co_await until_event(
          R"(node:log {"level":"error","message":"connection ended: relay writer failed: WebSocket write to the relay timed out after 300 ms"})",
          kLimit + 5s);
      const auto ended_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(ended) << ended.error().message();
      // Stopped before the reconnect is awaited, because the ticks would otherwise go to the new
      // connection.
      stop_sending.cancel();
      if (sender) {
        // keep_sending holds a plain pointer to the relay, so it must have ended before the relay
        // is replaced for the next case.
        auto joining = sender->join();
        (void)co_await std::move(joining);
      }
      EXPECT_LE(ended_at - flooded, kLimit + 5s);
      const json again = co_await next("auth", kDelay + 5s);
      EXPECT_TRUE(again.is_object());
      const std::vector<node_test::RelayFrame> frames = relay_->frames();
      EXPECT_FALSE(frames.empty());
      // EXPECT_FALSE does not leave the function, so this check keeps front() from being called on
      // an empty list.
      if (!frames.empty()) {
        EXPECT_EQ(frames.front().connection, 2u) << "the first connection read nothing";
        // The first frame read comes after the 300 ms limit and the 500 ms delay, so at least 800
        // ms after the start. An earlier one would mean that one of them was cut short.
        EXPECT_GE(frames.front().at - began, kLimit + kDelay);
        EXPECT_LE(frames.front().at - ended_at, kDelay + 5s);
      }
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    ASSERT_TRUE(run_async(body(), 30s));
    // Both cases share the flag. Left true, it would let flood() return in the second case before
    // its frames are queued.
    flooded_tx_->send(false);
  }
}

TEST_F(StalledRelay, ItDoesNotKeepTheNodeFromStopping) {
  // flood() returns as soon as the frame is queued, so the stop comes well inside this limit and
  // no write timeout is logged.
  const AgentOptions o = stalled(1s);
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await flood();
    // Within these 10 s the node has to give up both the pending write and the close frame the
    // relay will not read.
    const bool finished = co_await finish(std::move(running), true, 10s);
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(statuses().back(), "stopped");
  EXPECT_TRUE(logs().empty()) << "a stop is an orderly end";
  EXPECT_EQ(relay_->connections(), 1u);
}

TEST_F(SessionLoop, ANewTokenFromTheMaintenanceIsLoggedOnce) {
  AgentOptions o = options();
  // A short period, so that the running session soon notices changes to the saved sign-in.
  o.timings.token_check_period = 30ms;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Changes only the saved sign-in, as another user of it would; the relay and the open
    // connection are not touched.
    save_fresh_token("rotated-token");
    const Status refreshed = co_await until_event(R"(node:log {"level":"info","message":"pellmark access refreshed"})");
    EXPECT_TRUE(refreshed) << refreshed.error().message();
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // The checks go on every 30 ms, but an unchanged token must not be logged again.
  EXPECT_EQ(logs(), std::vector<std::string>{"info pellmark access refreshed"});
  EXPECT_EQ(relay_->connections(), 1u) << "the open connection is kept";
}

TEST_F(SessionLoop, ATransientRefreshFailureIsAWarningAndTheSessionStaysOpen) {
  AgentOptions o = options();
  o.timings.token_check_period = 30ms;
  // The reply has a number where an error text belongs and a token marked SECRET, to check that a
  // strange body is still a retry and does not leak into the log.
  account_.on_token(node_test::scripted({node_test::json_reply(503, R"({"error":5,"refresh_token":"leak-SECRET"})")}));
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Saved only after "auth", so the failing refresh comes from the maintenance and not from the
    // start.
    save_stale_sign_in();
    for (int i = 0; i < 2; ++i) {
      // The two statuses "connecting" and "authenticating with Relay" come first, so the third
      // event is the first warning and the fourth is the second.
      const Status warned = co_await until_events(3 + static_cast<std::size_t>(i));
      EXPECT_TRUE(warned) << warned.error().message();
    }
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const auto logged = logs();
  ASSERT_GE(logged.size(), 2u);
  for (const auto& l : logged) {
    EXPECT_TRUE(l.starts_with("warning auth refresh will retry: auth_refresh_failed: ")) << l;
    EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
  }
  // Still the first connection: the failed refreshes did not end the session.
  EXPECT_EQ(relay_->connections(), 1u);
  EXPECT_TRUE(std::filesystem::exists(sign_in()));
}

TEST_F(SessionLoop, ARefusedRefreshEndsTheSessionAndDeletesTheSignIn) {
  AgentOptions o = options();
  o.timings.token_check_period = 30ms;
  // invalid_grant is the OAuth answer for a refresh token that is no longer accepted. Unlike the
  // 503 above, it makes a retry pointless.
  account_.on_token(node_test::scripted({node_test::json_reply(400, R"({"error":"invalid_grant"})")}));
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    save_stale_sign_in();
    const bool finished = co_await finish(std::move(running), false);
    EXPECT_TRUE(finished) << "the loop ends by itself";
    // The loop's end is seen on the node's side; this waits until the relay has noticed the end of
    // connection 1 as well.
    const Status gone = co_await relay_->wait_for_end(1, 5s);
    EXPECT_TRUE(gone) << gone.error().message();
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<std::string> tail = {
      R"(node:status {"authRequired":true,"connected":false,"message":"saved session expired; sign in with pellmark again","running":false})",
      R"(node:log {"level":"error","message":"saved session expired; sign in with pellmark again"})",
      R"(node:status {"connected":false,"message":"stopped","running":false})"};
  const auto all = lines();
  // Guards the iterator arithmetic below, which steps back three elements from the end.
  ASSERT_GE(all.size(), tail.size());
  // Earlier lines vary less predictably, so only the closing three are compared: sign-in status,
  // log line, "stopped".
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), tail);
  EXPECT_FALSE(std::filesystem::exists(sign_in()));
  EXPECT_EQ(relay_->connections(), 1u);
}

TEST_F(SessionLoop, TheLifecycleRunsTheInstalledLoopAndSignOutEndsIt) {
  lib::NodeState state;
  const auto body = [&]() -> async::Awaitable<void> {
    app::AppHandle a = app();
    // The handle needs the executor of the running test, which is only available inside a
    // coroutine.
    a.executor = co_await boost::asio::this_coro::executor;
    // Installs the real loop in the handle, so start_node() runs it against the fake relay with
    // the test's timings.
    a.session_loop = session_loop(options());
    auto starting = lib::start_node(a, state, gate_, "Studio", {"sdxl"}, relay_->url());
    const Status started = co_await std::move(starting);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    const json auth = co_await next("auth");
    // Name and models are the arguments given to start_node(), so their presence in the frame
    // shows that they travelled through the lifecycle into the session.
    EXPECT_EQ(auth["device_name"], "Studio");
    EXPECT_EQ(auth["capabilities"]["models"], json::parse(R"(["sdxl"])"));
    auto signing_out = lib::sign_out(a, state, gate_);
    const Status out = co_await std::move(signing_out);
    EXPECT_TRUE(out);
    const std::string stopped = R"(node:status {"connected":false,"message":"stopped","running":false})";
    // Two identical "stopped" lines are awaited, as the first alone does not show that the loop
    // has ended. The lines are counted afresh after each new event.
    for (;;) {
      std::size_t n = 0;
      for (const auto& l : lines()) n += l == stopped ? 1 : 0;
      if (n >= 2) break;
      auto more = events_->wait_for_count(lines().size() + 1);
      const bool arrived = co_await async::with_timeout(5s, std::move(more));
      // Without this exit, a missing second line would keep the loop waiting until run_async gives
      // up, with a less telling failure.
      if (!arrived) {
        ADD_FAILURE() << "the loop did not stop";
        break;
      }
    }
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // Signing out has to leave three traces: the state no longer running, the sign-in file gone, and
  // no second connection.
  EXPECT_FALSE(state.running());
  EXPECT_FALSE(std::filesystem::exists(sign_in()));
  EXPECT_EQ(relay_->connections(), 1u);
}

}  // namespace
}  // namespace node_lib::agent
