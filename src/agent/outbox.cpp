#include "agent/outbox.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "support/race.hpp"
#include "support/task.hpp"

namespace node_lib::agent {

bool Outbox::send(const protocol::AgentMessage& message) {
  return sender_.send(protocol::encode_agent_message(message));
}

bool Outbox::send_text(std::string text) { return sender_.send(std::move(text)); }

std::pair<Outbox, OutboxReceiver> make_outbox() {
  auto [tx, rx] = async::make_unbounded_queue<std::string>();
  return {Outbox(std::move(tx)), std::move(rx)};
}

namespace {

std::string timed_out_text(async::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::string(kWriterFailedPrefix) + "WebSocket write to the relay timed out after " + std::to_string(ms) +
         " ms";
}

// Longer than any session: a wait that only its cancellation ends.
constexpr async::Duration kNever = std::chrono::hours(24 * 365);

// How often a watch looks at what the relay has taken: a stall is noticed at most this much after
// its limit, and never before it.
async::Duration look_every(async::Duration limit) {
  return std::max<async::Duration>(limit / 10, std::chrono::milliseconds(1));
}

// Ends once what waits for the relay (the write in progress, or what earlier writes left in the
// system's send queue) has gone `limit` without the relay taking a byte of it. Between writes
// (`between_writes`) it stops looking once nothing waits: only a write can make something wait again.
async::Awaitable<void> until_stalled(std::shared_ptr<platform::WebSocketWriter> writer, async::Duration limit,
                                     bool between_writes) {
  for (;;) {
    const std::optional<async::Clock::time_point> taken = writer->last_taken();
    if (taken && async::Clock::now() >= *taken + limit) co_return;
    if (!taken && between_writes) {
      auto idle = async::sleep_for(kNever);
      co_await std::move(idle);
    }
    auto waiting = async::sleep_for(look_every(limit));
    co_await std::move(waiting);
  }
}

// Whether the writer has something to send (true), or can have nothing more (false); none when the
// closing signal came first.
async::Awaitable<std::optional<bool>> next_ready(OutboxReceiver* queue, std::optional<async::CancelReceiver> closing) {
  auto ready = queue->wait_ready();
  if (!closing) {
    const bool woke = co_await std::move(ready);
    co_return woke;
  }
  auto closed = async::until_cancelled(*closing, async::DroppedSender::ignored);
  std::optional<bool> woke = co_await async::value_unless(std::move(ready), std::move(closed));
  co_return woke;
}

}  // namespace

async::Awaitable<Status> run_writer(std::shared_ptr<platform::WebSocketWriter> writer, OutboxReceiver queue,
                                    async::Duration write_limit, std::function<void(Error)> stuck,
                                    std::optional<async::CancelReceiver> closing) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // While it waits for the next text, what it wrote before may still wait for the relay.
    auto readying = next_ready(&queue, closing);
    auto stalling = until_stalled(writer, write_limit, true);
    std::optional<std::optional<bool>> ready = co_await async::value_unless(std::move(readying), std::move(stalling));
    if (!ready) {
      queue.close();
      OutboxReceiver discarded = std::move(queue);
      co_return Error(timed_out_text(write_limit));
    }
    if (!*ready) {
      queue.close();  // buffered texts are still received below
      closing.reset();
    }
    std::optional<std::string> next = co_await queue.receive();
    if (!next) co_return Status{};
    // The write runs as a task of its own and is never cancelled: only the wait for it is bounded.
    auto sending = writer->send_text(std::move(*next));
    async::TaskHandle<Status> send = async::spawn_task(ex, std::move(sending));
    auto joining = send.join();
    auto limit = until_stalled(writer, write_limit, false);
    std::optional<Result<Status>> sent = co_await async::value_unless(std::move(joining), std::move(limit));
    std::optional<Error> failure;
    if (!sent) {
      failure = Error(timed_out_text(write_limit));
      stuck(*failure);
      // The owner drops the connection, which ends the write.
      auto rest = send.join();
      (void)co_await std::move(rest);
    } else if (!*sent) {
      failure = Error(kWriterFailedPrefix + sent->error().message());
    } else if (!**sent) {
      failure = Error(kWriterFailedPrefix + (*sent)->error().message());
    }
    if (failure) {
      // Producers see a closed queue from now on; what is still queued goes with the receiver.
      queue.close();
      OutboxReceiver discarded = std::move(queue);
      co_return std::move(*failure);
    }
  }
}

}  // namespace node_lib::agent
