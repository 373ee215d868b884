/*
 * Describes a text-recognition request to the general device request and supplies the work it
 * runs. execute_ocr_request fills in the description and a closure, then hands both to
 * run_device_request; the closure calls build_ocr_result, which turns either outcome into a reply
 * message.
 */
#include "agent/ocr_request.hpp"

#include <string>
#include <utility>

#include "agent/device_request.hpp"
#include "runtime/ocr.hpp"

namespace node_lib::agent {

using protocol::AgentMessage;

async::Awaitable<AgentMessage> build_ocr_result(runtime::Runtime runtime, protocol::OcrServerMessage::OcrRequest request,
                                                async::CancelReceiver cancel) {
  // Only the inner request is moved out here; `ocr_id` is copied because both replies below still
  // need it.
  auto recognising =
      ostrel::extract_ocr_text(std::move(runtime), std::move(request.request), request.ocr_id, std::move(cancel));
  Result<ostrel::OcrOutput> out = co_await std::move(recognising);
  if (!out) {
    co_return AgentMessage::OcrError{std::move(request.ocr_id), std::move(request.owner_user_id),
                                     out.error().message()};
  }
  co_return AgentMessage::OcrResponse{std::move(request.ocr_id), std::move(request.owner_user_id),
                                      std::move(out->text), out->tokens_generated};
}

// Not a coroutine: a queued request holds only the device request's own frame.
async::Awaitable<Status> execute_ocr_request(SharedContext session, protocol::OcrServerMessage::OcrRequest request) {
  DeviceRequest device;
  device.registry = session->registries.ocr;
  // The fields taken from `request` are copied before the closure below moves it away.
  device.id = request.ocr_id;
  device.kind = "ocr";
  device.duplicate_error = "OCR " + request.ocr_id + " is already running";
  device.cancelled_text = std::string(ostrel::kOcrCancelled);
  device.client_id = request.client_id;
  device.prompt = kOcrPrompt;
  device.model = kOcrModel;
  // The runtime is copied only once the work begins: a queued request holds the shared session.
  DeviceWork work = [session, request = std::move(request)](async::CancelReceiver cancel) {
    // The closure is not mutable, so its captured request is const and this call works on a copy.
    return build_ocr_result(session->runtime, request, std::move(cancel));
  };
  return run_device_request(std::move(session), std::move(device), std::move(work));
}

}  // namespace node_lib::agent
