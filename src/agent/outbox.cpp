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

// Ends once the write in progress has gone `limit` without a piece accepted.
async::Awaitable<void> until_stalled(std::shared_ptr<platform::WebSocketWriter> writer, async::Duration limit) {
  const async::Clock::time_point started = async::Clock::now();
  for (;;) {
    const async::Clock::time_point due = std::max(started, writer->last_progress()) + limit;
    if (async::Clock::now() >= due) co_return;
    auto waiting = async::sleep_until(due);
    co_await std::move(waiting);
  }
}

}  // namespace

async::Awaitable<Status> run_writer(std::shared_ptr<platform::WebSocketWriter> writer, OutboxReceiver queue,
                                    async::Duration write_limit, std::function<void(Error)> stuck,
                                    std::optional<async::CancelReceiver> closing) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (closing) {
      auto ready = queue.wait_ready();
      auto closed = async::until_cancelled(*closing, async::DroppedSender::ignored);
      std::optional<bool> woke = co_await async::value_unless(std::move(ready), std::move(closed));
      if (!woke) {
        queue.close();  // buffered texts are still received below
        closing.reset();
      }
    }
    std::optional<std::string> next = co_await queue.receive();
    if (!next) co_return Status{};
    // The write runs as a task of its own and is never cancelled: only the wait for it is bounded.
    auto sending = writer->send_text(std::move(*next));
    async::TaskHandle<Status> send = async::spawn_task(ex, std::move(sending));
    auto joining = send.join();
    auto limit = until_stalled(writer, write_limit);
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
