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

// Decodes a frame at the call and returns its arm to await.
using FrameArm = async::Awaitable<Status> (*)(SharedContext, std::string);

// One frame of a family, handled by its arm and its failure logged. Shares the session's context: a
// request queued behind others holds no copy of its own here.
async::Awaitable<void> frame_task(SharedContext session, std::string text, FrameArm arm) {
  auto handling = arm(session, std::move(text));
  const Status handled = co_await std::move(handling);
  report(*session, handled);
}

// Decodes at the call and returns the arm to await, as the main family's dispatch does: a queued
// request keeps no decoded frame beside its own.
async::Awaitable<Status> talk_arm(SharedContext session, std::string text) {
  Result<protocol::TalkServerMessage> decoded = protocol::decode_talk_server_message(text);
  if (!decoded) return ready(std::move(decoded).error());
  if (const auto* cancel = decoded->get_if<protocol::TalkServerMessage::TalkCancel>()) {
    CancelRegistry talks = session->registries.talks;
    return cancel_steps(std::move(session), std::move(talks), cancel->talk_id,
                        "talk cancel requested for " + cancel->talk_id);
  }
  if (auto* request = decoded->get_if<protocol::TalkServerMessage::TalkRequest>()) {
    return execute_talk_request(std::move(session), std::move(*request));
  }
  return ready(Status{});
}

async::Awaitable<Status> ocr_arm(SharedContext session, std::string text) {
  Result<protocol::OcrServerMessage> decoded = protocol::decode_ocr_server_message(text);
  if (!decoded) return ready(std::move(decoded).error());
  if (const auto* cancel = decoded->get_if<protocol::OcrServerMessage::OcrCancel>()) {
    CancelRegistry ocr = session->registries.ocr;
    return cancel_steps(std::move(session), std::move(ocr), cancel->ocr_id,
                        "OCR cancel requested for " + cancel->ocr_id);
  }
  if (auto* request = decoded->get_if<protocol::OcrServerMessage::OcrRequest>()) {
    return execute_ocr_request(std::move(session), std::move(*request));
  }
  return ready(Status{});
}



class DispatchingRouter final : public FrameRouter {
 public:
  explicit DispatchingRouter(SessionContext context)
      : context_(std::move(context)), shared_(share(context_)) {}

  async::Awaitable<void> route_text(std::string text) override {
    const std::size_t size = text.size();
    // The type alone, read once; the frame is decoded whole only where it goes.
    switch (route_family(text)) {
      case FrameFamily::live_asr_control: {
        // Handled before the next frame is read, in order with the audio frames.
        auto control = frame_task(shared_, std::move(text), handle_server_message);
        auto handling = then_give_back(std::move(control), size, context_.release_memory);
        co_await std::move(handling);
        co_return;
      }
      case FrameFamily::talk:
        spawn(frame_task(shared_, std::move(text), talk_arm), size);
        co_return;
      case FrameFamily::ocr:
        spawn(frame_task(shared_, std::move(text), ocr_arm), size);
        co_return;
      case FrameFamily::request:
        spawn(frame_task(shared_, std::move(text), handle_server_message), size);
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
  SharedContext shared_;
  std::shared_ptr<RequestCrowd> crowd_ = std::make_shared<RequestCrowd>();
};

}  // namespace

std::unique_ptr<FrameRouter> make_frame_router(SessionContext context) {
  return std::make_unique<DispatchingRouter>(std::move(context));
}

}  // namespace node_lib::agent
