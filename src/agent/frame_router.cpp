#include "agent/frame_router.hpp"

#include "protocol/server_message.hpp"

namespace node_lib::agent {

namespace {

async::Awaitable<void> decode_request(SessionContext context, std::string text) {
  Result<protocol::ServerMessage> message = protocol::decode_server_message(text);
  if (!message) context.log("error", message.error().message());
  co_return;
}

class DecodingRouter final : public FrameRouter {
 public:
  explicit DecodingRouter(SessionContext context) : context_(std::move(context)) {}

  async::Awaitable<void> route_text(std::string text) override {
    context_.tasks->spawn(decode_request(context_, std::move(text)));
    co_return;
  }
  async::Awaitable<void> route_binary(std::string) override { co_return; }
  async::Awaitable<void> cancel_all() override { co_return; }

 private:
  SessionContext context_;
};

}  // namespace

std::unique_ptr<FrameRouter> make_frame_router(SessionContext context) {
  return std::make_unique<DecodingRouter>(std::move(context));
}

}  // namespace node_lib::agent
