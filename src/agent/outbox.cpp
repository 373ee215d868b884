#include "agent/outbox.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <optional>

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

struct WriteWatch {
  bool done = false;
  bool expired = false;
};

std::string timed_out_text(async::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::string(kWriterFailedPrefix) + "WebSocket write to the relay timed out after " + std::to_string(ms) +
         " ms";
}

async::Awaitable<void> report_when_stuck(async::Duration limit, std::shared_ptr<WriteWatch> watch,
                                         std::function<void(Error)> stuck) {
  co_await async::sleep_for(limit);
  if (watch->done) co_return;
  watch->expired = true;
  stuck(Error(timed_out_text(limit)));
}

}  // namespace

async::Awaitable<Status> run_writer(std::shared_ptr<platform::WebSocketWriter> writer, OutboxReceiver queue,
                                    async::Duration write_limit, std::function<void(Error)> stuck) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<std::string> next = co_await queue.receive();
    if (!next) co_return Status{};
    auto watch = std::make_shared<WriteWatch>();
    auto watching = report_when_stuck(write_limit, watch, stuck);
    async::TaskHandle<void> watchdog = async::spawn_task(ex, std::move(watching));
    auto sending = writer->send_text(std::move(*next));
    const Status sent = co_await std::move(sending);
    watch->done = true;
    watchdog.abort();
    if (watch->expired || !sent) {
      // Producers see a closed queue from now on; what is still queued goes with the receiver.
      queue.close();
      OutboxReceiver discarded = std::move(queue);
      if (watch->expired) co_return Error(timed_out_text(write_limit));
      co_return Error(kWriterFailedPrefix + sent.error().message());
    }
  }
}

}  // namespace node_lib::agent
