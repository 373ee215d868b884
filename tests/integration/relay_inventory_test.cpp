// The relay's inventory requests against a real session: a flood of them costs about two builds and
// keeps no other request waiting, each stays a busy request task until its answer is queued, and
// the session's own inventory is sent apart from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// Chats echo; "status --json" takes `status_ms`, so a build outlasts the reading of a flood.
std::string scenario(int status_ms) {
  // Rules are matched on the start of the command line; a command that none of them covers falls
  // to the default and fails with exit code 2.
  json rules = json::array();
  rules.push_back({{"args", {"text", "chat"}}, {"text_echo", true}});
  rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
  // The model list is empty, so an update has little content; the delay is what counts, since it
  // keeps a build running while further requests are read.
  rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[]})"}, {"sleep_ms", status_ms}});
  return json{{"rules", rules}, {"default", {{"exit", 2}, {"stderr", "unknown command\n"}}}}.dump();
}

const std::string kRequest = R"({"type":"inventory_request"})";

// The innermost braces make one message object and the pair around them the array that holds it.
// With one pair fewer, "messages" would become an object instead of a list.
std::string chat_frame(const std::string& id) {
  return json{{"type", "chat_request"}, {"chat_id", id}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
      .dump();
}

class RelayInventory : public node_test::AgentSessionTest {
 protected:
  // Each status call takes 400 ms. The base class is built first, so its directory and runtime
  // store are ready to use here.
  RelayInventory() : fake_(&runtime_.pin(dir_ / "runtime", scenario(400))) {}

  // Sets the options for a session that builds its inventory through the pinned fake and, by way
  // of the router hook, lets the test watch the session's request tasks.
  AgentOptions probing() {
    AgentOptions o = options();
    o.runtime = runtime_.runtime();
    o.runtime.work_root = dir_ / "work";
    o.make_router = [this](SessionContext context) {
      // Shares the task set with the session; it has to be taken before the context is moved into
      // the router.
      tasks_ = context.tasks;
      return make_frame_router(std::move(context));
    };
    return o;
  }

  // Runtime starts that were not chats.
  std::size_t inventory_runs() const {
    // The empty check comes first because a run without arguments has no first one to compare.
    // What remains are the version and status calls that a build makes.
    const auto runs = fake_->runs();
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const auto& argv) {
      return argv.empty() || argv[0] != "text";
    }));
  }

  // Includes the session's own update, so every expected total is one more than the number of
  // requested builds.
  std::size_t updates() const {
    const auto frames = relay_->frames();
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.type == "inventory_update"; }));
  }

  node_test::FakeOstrel* fake_;
  // Null until the session has made its router, which is why the first waits of each test check
  // the pointer before its size.
  std::shared_ptr<RequestTasks> tasks_;
};

TEST_F(RelayInventory, AFloodOfRequestsIsAnsweredByAboutTwoBuildsAndAChatAfterItIsAnsweredAtOnce) {
  std::size_t one_build = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(probing(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    co_await next("inventory_update");  // the session's own
    // Measured rather than written down: by now only the session's own build has run, so this is
    // the number of runtime starts that one build costs.
    one_build = inventory_runs();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(relay_->send_text(kRequest));
    // Sent behind all hundred requests, so it is read only after them; its reply shows that they
    // do not block the reading loop.
    EXPECT_TRUE(relay_->send_text(chat_frame("c-1")));
    const json reply = co_await next("chat_response");
    EXPECT_EQ(reply.value("chat_id", ""), "c-1");
    // The first request's build, then one for the 99 that came while it ran.
    co_await next("inventory_update");
    co_await next("inventory_update");
    // Checks that none of the hundred requests stays behind as a task, although only two updates
    // answered them all.
    auto idle = node_test::holds_within([this] { return tasks_ && tasks_->size() == 0; }, 10s);
    const bool all_ended = co_await std::move(idle);
    EXPECT_TRUE(all_ended) << "every request task ends once its answer is queued";
    // Time for a surplus build to send its update, which the exact count of three would then
    // catch.
    auto settling = async::sleep_for(300ms);
    co_await std::move(settling);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  // With a zero here the limit below would be zero as well and would say nothing about the cost of
  // a build.
  ASSERT_GT(one_build, 0u);
  EXPECT_EQ(updates(), 3u) << "the session's own, then one per build";
  // Three builds in all: the session's own and the two for the flood. A build per request would
  // need 101. The limit is an upper one, so a build that needs fewer starts is allowed.
  EXPECT_LE(inventory_runs(), 3 * one_build) << "one build is " << one_build << " runtime starts";
  EXPECT_TRUE(logs().empty());
}

TEST_F(RelayInventory, EachRequestStaysBusyUntilTheUpdateThatAnswersItIsQueued) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(probing(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    co_await next("inventory_update");
    // The number of starts before the request; the first start beyond it shows that the requested
    // build has begun.
    const std::size_t own = fake_->runs().size();
    EXPECT_TRUE(relay_->send_text(kRequest));
    // The first request's build runs; these three wait for the next one.
    auto first_build = node_test::holds_within([&] { return fake_->runs().size() > own; }, 10s);
    (void)co_await std::move(first_build);
    // They arrive while that build is still in its 400 ms status call, so it cannot answer them
    // and they have to share the next one.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(relay_->send_text(kRequest));
    auto four_busy = node_test::holds_within([this] { return tasks_ && tasks_->size() >= 4; }, 10s);
    const bool busy = co_await std::move(four_busy);
    EXPECT_TRUE(busy) << "four request tasks while the first build runs";
    co_await next("inventory_update");
    // At least three and not exactly three: the first request may still be finishing when its
    // update reaches the relay.
    EXPECT_GE(tasks_->size(), 3u) << "the three later requests wait for the next build";
    co_await next("inventory_update");
    auto idle = node_test::holds_within([this] { return tasks_->size() == 0; }, 10s);
    const bool ended = co_await std::move(idle);
    EXPECT_TRUE(ended);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 60s));
  // The session's own, one for the first request, and one that answers the three later requests
  // together.
  EXPECT_EQ(updates(), 3u);
}

}  // namespace
}  // namespace node_lib::agent
