// The session's writer queue and its single writer. Every producer (the session, its tasks, request
// handlers, live sessions) holds an Outbox; the writer alone writes to the WebSocket, so messages reach
// the relay whole and in queue order, and no producer ever waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/websocket.hpp"
#include "protocol/agent_message.hpp"
#include "support/cancel_flag.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"
#include "support/timer.hpp"

namespace node_lib::agent {

using OutboxReceiver = async::QueueReceiver<std::string>;

// A sending side of the writer queue. Copyable: each copy is one more sender, and the writer ends
// once every sender is gone. A default-constructed one is closed.
class Outbox {
 public:
  Outbox() = default;
  explicit Outbox(async::UnboundedSender<std::string> sender) : sender_(std::move(sender)) {}

  // Encodes the message as one compact JSON text frame and queues it; false when the writer is
  // gone (the message is dropped).
  bool send(const protocol::AgentMessage& message);
  // Queues an already encoded text frame.
  bool send_text(std::string text);
  bool is_closed() const { return sender_.is_closed(); }
  // Gives up this sender now.
  void reset() { sender_.reset(); }
  // The queue's sending side itself, for producers below the agent (live transcription sessions).
  const async::UnboundedSender<std::string>& sender() const { return sender_; }

 private:
  async::UnboundedSender<std::string> sender_;
};

// An empty queue: its first sender and its receiving side.
std::pair<Outbox, OutboxReceiver> make_outbox();

inline constexpr char kWriterFailedPrefix[] = "relay writer failed: ";

// Writes every queued text in order. Ends without error once the queue is closed and empty; a failed
// write closes the queue, discards what is still queued and ends with "relay writer failed: <error>".
// When the relay takes no byte of what waits for it for `write_limit` (a large frame on a slow link
// that keeps moving is fine), the writer ends with "relay writer failed: WebSocket write to the relay
// timed out after <n> ms", as after a failed write; what waits may be a write in progress or what
// finished writes left in the system's send queue (a relay that stops reading never stalls a write
// that fits there, however long it keeps sending). A write stuck half-way is reported at once through
// `stuck` (it cannot be cancelled reliably: the owner drops the connection, which ends it). Once `closing` is
// raised the queue takes nothing more: what it holds is written, then the writer ends, so a producer
// that never lets go cannot keep it open. Never sends a close frame of its own.
async::Awaitable<Status> run_writer(std::shared_ptr<platform::WebSocketWriter> writer, OutboxReceiver queue,
                                    async::Duration write_limit, std::function<void(Error)> stuck,
                                    std::optional<async::CancelReceiver> closing = std::nullopt);

}  // namespace node_lib::agent
