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

// The session's router: each text frame is decoded in a request task of its own, and a frame that
// does not decode is logged at level "error" with the decoder's text; binary frames are dropped.
std::unique_ptr<FrameRouter> make_frame_router(SessionContext context);

}  // namespace node_lib::agent
