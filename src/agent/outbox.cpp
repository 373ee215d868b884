#include "agent/outbox.hpp"

#include <boost/asio/this_coro.hpp>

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

}  // namespace

async::Awaitable<Status> run_writer(std::shared_ptr<platform::WebSocketWriter> writer, OutboxReceiver queue,
                                    async::Duration write_limit, std::function<void(Error)> stuck) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<std::string> next = co_await queue.receive();
    if (!next) co_return Status{};
    // The write runs as a task of its own and is never cancelled: only the wait for it is bounded.
    auto sending = writer->send_text(std::move(*next));
    async::TaskHandle<Status> send = async::spawn_task(ex, std::move(sending));
    auto joining = send.join();
    auto limit = async::sleep_for(write_limit);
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
