#include "agent/frame_router.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/dispatch.hpp"
#include "agent/live_asr.hpp"
#include "agent/memory_give_back.hpp"
#include "agent/message_type.hpp"
#include "agent/ocr_request.hpp"
#include "agent/talk_request.hpp"
#include "protocol/talk_ocr_message.hpp"

namespace node_lib::agent {

namespace {

void report(const SessionContext& context, const Status& status) {
  if (!status) context.log("error", status.error().message());
}

async::Awaitable<void> live_asr_control(std::shared_ptr<const SessionContext> session, std::string text) {
  auto handling = handle_server_message(session, std::move(text));
  const Status handled = co_await std::move(handling);
  report(*session, handled);
}

// Shares the session's context: a request queued behind others holds no copy of its own here.
async::Awaitable<void> request_task(std::shared_ptr<const SessionContext> session, std::string text) {
  auto handling = handle_server_message(session, std::move(text));
  const Status handled = co_await std::move(handling);
  report(*session, handled);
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
  explicit DispatchingRouter(SessionContext context)
      : context_(std::move(context)), shared_(std::make_shared<const SessionContext>(context_)) {}

  async::Awaitable<void> route_text(std::string text) override {
    const std::size_t size = text.size();
    // The type alone, read once; the frame is decoded whole only where it goes.
    switch (route_family(text)) {
      case FrameFamily::live_asr_control: {
        // Handled before the next frame is read, in order with the audio frames.
        auto control = live_asr_control(shared_, std::move(text));
        auto handling = then_give_back(std::move(control), size, context_.release_memory);
        co_await std::move(handling);
        co_return;
      }
      case FrameFamily::talk:
        spawn(talk_task(context_, std::move(text)), size);
        co_return;
      case FrameFamily::ocr:
        spawn(ocr_task(context_, std::move(text)), size);
        co_return;
      case FrameFamily::request:
        spawn(request_task(shared_, std::move(text)), size);
        co_return;
    }
  }

  async::Awaitable<void> route_binary(std::string data) override {
    const std::size_t size = data.size();
    auto feeding = feed_live_asr(context_, std::move(data));
    auto fed = then_give_back(std::move(feeding), size, context_.release_memory);
    co_await std::move(fed);
  }

  async::Awaitable<void> cancel_all() override {
    auto cancelling = context_.registries.cancel_all();
    co_await std::move(cancelling);
    // After every flag, before the request tasks are waited for.
    auto cancelling_live = cancel_live_asr(context_);
    co_await std::move(cancelling_live);
  }

 private:
  // A request of a frame of `size` bytes, in the session's task set.
  void spawn(async::Awaitable<void> task, std::size_t size) {
    context_.tasks->spawn(then_give_back(std::move(task), size, context_.release_memory, crowd_));
  }

  SessionContext context_;
  // The same session, shared by the request tasks.
  std::shared_ptr<const SessionContext> shared_;
  std::shared_ptr<RequestCrowd> crowd_ = std::make_shared<RequestCrowd>();
};

}  // namespace

std::unique_ptr<FrameRouter> make_frame_router(SessionContext context) {
  return std::make_unique<DispatchingRouter>(std::move(context));
}

}  // namespace node_lib::agent
