#include "agent/frame_router.hpp"

#include <utility>

#include "agent/dispatch.hpp"
#include "agent/live_asr.hpp"
#include "agent/message_type.hpp"
#include "agent/ocr_request.hpp"
#include "agent/talk_request.hpp"
#include "protocol/talk_ocr_message.hpp"

namespace node_lib::agent {

namespace {

void report(const SessionContext& context, const Status& status) {
  if (!status) context.log("error", status.error().message());
}

async::Awaitable<void> request_task(SessionContext context, std::string text) {
  auto handling = handle_server_message(context, std::move(text));
  const Status handled = co_await std::move(handling);
  report(context, handled);
}

async::Awaitable<void> talk_task(SessionContext context, std::string text) {
  Result<protocol::TalkServerMessage> decoded = protocol::decode_talk_server_message(text);
  if (!decoded) co_return report(context, std::move(decoded).error());
  if (const auto* cancel = decoded->get_if<protocol::TalkServerMessage::TalkCancel>()) {
    auto cancelling = context.registries.talks.cancel(cancel->talk_id);
    (void)co_await std::move(cancelling);
    context.log("info", "talk cancel requested for " + cancel->talk_id);
  } else if (auto* request = decoded->get_if<protocol::TalkServerMessage::TalkRequest>()) {
    auto executing = execute_talk_request(context, std::move(*request));
    const Status executed = co_await std::move(executing);
    report(context, executed);
  }
}

async::Awaitable<void> ocr_task(SessionContext context, std::string text) {
  Result<protocol::OcrServerMessage> decoded = protocol::decode_ocr_server_message(text);
  if (!decoded) co_return report(context, std::move(decoded).error());
  if (const auto* cancel = decoded->get_if<protocol::OcrServerMessage::OcrCancel>()) {
    auto cancelling = context.registries.ocr.cancel(cancel->ocr_id);
    (void)co_await std::move(cancelling);
    context.log("info", "OCR cancel requested for " + cancel->ocr_id);
  } else if (auto* request = decoded->get_if<protocol::OcrServerMessage::OcrRequest>()) {
    auto executing = execute_ocr_request(context, std::move(*request));
    const Status executed = co_await std::move(executing);
    report(context, executed);
  }
}

class DispatchingRouter final : public FrameRouter {
 public:
  explicit DispatchingRouter(SessionContext context) : context_(std::move(context)) {}

  async::Awaitable<void> route_text(std::string text) override {
    // The type alone, read once; the frame is decoded whole only where it goes.
    switch (route_family(text)) {
      case FrameFamily::live_asr_control: {
        // Handled before the next frame is read, in order with the audio frames.
        auto handling = handle_server_message(context_, std::move(text));
        const Status handled = co_await std::move(handling);
        report(context_, handled);
        co_return;
      }
      case FrameFamily::talk:
        context_.tasks->spawn(talk_task(context_, std::move(text)));
        co_return;
      case FrameFamily::ocr:
        context_.tasks->spawn(ocr_task(context_, std::move(text)));
        co_return;
      case FrameFamily::request:
        context_.tasks->spawn(request_task(context_, std::move(text)));
        co_return;
    }
  }

  async::Awaitable<void> route_binary(std::string data) override {
    auto feeding = feed_live_asr(context_, std::move(data));
    co_await std::move(feeding);
  }

  async::Awaitable<void> cancel_all() override {
    auto cancelling = context_.registries.cancel_all();
    co_await std::move(cancelling);
    // After every flag, before the request tasks are waited for.
    auto cancelling_live = cancel_live_asr(context_);
    co_await std::move(cancelling_live);
  }

 private:
  SessionContext context_;
};

}  // namespace

std::unique_ptr<FrameRouter> make_frame_router(SessionContext context) {
  return std::make_unique<DispatchingRouter>(std::move(context));
}

}  // namespace node_lib::agent
