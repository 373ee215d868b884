// Chat and embedding handlers alone, on a context whose outbox the test holds: what each event sees
// of the reply queue and the device when it is emitted, and what a closed queue leaves behind.
#include "agent/chat_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_ostrel.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::ServerMessage;

// Each "node:job" event with the state of the world at that moment.
class Witness final : public event_sink::NodeEvents {
 public:
  struct Seen {
    std::string state;
    bool device_busy;
    std::size_t replies_queued;
    std::size_t chats_registered;
  };
  Witness(work_gate::DeviceWorkGate gate, const OutboxReceiver* queue, CancelRegistry chats)
      : gate_(std::move(gate)), queue_(queue), chats_(std::move(chats)) {}
  void emit_event(std::string_view name, const json& payload) override {
    if (name != event_sink::kNodeJob) return;
    std::lock_guard lock(m_);
    // A payload without a "state" key is recorded as an empty string. The gate and the chat
    // registry are read through the witness's own copies, which works because copies share one
    // state: a chat entered by the handler shows up here as 1.
    seen_.push_back({payload.value("state", ""), gate_.current().busy, queue_->size(), chats_.size()});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  work_gate::DeviceWorkGate gate_;
  // Points at the fixture's queue, which is declared before the context and the witness and so is
  // destroyed after both. The queue must not be moved or replaced while a witness can still be
  // called.
  const OutboxReceiver* queue_;
  CancelRegistry chats_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

// The prompt in a rule is the role and the content joined, so chat("fail") meets "User: fail" and
// exits with 1. The embed rule for model "bad" stands before the general one, which takes other
// models such as "e1".
constexpr char kScenario[] = R"({"rules":[
  {"args":["text","chat","--prompt","User: answer"],"stdout":"fine\n"},
  {"args":["text","chat","--prompt","User: fail"],"stderr":"broken","exit":1},
  {"args":["text","embed","--model","bad"],"stderr":"no","exit":1},
  {"args":["text","embed"],"text_echo":true}]})";

class ChatRequestOrder : public node_test::TempDirTest {
 protected:
  ChatRequestOrder() {
    runtime_.pin(dir_.path(), kScenario);
    auto [outbox, queue] = make_outbox();
    queue_ = std::move(queue);
    context_.outbox = std::move(outbox);
    context_.gate = gate_;
    context_.runtime = runtime_.runtime();
    // The queue has its final place in the member by now; taking the address before the move above
    // would leave the witness reading the emptied local.
    witness_ = std::make_shared<Witness>(gate_, &queue_, context_.registries.chats);
    context_.app.events = witness_;
  }

  static ServerMessage::ChatRequest chat(std::string content) {
    ServerMessage::ChatRequest m;
    m.chat_id = "c-1";
    m.request.messages.push_back({"user", std::move(content), std::nullopt});
    return m;
  }
  static ServerMessage::EmbedRequest embed(std::string model) {
    ServerMessage::EmbedRequest m;
    m.embed_id = "e-1";
    m.request.texts = {"a", "b"};
    m.request.model = std::move(model);
    return m;
  }

  node_test::PinnedFakeOstrel runtime_;
  work_gate::DeviceWorkGate gate_;
  OutboxReceiver queue_;
  SessionContext context_;
  std::shared_ptr<Witness> witness_;
};

TEST_F(ChatRequestOrder, TheReplyIsQueuedBeforeTheEndEventAndTheDeviceIsFreedAfterIt) {
  struct Case {
    std::string name;
    bool is_chat;
    std::string input;  // chat content or embedding model
    std::string reply_type;
    std::string end_state;
  };
  const std::vector<Case> cases{
      {"chat answered", true, "answer", "chat_response", "done"},
      {"chat failed", true, "fail", "chat_error", "failed"},
      {"embedding answered", false, "e1", "embed_response", "done"},
      {"embedding failed", false, "bad", "embed_error", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new witness per case starts with no events, so the count of two below belongs to this case
    // alone. The gate, the queue and the registry carry over, and a case that left one of them
    // occupied would spoil the next one's start checks.
    witness_ = std::make_shared<Witness>(gate_, &queue_, context_.registries.chats);
    context_.app.events = witness_;
    // The lambda is a coroutine that captures by reference, so both the closure and the case must
    // outlive the run; both are still in scope when run_async returns.
    const auto body = [&]() -> async::Awaitable<Status> {
      if (c.is_chat) {
        auto handling = handle_chat_server_message(share(context_), chat(c.input));
        co_return co_await std::move(handling);
      }
      auto handling = handle_embed_request(share(context_), embed(c.input));
      co_return co_await std::move(handling);
    };
    const std::optional<Status> handled = node_test::run_async(body(), 20s);
    ASSERT_TRUE(handled.has_value());
    // A failed model run still counts as handled, because the requester got its error reply; the
    // Status turns bad when the reply itself cannot be queued, as the next test shows.
    EXPECT_TRUE(*handled);
    const std::vector<Witness::Seen> seen = witness_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, "started");
    EXPECT_TRUE(seen[0].device_busy);
    EXPECT_EQ(seen[0].replies_queued, 0u);
    EXPECT_EQ(seen[0].chats_registered, c.is_chat ? 1u : 0u) << "a chat is registered before it starts";
    EXPECT_EQ(seen[1].state, c.end_state);
    EXPECT_TRUE(seen[1].device_busy) << "the device is released after the end event";
    EXPECT_EQ(seen[1].replies_queued, 1u) << "the reply is queued before the end event";
    EXPECT_EQ(seen[1].chats_registered, 0u) << "the entry is gone before the reply";
    EXPECT_FALSE(gate_.current().busy);
    // Taking the reply also empties the queue, which the next case needs for its count of 0 at the
    // start event.
    const std::optional<std::string> reply = queue_.try_receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::parse(*reply).value("type", ""), c.reply_type);
  }
}

TEST_F(ChatRequestOrder, AClosedQueueFailsTheRequestEndsItAsFailedAndLeavesNothingBehind) {
  // Closing leaves the receiver object in place, so the witness can still ask it for its size.
  queue_.close();
  for (const bool is_chat : {true, false}) {
    SCOPED_TRACE(is_chat ? "chat" : "embedding");
    witness_ = std::make_shared<Witness>(gate_, &queue_, context_.registries.chats);
    context_.app.events = witness_;
    const auto body = [&]() -> async::Awaitable<Status> {
      if (is_chat) {
        auto handling = handle_chat_server_message(share(context_), chat("answer"));
        co_return co_await std::move(handling);
      }
      auto handling = handle_embed_request(share(context_), embed("e1"));
      co_return co_await std::move(handling);
    };
    const std::optional<Status> handled = node_test::run_async(body(), 20s);
    ASSERT_TRUE(handled.has_value());
    // Both inputs succeed in the fake, so the failure comes from the queue alone.
    ASSERT_FALSE(*handled);
    EXPECT_EQ(handled->error().message(), "relay writer queue is closed");
    const std::vector<Witness::Seen> seen = witness_->seen();
    ASSERT_EQ(seen.size(), 2u) << "the start event and one end event";
    EXPECT_EQ(seen[0].state, "started");
    EXPECT_EQ(seen[1].state, "failed") << "the reply is lost, so the page sees it end, in the family's word";
    EXPECT_EQ(context_.registries.chats.size(), 0u);
    EXPECT_FALSE(gate_.current().busy);
  }
}

}  // namespace
}  // namespace node_lib::agent
