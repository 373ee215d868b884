/*
 * Fills in a batch transcription's registry, id and event fields, and leaves registration, the
 * gate, events and sending to run_device_request, which calls back for a reply that carries
 * success and failure alike.
 */
#include "agent/asr_request.hpp"

#include <utility>

#include "agent/device_request.hpp"
#include "runtime/speech.hpp"

namespace node_lib::agent {

using protocol::AgentMessage;

async::Awaitable<AgentMessage> build_asr_result(runtime::Runtime runtime, protocol::ServerMessage::AsrRequest request,
                                                async::CancelReceiver cancel) {
  auto transcribing =
      ostrel::transcribe_speech(std::move(runtime), std::move(request.request), request.asr_id, std::move(cancel));
  Result<protocol::AsrOutput> out = co_await std::move(transcribing);
  if (!out) {
    co_return AgentMessage::AsrError{std::move(request.asr_id), std::move(request.owner_user_id),
                                     out.error().message()};
  }
  co_return AgentMessage::AsrResponse{std::move(request.asr_id), std::move(request.owner_user_id), std::move(*out)};
}

// Not a coroutine: a queued request holds only the device request's own frame.
async::Awaitable<Status> execute_asr_request(SharedContext session, protocol::ServerMessage::AsrRequest request) {
  DeviceRequest device;
  device.registry = session->registries.asr;
  device.id = request.asr_id;
  device.kind = "asr";
  device.duplicate_error = "ASR " + request.asr_id + " is already running";
  // An error reply with exactly this text ends the job as "cancelled"; any other error text ends
  // it as "failed".
  device.cancelled_text = std::string(ostrel::kTranscriptionCancelled);
  device.client_id = request.client_id;
  device.prompt = kAsrPrompt;
  device.model = kAsrModel;
  // The runtime is copied only once the work begins: a queued request holds the shared session.
  DeviceWork work = [session, request = std::move(request)](async::CancelReceiver cancel) {
    // The lambda is not mutable, so its captured request is const and is copied into the
    // coroutine's parameter, whose strings that coroutine may then move from.
    return build_asr_result(session->runtime, request, std::move(cancel));
  };
  return run_device_request(std::move(session), std::move(device), std::move(work));
}

}  // namespace node_lib::agent
