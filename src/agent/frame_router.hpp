// Where the reading loop hands each frame of the relay. A router is made for one session from its
// context and lives until the session's teardown. It reports failures itself (as "node:log"
// errors) and never throws.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/session_context.hpp"
#include "support/executor.hpp"

namespace node_lib::agent {

class FrameRouter {
 public:
  virtual ~FrameRouter() = default;

  // One text frame, in arrival order. Work that must keep its order with the audio frames is done
  // before this returns; any other request is started in the context's task set, not awaited.
  virtual async::Awaitable<void> route_text(std::string text) = 0;
  // One binary frame, in arrival order with the text frames.
  virtual async::Awaitable<void> route_binary(std::string data) = 0;
  // The teardown's first step: asks every running request of the session to stop.
  virtual async::Awaitable<void> cancel_all() = 0;
};

using RouterFactory = std::function<std::unique_ptr<FrameRouter>(SessionContext context)>;

// The session's router. Live-transcription controls are handled before the next frame is read;
// speech-synthesis and text-recognition frames run in tasks of their family; every other text frame
// runs in a request task of the dispatcher. Once a large frame has been handled, or the last of many
// request tasks alive at once has ended, the allocator's free memory goes back (without waiting for
// it). Failures are logged at level "error". Binary frames go to
// the live transcription table before the next frame is read. Its cancel step raises every
// registered flag, registry by registry, then cancels every live transcription session.
std::unique_ptr<FrameRouter> make_frame_router(SessionContext context);

}  // namespace node_lib::agent
