// What a session leaves behind when its connection goes: requests still queued for the device start
// no runtime child afterwards, whatever their family; the next session's work runs at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

// Every image generation hangs; text, speech, pulls and the listing answer at once.
std::string scenario(const std::filesystem::path& pid_file) {
  json rules = json::array();
  rules.push_back({{"args", {"image", "generate", "--help"}}, {"exact", true}, {"stdout", "Usage: [--progress-json]\n"}});
  rules.push_back({{"args", {"video", "session", "--help"}}, {"stdout", "--model M\n"}});
  // The test waits for this pid file to know that the first image job has started and is hanging.
  rules.push_back({{"args", {"image", "generate"}}, {"pid_file", pid_file.string()}, {"hang", true}});
  rules.push_back({{"args", {"text", "chat"}}, {"text_echo", true}});
  rules.push_back({{"args", {"text", "embed"}}, {"text_echo", true}});
  rules.push_back({{"args", {"speech", "synthesize"}}, {"media", {{"sample_rate", 24000}, {"duration_ms", 500}}}});
  rules.push_back({{"args", {"model", "pull"}}, {"stdout", R"({"result":{"models":[]}})"}});
  rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
  rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[]})"}});
  return json{{"rules", rules}, {"default", {{"exit", 2}, {"stderr", "unknown command\n"}}}}.dump();
}

// The extra pair of braces around the message makes "messages" an array holding one object;
// without it the value would be the object itself.
std::string chat_frame(const std::string& id, const std::string& content) {
  return json{{"type", "chat_request"}, {"chat_id", id}, {"messages", {{{"role", "user"}, {"content", content}}}}}
      .dump();
}

std::string embed_frame(const std::string& id) {
  return json{{"type", "embed_request"},
              {"embed_id", id},
              {"owner_user_id", "u-1"},
              {"request", {{"texts", {"old"}}, {"model", "old-embed"}}}}
      .dump();
}

std::string talk_frame(const std::string& id) {
  return json{{"type", "talk_request"},     {"talk_id", id},      {"owner_user_id", "u-1"},
              {"upload_url", "http://127.0.0.1:9/up"}, {"direct_audio", true}, {"request", {{"text", "old"}}}}
      .dump();
}

std::string image_frame(const std::string& id) {
  return json{{"type", "job"},
              {"job_id", id},
              {"lease_id", "lease-1"},
              {"owner_user_id", "u-1"},
              {"upload_url", "http://127.0.0.1:9/up"},
              {"direct_image", false},
              {"request", {{"kind", "image"}, {"prompt", "old"}, {"width", 64}, {"height", 64}}}}
      .dump();
}

std::string plan_frame(const std::string& id) {
  return json{{"type", "model_plan_request"},
              {"plan_id", id},
              {"attempt", 1},
              {"model_ids", {"old-model"}},
              {"accept_model_licenses", false}}
      .dump();
}

class SessionEnd : public node_test::AgentSessionTest {
 protected:
  // The base fixture is built first, so dir_ and runtime_ are ready here. pid_file() may be called
  // this early because it reads only dir_, not a member of this class.
  SessionEnd() : fake_(&runtime_.pin(dir_ / "runtime", scenario(pid_file()))) {}
  std::filesystem::path pid_file() const { return dir_ / "image.pid"; }

  // Returns the payloads in the order they were published. A payload without a "job_id" reads as
  // the empty string and so cannot match a real id.
  std::vector<json> job_events(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      if (e.name == "node:job" && e.payload.value("job_id", "") == id) out.push_back(e.payload);
    }
    return out;
  }

  node_test::FakeOstrel* fake_;
  // Set by the router factory from the first session's context; empty until that session has built
  // its router.
  std::optional<CancelRegistries> registries_;
};

// One hung image job holds the device while requests of five kinds pile up behind it. The
// connection is then dropped, and the runtime runs counted from that moment must belong to the
// next session's chat alone.
TEST_F(SessionEnd, RequestsQueuedWhenTheConnectionDropsStartNoRuntimeChildAfterwards) {
  AgentOptions o = options();
  o.runtime = runtime_.runtime();
  o.runtime.work_root = dir_ / "work";
  o.timings.teardown_grace = 2s;
  // No probes: every runtime run after the drop is some request's.
  o.collect_inventory = fallback_collector();
  // Wraps the ordinary router factory to get at the registries. The factory is called again for
  // the session after the drop, and the check keeps the first session's registries in place.
  o.make_router = [this](SessionContext context) {
    if (!registries_) registries_ = context.registries;
    return make_frame_router(std::move(context));
  };
  std::size_t runs_at_drop = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(image_frame("hung")));
    // Nothing else is sent until the hang is confirmed. A chat sent earlier could reach the device
    // first and run, and it would then no longer be a queued request.
    auto hanging = node_test::file_appears(pid_file(), 10s);
    const bool hung = co_await std::move(hanging);
    EXPECT_TRUE(hung) << "the first image job holds the device";

    for (const char* id : {"c-1", "c-2", "c-3"}) EXPECT_TRUE(relay_->send_text(chat_frame(id, "old")));
    for (const char* id : {"e-1", "e-2", "e-3"}) EXPECT_TRUE(relay_->send_text(embed_frame(id)));
    for (const char* id : {"t-1", "t-2", "t-3"}) EXPECT_TRUE(relay_->send_text(talk_frame(id)));
    for (const char* id : {"i-1", "i-2"}) EXPECT_TRUE(relay_->send_text(image_frame(id)));
    EXPECT_TRUE(relay_->send_text(plan_frame("p-1")));
    // The three jobs are "hung", "i-1" and "i-2"; the three talks and the one plan are those just
    // sent. Chats and embeddings are not part of this condition, hence the short pause after it.
    auto queued_wait = node_test::holds_within(
        [&] {
          return registries_ && registries_->jobs.size() == 3 && registries_->talks.size() == 3 &&
                 registries_->model_plans.size() == 1;
        },
        10s);
    const bool queued = co_await std::move(queued_wait);
    EXPECT_TRUE(queued) << "everything waits behind the hung job";
    // The chats and embeddings were routed before the speech requests that have registered.
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);

    // Counted before the drop, so that a run started by the drop itself falls on the later side of
    // the mark and is caught.
    runs_at_drop = fake_->runs().size();
    EXPECT_TRUE(relay_->drop());
    // The next session begins only once the first has torn down.
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(chat_frame("c-new", "new")));
    // An answer to this chat also shows that the hung job no longer holds the device.
    const json reply = co_await next("chat_response");
    EXPECT_EQ(reply.value("chat_id", ""), "c-new");
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 60s));

  const auto runs = fake_->runs();
  ASSERT_GE(runs.size(), runs_at_drop);
  std::vector<std::string> after;
  std::string listed;
  // Joins each later run's arguments with blanks, so {"text", "chat"} becomes "text chat ". The
  // line is added to the failure listing before it is moved into the vector, since a moved-from
  // string no longer has dependable content.
  for (std::size_t i = runs_at_drop; i < runs.size(); ++i) {
    std::string line;
    for (const auto& arg : runs[i]) line += arg + " ";
    listed += line + "\n";
    after.push_back(std::move(line));
  }
  // Fatal on a mismatch, because the next check reads element 0. Each queued request that still
  // reached the runtime would add at least one entry here.
  ASSERT_EQ(after.size(), 1u) << "runtime runs after the drop:\n" << listed;
  // The queued chats carried the content "old", so "new" identifies the one remaining run as the
  // chat sent after the reconnect.
  EXPECT_NE(after[0].find("User: new"), std::string::npos) << after[0];

  // Jobs ended at the gate still tell the page they started and ended.
  for (const char* id : {"i-1", "i-2"}) {
    const std::vector<json> events = job_events(id);
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[0].value("state", ""), "started") << id;
    EXPECT_EQ(events[1].value("state", ""), "canceled") << id;
  }
  // The plan is reported through the same "node:job" events as the image jobs, with its plan id in
  // the "job_id" field.
  const std::vector<json> plan = job_events("p-1");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].value("state", ""), "started");
  EXPECT_EQ(plan[1].value("state", ""), "canceled");
}

}  // namespace
}  // namespace node_lib::agent
