// The relay's operations on the live transcription table, against entries the test puts there
// itself (it holds their audio queues, no runner takes them out) and a runtime that cannot start.
#include "runtime/asr_session_table.hpp"

#include "testing/async_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::asr_stream {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using node_test::run_async;

constexpr char kId[] = "9f0c1d2e-3a4b-4c5d-8e6f-a1b2c3d4e5f6";
constexpr char kOtherId[] = "0a1b2c3d-4e5f-4a6b-8c7d-e8f9a0b1c2d3";

// Lays out the 4-byte magic, the 36-byte id and the sequence with its high byte first, 44 bytes in
// all, then the payload. Sequence 258 becomes 00 00 01 02. Nothing is checked, so a test can also
// ask for an empty or odd payload.
std::string frame(const std::string& id, std::uint32_t sequence, std::size_t bytes) {
  std::string f = "ASR1" + id;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((sequence >> shift) & 0xff));
  return f + std::string(bytes, '\x01');
}

class AsrSessionControl : public ::testing::Test {
 protected:
  AsrSessionControl() {
    auto [tx, rx] = async::make_unbounded_queue<std::string>();
    writer_rx_ = std::move(rx);
    table_.emplace(gate_, std::move(tx));
  }

  // An entry for `id` whose audio queue the test holds.
  Awaitable<void> add_entry(std::string id) {
    auto [tx, rx] = async::make_bounded_queue<std::string>(kAudioQueuePayloads);
    audio_ = std::move(rx);
    // The entry starts at sequence 0 and shares the control value and both counters with the
    // fixture, so what the table does to them shows in control_, queued_ and activity_.
    ActiveSession entry{std::move(tx), control_, 0, queued_, activity_};
    auto locked = co_await table_->lock();
    locked->emplace(std::move(id), std::move(entry));
  }

  // Takes the table lock itself, so a caller must have released its own first. at() throws if the
  // entry for kId is gone.
  Awaitable<std::uint32_t> last_sequence() {
    auto locked = co_await table_->lock();
    co_return locked->at(kId).last_sequence;
  }

  // Every event queued for the relay so far, as {"session_id", "event"}.
  std::vector<json> events() {
    std::vector<json> out;
    // This empties the queue, so a second call returns just what was sent since the first. The
    // type member is left out.
    while (auto text = writer_rx_.try_receive()) {
      json m = json::parse(*text);
      out.push_back(json{{"session_id", m["session_id"]}, {"event", m["event"]}});
    }
    return out;
  }

  work_gate::DeviceWorkGate gate_;
  async::QueueReceiver<std::string> writer_rx_;
  std::optional<LiveAsrSessions> table_;
  async::QueueReceiver<std::string> audio_;
  ControlSender control_;
  QueuedBytes queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  LastActivity activity_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(AsrSessionControl, FramesAreCheckedForOrderAndBudgetAndOfferedWithoutWaiting) {
  const SessionControl backpressure =
      SessionControl::fail(kBackpressureExceeded, "node audio queue exceeded five seconds");
  struct Case {
    std::string name;
    std::uint32_t last;          // the entry's last sequence before the frame
    std::size_t queued;          // bytes already counted
    std::size_t waiting;         // payloads already in the queue
    bool closed;                 // the writer no longer takes audio
    std::uint32_t sequence;
    std::size_t bytes;
    SessionControl control;      // afterwards
    bool accepted;
  };
  // The next number has to be last + 1. kMaxQueuedBytes - 6400 plus 6400 lands exactly on the
  // limit and passes; starting from kMaxQueuedBytes - 6398 ends 2 over and fails. The 51st payload
  // has bytes to spare but finds 50 waiting. At 4294967295 the expected number stops growing
  // instead of wrapping to 0, so the same number passes again.
  const std::vector<Case> cases{
      {"first frame", 0, 0, 0, false, 1, 6400, SessionControl::running(), true},
      {"sequence 0 first", 0, 0, 0, false, 0, 2,
       SessionControl::fail(kFrameSequenceError, "expected audio frame 1, received 0"), false},
      {"a repeat", 2, 0, 0, false, 2, 2,
       SessionControl::fail(kFrameSequenceError, "expected audio frame 3, received 2"), false},
      {"exactly the budget", 4, kMaxQueuedBytes - 6400, 0, false, 5, 6400, SessionControl::running(), true},
      {"over the budget", 4, kMaxQueuedBytes - 6398, 0, false, 5, 6400, backpressure, false},
      {"two bytes over", 4, kMaxQueuedBytes, 0, false, 5, 2, backpressure, false},
      {"a 51st payload", 50, 100, 50, false, 51, 2, backpressure, false},
      {"writer gone", 7, 0, 0, true, 8, 640, SessionControl::running(), false},
      {"the largest number stays", std::numeric_limits<std::uint32_t>::max(), 0, 0, false,
       std::numeric_limits<std::uint32_t>::max(), 2, SessionControl::running(), true},
  };
  // The captures live in the lambda object, not in the coroutine frame, so body has to stay alive
  // until run_async returns.
  const auto body = [&]() -> Awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A failure left by the previous case would make the table drop this case's frame, so each
      // case gets a fresh control value, set before add_entry hands it to the entry.
      control_ = ControlSender();
      queued_->store(c.queued);
      co_await add_entry(kId);
      {
        auto locked = co_await table_->lock();
        locked->at(kId).last_sequence = c.last;
        // These go straight into the queue and leave queued_ alone; the 51st-payload case sets it
        // to 100 itself, for 50 payloads of 2 bytes.
        for (std::size_t i = 0; i < c.waiting; ++i) (void)locked->at(kId).audio.try_send("pp");
      }
      if (c.closed) audio_.close();
      auto feeding = table_->feed_binary(frame(kId, c.sequence, c.bytes));
      co_await std::move(feeding);
      EXPECT_EQ(control_.get(), c.control);
      const std::uint32_t last = co_await last_sequence();
      EXPECT_EQ(last, c.accepted ? c.sequence : c.last);
      // A frame the closed queue turns away must not stay counted: its 640 bytes leave the total
      // at 0.
      EXPECT_EQ(queued_->load(), c.queued + (c.accepted ? c.bytes : 0));
      EXPECT_EQ(audio_.size(), c.closed ? 0 : c.waiting + (c.accepted ? 1 : 0));
      if (c.accepted) {
        EXPECT_GT(activity_->load(), 0u);
      }
      // Without this reset, the time stamped by an earlier case would satisfy the check above.
      activity_->store(0);
      auto locked = co_await table_->lock();
      locked->clear();
    }
  };
  ASSERT_TRUE(run_async(body(), 10s));
  EXPECT_TRUE(events().empty()) << "the runner reports a failure, not the table";
}

TEST_F(AsrSessionControl, FramesThatDoNotParseNameNoSessionOrComeAfterAStopAreDroppedUnseen) {
  const auto body = [&]() -> Awaitable<void> {
    co_await add_entry(kId);
    // In turn: too short to hold an id, a header with no payload, a payload that is not a whole
    // number of 2-byte samples, and a good frame for an id with no entry.
    const std::vector<std::string> dropped{
        "ASR1",
        frame(kId, 1, 0),
        frame(kId, 1, 3),
        frame(kOtherId, 1, 2),
    };
    for (const std::string& f : dropped) {
      auto feeding = table_->feed_binary(f);
      co_await std::move(feeding);
    }
    EXPECT_EQ(control_.get(), SessionControl::running());
    auto stopping = table_->stop(kId, SessionControl::finish());
    co_await std::move(stopping);
    EXPECT_EQ(control_.get(), SessionControl::finish());
    // Out of order or not, nothing after the stop counts.
    for (std::uint32_t s : {1u, 5u, 1u}) {
      // The last number is still 0, so in a running session 1 would be accepted and 5 would be a
      // sequence error. That the control value stays at finish shows that the stop is looked at
      // before the order.
      auto feeding = table_->feed_binary(frame(kId, s, 2));
      co_await std::move(feeding);
    }
    EXPECT_EQ(control_.get(), SessionControl::finish());
    const std::uint32_t last = co_await last_sequence();
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(audio_.size(), 0u);
    EXPECT_EQ(queued_->load(), 0u);
  };
  ASSERT_TRUE(run_async(body(), 10s));
  EXPECT_TRUE(events().empty());
}

TEST_F(AsrSessionControl, StopAndCancelAllSetTheControlValueOfSessionsTheTableHolds) {
  const auto body = [&]() -> Awaitable<void> {
    co_await add_entry(kId);
    auto unknown = table_->stop(kOtherId, SessionControl::cancel());
    co_await std::move(unknown);
    EXPECT_EQ(control_.get(), SessionControl::running());
    auto stopping = table_->stop(kId, SessionControl::finish());
    co_await std::move(stopping);
    EXPECT_EQ(control_.get(), SessionControl::finish());
    // A session already told to finish is still switched to cancel.
    auto cancelling = table_->cancel_all();
    co_await std::move(cancelling);
    EXPECT_EQ(control_.get(), SessionControl::cancel());
  };
  ASSERT_TRUE(run_async(body(), 10s));
  EXPECT_TRUE(events().empty());
}

TEST_F(AsrSessionControl, AStartThatCannotRunGivesTheGateBackWithItsErrorEvent) {
  struct Case {
    std::string name;
    bool entry;  // a session's entry is still in the table
    std::string code;
    std::string message;
  };
  // Both cases use a runtime path that does not exist, so the first also shows that the table is
  // checked before the process is started.
  const std::vector<Case> cases{
      {"entry still there", true, kNodeBusy, "node already has a live ASR session"},
      {"runtime missing", false, kSubprocessFailed, "could not start ostrel: No such file or directory (os error 2)"},
  };
  const auto body = [&]() -> Awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The entry has a different id from the start below: one session of whatever id is enough to
      // refuse another.
      if (c.entry) co_await add_entry(kOtherId);
      protocol::ServerMessage::AsrStreamStart start{kId, 1, 16000, "pcm-s16le", protocol::AsrBackend::auto_, {}};
      auto starting = table_->start(std::move(start), runtime::Runtime::pinned("/nonexistent/ostrel"));
      co_await std::move(starting);
      EXPECT_FALSE(gate_.current().busy);
      const json expected = {{"session_id", kId}, {"event", error_event(c.code, c.message)}};
      EXPECT_EQ(events(), std::vector<json>{expected});
      auto locked = co_await table_->lock();
      EXPECT_EQ(locked->size(), c.entry ? 1u : 0u);
      locked->clear();
    }
  };
  ASSERT_TRUE(run_async(body(), 10s));
}

}  // namespace
}  // namespace node_lib::asr_stream
