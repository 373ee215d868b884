/*
 * Answers one speech request with a WAV, either as Base64 inside the reply or as the URL of an
 * upload. execute_talk_request describes the job and wraps build_talk_result in a closure, and
 * run_device_request gets both. build_talk_result synthesises, delivers, removes the file and then
 * picks the reply, turning error results from synthesis or delivery into a TalkError.
 */
#include "agent/talk_request.hpp"

#include <string>
#include <utility>

#include "agent/device_request.hpp"
#include "platform/process/child_process.hpp"
#include "runtime/request_work.hpp"
#include "runtime/talk.hpp"
#include "support/base64.hpp"

namespace node_lib::agent {

using protocol::AgentMessage;

namespace {

// The whole file in standard Base64 with padding, on the blocking pool.
async::Awaitable<Result<std::string>> inline_audio(platform::ReadOnlyFile file) {
  // The closure owns the file, so the handle lives as long as the blocking work that reads it.
  auto encode = [file = std::move(file)]() -> Result<std::string> {
    Result<std::string> bytes = file.read_up_to();
    if (!bytes) return std::move(bytes).error();
    return base64::encode(*bytes);
  };
  co_return co_await async::run_blocking(std::move(encode));
}

}  // namespace

async::Awaitable<AgentMessage> build_talk_result(runtime::Runtime runtime,
                                                 protocol::TalkServerMessage::TalkRequest request,
                                                 async::CancelReceiver cancel, UploadLimits limits) {
  // Both replies carry the same two ids; only the error text is filled in later, by whichever step
  // fails.
  AgentMessage::TalkError failure{request.talk_id, request.owner_user_id, ""};
  auto synthesizing =
      ostrel::synthesize_speech(std::move(runtime), std::move(request.request), request.talk_id, std::move(cancel));
  Result<ostrel::SpeechSynthesis> synthesis = co_await std::move(synthesizing);
  if (!synthesis) {
    failure.error = synthesis.error().message();
    co_return failure;
  }
  // Removed on every way out, an abandoned request included.
  ostrel::WorkPath wav(synthesis->path);

  // Both audio fields start empty, and a successful delivery fills exactly one: audio_data when
  // inline, audio_url when uploaded.
  AgentMessage::TalkResponse response{request.talk_id, request.owner_user_id, std::nullopt, std::nullopt,
                                      synthesis->duration_seconds, synthesis->sample_rate, "wav"};
  // Starts as success. A delivery error is stored rather than returned at once, so that the
  // removal below is awaited before either reply.
  Status delivered;
  if (request.direct_audio) {
    auto encoding = inline_audio(synthesis->file);
    Result<std::string> data = co_await std::move(encoding);
    if (data) response.audio_data = std::move(*data);
    else delivered = std::move(data).error();
  } else {
    auto uploading = upload_output(std::move(request.upload_url), synthesis->file, kTalkContentType, limits);
    Result<std::string> url = co_await std::move(uploading);
    if (url) response.audio_url = std::move(*url);
    else delivered = std::move(url).error();
  }
  auto removing = ostrel::finish(std::move(wav), false);
  co_await std::move(removing);

  if (!delivered) {
    failure.error = delivered.error().message();
    co_return failure;
  }
  co_return response;
}

// Not a coroutine: a queued request holds only the device request's own frame.
async::Awaitable<Status> execute_talk_request(SharedContext session, protocol::TalkServerMessage::TalkRequest request) {
  // The fields are copied out of the request here, before it is moved into the closure below;
  // reading them after that move would find emptied strings.
  DeviceRequest device;
  device.registry = session->registries.talks;
  device.id = request.talk_id;
  device.kind = "talk";
  device.duplicate_error = "talk " + request.talk_id + " is already running";
  device.cancelled_text = std::string(ostrel::kSynthesisCancelled);
  device.client_id = request.client_id;
  device.prompt = request.request.text;
  device.model = std::string(ostrel::kSynthesisModel);
  // The runtime is copied only once the work begins: a queued request holds the shared session.
  DeviceWork work = [session, request = std::move(request)](async::CancelReceiver cancel) {
    // The coroutine takes its runtime, request and limits by value, so its frame refers to nothing
    // inside this closure.
    return build_talk_result(session->runtime, request, std::move(cancel), session->upload_limits);
  };
  // The closure already holds its own copy of the shared session, so moving this one away leaves
  // the work valid.
  return run_device_request(std::move(session), std::move(device), std::move(work));
}

}  // namespace node_lib::agent
