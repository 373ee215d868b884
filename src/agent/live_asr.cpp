/*
 * Four thin coroutines pass the relay's transcription controls and audio to the session's
 * `live_asr` table and wait until it has dealt with them. Without a table they return at once, and
 * no outcome travels back to the caller.
 */
#include "agent/live_asr.hpp"

#include <utility>

namespace node_lib::agent {

using asr_stream::SessionControl;

async::Awaitable<void> start_live_asr(SessionContext context, protocol::ServerMessage::AsrStreamStart message) {
  if (!context.live_asr) co_return;
  auto starting = context.live_asr->start(std::move(message), context.runtime);
  co_await std::move(starting);
}

async::Awaitable<void> stop_live_asr(SessionContext context, std::string session_id, bool cancel) {
  if (!context.live_asr) co_return;
  // Both ways of stopping share this path and differ only in the control: `cancel` true gives
  // cancel(), false gives finish().
  const SessionControl control = cancel ? SessionControl::cancel() : SessionControl::finish();
  auto stopping = context.live_asr->stop(std::move(session_id), control);
  co_await std::move(stopping);
}

async::Awaitable<void> feed_live_asr(SessionContext context, std::string frame) {
  if (!context.live_asr) co_return;
  auto feeding = context.live_asr->feed_binary(std::move(frame));
  co_await std::move(feeding);
}

async::Awaitable<void> cancel_live_asr(SessionContext context) {
  if (!context.live_asr) co_return;
  auto cancelling = context.live_asr->cancel_all();
  co_await std::move(cancelling);
}

}  // namespace node_lib::agent
