// Chat and embedding requests through a real session: the fake relay sends the frames, the fake
// runtime answers (or fails, or hangs), and the test reads the replies, the page's events and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frame_router.hpp"
#include "support/cancel_flag.hpp"
#include "support/timer.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// Chat answers chosen by the first message's content; "slow" embeddings take a while; "bad" fails.
std::string scenario(const std::filesystem::path& pid_file) {
  // Each rule's args match the start of a command line: the answer rule also has to serve a chat
  // that adds a model after the prompt. An extra argument therefore does not stop a rule from
  // matching.
  json rules = json::array();
  // A single user message reaches the runtime as one prompt argument, "User: " followed by its
  // content, so the content alone selects the rule.
  auto chat = [&](const std::string& content, json rule) {
    rule["args"] = json::array({"text", "chat", "--prompt", "User: " + content});
    rules.push_back(std::move(rule));
  };
  // The spaces and blank lines around the answer are there to be trimmed. The blank rule below
  // leaves nothing after trimming, which counts as a failure although the runtime exits with 0.
  chat("answer", {{"stdout", "  the answer \n\n"}});
  chat("blank", {{"stdout", " \n  \n"}});
  chat("fail", {{"stderr", "  model exploded \n"}, {"exit", 1}});
  // Writes its process id before hanging, so a test can tell that the run has begun and later
  // check that the process is gone.
  chat("hang", {{"pid_file", pid_file.string()}, {"hang", true}});
  rules.push_back({{"args", {"text", "embed", "--model", "bad"}}, {"stderr", " no such model\n"}, {"exit", 3}});
  // 600 ms leaves room to send a cancel and see it logged while the embedding still runs.
  rules.push_back({{"args", {"text", "embed", "--model", "slow"}}, {"sleep_ms", 600}, {"text_echo", true}});
  rules.push_back({{"args", {"text", "embed", "--model", "slower"}}, {"sleep_ms", 4000}, {"text_echo", true}});
  // Its args are a prefix of those in the model rules above, so it comes after them and takes the
  // models they do not name.
  rules.push_back({{"args", {"text", "embed"}}, {"text_echo", true}});
  rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
  rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[]})"}});
  // A command line that no rule covers fails with exit code 2, so a wrongly built command shows up
  // as an error reply.
  return json{{"rules", rules}, {"default", {{"exit", 2}, {"stderr", "unknown command\n"}}}}.dump();
}

// The strings are joined without JSON escaping, so ids and contents must be plain text. Anything
// in extra has to begin with a comma, as it lands inside the object after the messages.
std::string chat_frame(const std::string& id, const std::string& content, const std::string& extra = "") {
  return R"({"type":"chat_request","chat_id":")" + id + R"(","messages":[{"role":"user","content":")" + content +
         R"("}])" + extra + "}";
}

// The client and owner ids are fixed: the tests expect the owner back in each reply and the client
// in the start event.
std::string embed_frame(const std::string& id, const std::string& model, const std::vector<std::string>& texts) {
  json frame{{"type", "embed_request"},
             {"embed_id", id},
             {"client_id", "cl-e"},
             {"owner_user_id", "u-9"},
             {"request", {{"texts", texts}, {"model", model}}}};
  return frame.dump();
}

class RelayChat : public node_test::AgentSessionTest {
 protected:
  // The base class has already set up the temporary directory and the runtime holder, so both can
  // be used in this initializer. The pointer is kept to read the runtime's recorded command lines
  // later.
  RelayChat() : fake_(&runtime_.pin(dir_ / "text-runtime", scenario(pid_file()))) {}
  std::filesystem::path pid_file() const { return dir_ / "chat.pid"; }
  node_test::FakeOstrel* fake_;

  // The "node:job" payloads for `id`, in order.
  std::vector<json> jobs(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : events_->events()) {
      // An event without a job_id reads as an empty string and is skipped, not treated as an
      // error.
      if (e.name == "node:job" && e.payload.value("job_id", "") == id) out.push_back(e.payload);
    }
    return out;
  }
  struct Exchange {
    std::string id;
    std::string frame;
    std::string reply_type;
  };
  // One session: each frame in turn, its reply and both its job events awaited before the next.
  std::vector<json> exchange(const std::vector<Exchange>& exchanges) {
    std::vector<json> replies;
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(options(), config());
      Running running = co_await std::move(starting);
      // Waiting for the auth frame makes sure the session is connected before the first request
      // goes out.
      co_await next("auth");
      for (const Exchange& x : exchanges) {
        // Checks inside these coroutines use EXPECT, because a fatal ASSERT expands to a plain
        // return, which a coroutine may not contain.
        EXPECT_TRUE(relay_->send_text(x.frame));
        replies.push_back(co_await next(x.reply_type));
        // The reply and the closing job event are separate signals, so seeing the reply does not
        // prove the event has been recorded.
        const bool ended = co_await until_jobs(x.id, 2);
        EXPECT_TRUE(ended) << x.id;
      }
      const bool finished = co_await finish(std::move(running));
      EXPECT_TRUE(finished);
    };
    EXPECT_TRUE(run_async(body(), 60s));
    // If the session fails or times out, this can hold fewer replies than requests, so callers
    // check the size before indexing.
    return replies;
  }
  // Polls (bounded) until `id` has `count` job events.
  async::Awaitable<bool> until_jobs(std::string id, std::size_t count) {
    // 500 rounds of 10 ms give up after about five seconds. More events than asked for also count
    // as success, so tests that need an exact number check it afterwards.
    for (int i = 0; i < 500; ++i) {
      if (jobs(id).size() >= count) co_return true;
      auto pause = async::sleep_for(10ms);
      co_await std::move(pause);
    }
    co_return false;
  }
};

// Each chat must give one reply frame and two job events. A chat with no messages is no exception:
// it is announced as started and then ends as failed.
TEST_F(RelayChat, AChatRepliesWithTheTrimmedAnswerOrTheFailureTextAndEndsItsJobEvents) {
  struct Case {
    std::string id;
    std::string frame;
    std::string reply_type;
    json reply;  // the whole frame
    // A request without a client id is reported with an empty string, and one without a model with
    // null. Both keys are present either way.
    json start;
    std::string end_state;
  };
  const std::vector<Case> cases{
      {"c-1", chat_frame("c-1", "answer"), "chat_response",
       {{"type", "chat_response"}, {"chat_id", "c-1"}, {"response", "the answer"}},
       {{"job_id", "c-1"}, {"kind", "text"}, {"state", "started"}, {"client_id", ""}, {"model", nullptr}}, "done"},
      {"c-2", chat_frame("c-2", "answer", R"(,"client_id":"cl-2","model":"m1")"), "chat_response",
       {{"type", "chat_response"}, {"chat_id", "c-2"}, {"response", "the answer"}},
       {{"job_id", "c-2"}, {"kind", "text"}, {"state", "started"}, {"client_id", "cl-2"}, {"model", "m1"}}, "done"},
      {"c-3", chat_frame("c-3", "blank"), "chat_error",
       {{"type", "chat_error"}, {"chat_id", "c-3"}, {"error", "ostrel text chat returned an empty response"}},
       {{"job_id", "c-3"}, {"kind", "text"}, {"state", "started"}, {"client_id", ""}, {"model", nullptr}}, "failed"},
      {"c-4", chat_frame("c-4", "fail"), "chat_error",
       {{"type", "chat_error"}, {"chat_id", "c-4"}, {"error", "ostrel text chat failed: model exploded"}},
       {{"job_id", "c-4"}, {"kind", "text"}, {"state", "started"}, {"client_id", ""}, {"model", nullptr}}, "failed"},
      {"c-5", R"({"type":"chat_request","chat_id":"c-5","messages":[]})", "chat_error",
       {{"type", "chat_error"}, {"chat_id", "c-5"}, {"error", "chat request must include at least one message"}},
       {{"job_id", "c-5"}, {"kind", "text"}, {"state", "started"}, {"client_id", ""}, {"model", nullptr}}, "failed"},
  };
  std::vector<Exchange> exchanges;
  for (const Case& c : cases) exchanges.push_back({c.id, c.frame, c.reply_type});
  const std::vector<json> replies = exchange(exchanges);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(replies[i], c.reply) << c.id << ": no tokens_generated, nothing else";
    const std::vector<json> events = jobs(c.id);
    ASSERT_EQ(events.size(), 2u) << c.id;
    EXPECT_EQ(events[0], c.start) << c.id;
    EXPECT_EQ(events[1], (json{{"job_id", c.id}, {"kind", "text"}, {"state", c.end_state}})) << c.id;
  }
  // A failed chat is told to the relay and the page but leaves no log line.
  EXPECT_TRUE(logs().empty());
  const auto runs = fake_->runs();  // the one with a model carries it
  bool with_model = false;
  for (const auto& argv : runs) {
    // The prompt is argument 3 and the model flag argument 5. The size check comes first so that
    // index 6 exists.
    if (argv.size() > 6 && argv[0] == "text" && argv[5] == "--model" && argv[6] == "m1") with_model = true;
  }
  EXPECT_TRUE(with_model);
}

TEST_F(RelayChat, AChatCancelDuringTheRunKillsTheRuntimeAndTheChatFails) {
  std::optional<CancelRegistries> registries;
  AgentOptions o = options();
  // Wraps the normal router only to take a handle on the session's cancel registries before the
  // context is moved away. It stays empty until the session builds its router.
  o.make_router = [&registries](SessionContext context) {
    registries = context.registries;
    return make_frame_router(std::move(context));
  };
  json reply;
  int pid = 0;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(chat_frame("c-hang", "hang")));
    // The pid file shows that the process is really running, so the cancel arrives during the run
    // and not before it.
    const bool started = co_await node_test::file_appears(pid_file(), 5s);
    EXPECT_TRUE(started);
    pid = std::stoi(node_test::read_text(pid_file()));
    // While it runs, the chat has one registered cancel flag and holds the work gate. Both must be
    // given back at the end, as checked after the session.
    EXPECT_EQ(registries->chats.size(), 1u);
    EXPECT_TRUE(gate_.current().busy);
    EXPECT_TRUE(relay_->send_text(R"({"type":"chat_cancel","chat_id":"c-hang"})"));
    reply = co_await next("chat_error");
    const bool ended = co_await until_jobs("c-hang", 2);
    EXPECT_TRUE(ended);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(reply, (json{{"type", "chat_error"}, {"chat_id", "c-hang"}, {"error", "text chat cancelled"}}));
  const std::vector<json> events = jobs("c-hang");
  ASSERT_EQ(events.size(), 2u);
  // A cancelled chat has no end state of its own: the page sees failed, and only the relay's error
  // text mentions the cancel.
  EXPECT_EQ(events[1], (json{{"job_id", "c-hang"}, {"kind", "text"}, {"state", "failed"}}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"info Chat cancel requested for c-hang"}));
  // The id stays 0 if the session never got as far as reading the file, and then there is no
  // process to check.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_EQ(registries->chats.size(), 0u);
  EXPECT_FALSE(gate_.current().busy);
}

TEST_F(RelayChat, AChatCancelWhileTheChatWaitsForTheGateIsOnlyLogged) {
  json reply;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    auto holding = gate_.acquire("relay", "other-job");
    work_gate::WorkPermit held = co_await std::move(holding);
    // Held in an optional so that the gate can be released at a chosen moment further down.
    std::optional<work_gate::WorkPermit> permit(std::move(held));
    EXPECT_TRUE(relay_->send_text(chat_frame("c-wait", "answer")));
    // Sent while the chat is still queued behind the other job, so the cancel has no running chat
    // to stop.
    EXPECT_TRUE(relay_->send_text(R"({"type":"chat_cancel","chat_id":"c-wait"})"));
    const Status logged =
        co_await until_event(R"(node:log {"level":"info","message":"Chat cancel requested for c-wait"})");
    EXPECT_TRUE(logged) << logged.error().message();
    // Gives a chat that wrongly skipped the gate time to show its start event before the check
    // that there is none.
    auto settling = async::sleep_for(100ms);
    co_await std::move(settling);
    EXPECT_TRUE(jobs("c-wait").empty()) << "still waiting for the device";
    // Releases the gate. The queued chat now starts and answers normally despite the earlier
    // cancel.
    permit.reset();
    reply = co_await next("chat_response");
    const bool ended = co_await until_jobs("c-wait", 2);
    EXPECT_TRUE(ended);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(reply, (json{{"type", "chat_response"}, {"chat_id", "c-wait"}, {"response", "the answer"}}));
  EXPECT_EQ(jobs("c-wait").back(), (json{{"job_id", "c-wait"}, {"kind", "text"}, {"state", "done"}}));
}

TEST_F(RelayChat, AChatReplacesAnEntryUnderItsIdAndTwoChatsOfOneIdBothAnswer) {
  std::optional<CancelRegistries> registries;
  AgentOptions o = options();
  o.make_router = [&registries](SessionContext context) {
    registries = context.registries;
    return make_frame_router(std::move(context));
  };
  async::CancelFlag earlier;
  // Subscribed before the flag is moved into the registry, so the test can still see what happens
  // to it there.
  async::CancelReceiver earlier_rx = earlier.subscribe();
  std::vector<json> replies;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // Done after the auth frame, since the registries are only captured once the session has built
    // its router.
    auto inserting = registries->chats.insert("c-same", std::move(earlier));
    (void)co_await std::move(inserting);
    // Two requests with one id but different outcomes, so the two replies can be told apart.
    EXPECT_TRUE(relay_->send_text(chat_frame("c-same", "answer")));
    EXPECT_TRUE(relay_->send_text(chat_frame("c-same", "fail")));
    replies.push_back(co_await next("chat_response"));
    replies.push_back(co_await next("chat_error"));
    // Two chats under the same id give two events each.
    const bool ended = co_await until_jobs("c-same", 4);
    EXPECT_TRUE(ended);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  // Being replaced is not a cancel: the receiver sees no raised flag, only that the sending side
  // no longer exists.
  EXPECT_FALSE(earlier_rx.get()) << "replaced, not raised";
  EXPECT_FALSE(earlier_rx.sender_alive()) << "its setting side was dropped";
  // Neither chat may leave an entry behind, even though both used the same key.
  EXPECT_EQ(registries->chats.size(), 0u);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].value("response", ""), "the answer");
  EXPECT_EQ(replies[1].value("error", ""), "ostrel text chat failed: model exploded");
}

TEST_F(RelayChat, AnEmbeddingRepliesWithItsVectorsOrItsFailureAndCountsItsTextsInTheStartEvent) {
  struct Case {
    std::string id;
    std::string model;
    std::vector<std::string> texts;
    std::string reply_type;
    json reply;
    std::string end_state;
  };
  // The fake runtime turns each text into its length and its position: "bb" at index 1 gives 2 and
  // 1. The text "-ccc" looks like an option, yet it must arrive as text, giving 4 and 2.
  const std::vector<Case> cases{
      {"e-1", "e1", {"a", "bb", "-ccc"}, "embed_response",
       {{"type", "embed_response"},
        {"embed_id", "e-1"},
        {"owner_user_id", "u-9"},
        {"model", "e1"},
        {"dimensions", 2},
        {"data",
         {{{"index", 0}, {"embedding", {1.0, 0.0}}},
          {{"index", 1}, {"embedding", {2.0, 1.0}}},
          {{"index", 2}, {"embedding", {4.0, 2.0}}}}}},
       "done"},
      {"e-2", "e1", {"hello"}, "embed_response",
       {{"type", "embed_response"},
        {"embed_id", "e-2"},
        {"owner_user_id", "u-9"},
        {"model", "e1"},
        {"dimensions", 2},
        {"data", {{{"index", 0}, {"embedding", {5.0, 0.0}}}}}},
       "done"},
      {"e-3", "bad", {"a"}, "embed_error",
       {{"type", "embed_error"},
        {"embed_id", "e-3"},
        {"owner_user_id", "u-9"},
        {"error", "ostrel text embed failed: no such model"}},
       "failed"},
  };
  std::vector<Exchange> exchanges;
  for (const Case& c : cases) exchanges.push_back({c.id, embed_frame(c.id, c.model, c.texts), c.reply_type});
  const std::vector<json> replies = exchange(exchanges);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(replies[i], c.reply) << c.id;
    const std::vector<json> events = jobs(c.id);
    ASSERT_EQ(events.size(), 2u) << c.id;
    // The start event shows how many texts there are, not the texts themselves.
    EXPECT_EQ(events[0], (json{{"job_id", c.id},
                               {"kind", "embed"},
                               {"state", "started"},
                               {"client_id", "cl-e"},
                               {"prompt", std::to_string(c.texts.size()) + " text chunk(s)"},
                               {"model", c.model}}))
        << c.id;
    EXPECT_EQ(events[1], (json{{"job_id", c.id}, {"kind", "embed"}, {"state", c.end_state}})) << c.id;
  }
  // Written out once as a literal, since the loop builds its expected text from the same count.
  EXPECT_EQ(jobs("e-1")[0].value("prompt", ""), "3 text chunk(s)");
}

TEST_F(RelayChat, AnEmbedCancelIsOnlyLoggedAndTheEmbeddingStillAnswers) {
  json reply;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    EXPECT_TRUE(relay_->send_text(embed_frame("e-slow", "slow", {"x", "yy"})));
    // Waits for the start event alone, so the cancel reaches an embedding that is already running.
    const bool started = co_await until_jobs("e-slow", 1);
    EXPECT_TRUE(started);
    EXPECT_TRUE(relay_->send_text(R"({"type":"embed_cancel","embed_id":"e-slow"})"));
    const Status logged =
        co_await until_event(R"(node:log {"level":"info","message":"embed cancel requested for e-slow"})");
    EXPECT_TRUE(logged) << logged.error().message();
    // The cancel has been logged, yet no end event has followed: it did not stop the work.
    EXPECT_EQ(jobs("e-slow").size(), 1u) << "still running";
    reply = co_await next("embed_response");
    const bool ended = co_await until_jobs("e-slow", 2);
    EXPECT_TRUE(ended);
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  EXPECT_EQ(reply.value("embed_id", ""), "e-slow");
  EXPECT_EQ(reply.value("dimensions", 0), 2);
  EXPECT_EQ(jobs("e-slow").back(), (json{{"job_id", "e-slow"}, {"kind", "embed"}, {"state", "done"}}));
}

TEST_F(RelayChat, AnEmbeddingStillRunningAfterTheSessionsGraceIsStoppedAndEndsFailed) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(options(), config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // This model sleeps for 4000 ms. The test depends on the session's grace being shorter, as
    // otherwise the embedding would finish and end as done.
    EXPECT_TRUE(relay_->send_text(embed_frame("e-long", "slower", {"x"})));
    const bool started = co_await until_jobs("e-long", 1);
    EXPECT_TRUE(started);
    // An embedding cannot be cancelled: the session's end stops it after the grace.
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 30s));
  const std::vector<json> events = jobs("e-long");
  // Stopping the embedding by force must still close its job, so the page is not left with one
  // that looks as if it were running.
  ASSERT_EQ(events.size(), 2u) << "a start, then exactly one end";
  EXPECT_EQ(events[1], (json{{"job_id", "e-long"}, {"kind", "embed"}, {"state", "failed"}}));
}

}  // namespace
}  // namespace node_lib::agent
