// What the local runtime has installed and which kinds of work it can take: its status document
// ("status --json"), the older model table ("model list"), the ids the relay schedules work by
// (capability models), the command groups it answers "--help" for, and the live-transcription
// capability its status declares.
//
// Nothing here fails: a runtime that cannot be started, exits with a failure or prints something
// unreadable gives empty lists (or no live-transcription capability), after the fallbacks are tried.
// Every run goes through `ostrel_output` / `command_supports`: a caller that stops waiting leaves the
// command to run on to its own end.
#pragma once

#include "protocol/inventory.hpp"
#include "runtime/runtime.hpp"
#include "support/executor.hpp"
#include "support/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

struct InstalledModel {
  std::string id;
  std::optional<std::string> category;

  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

// Each list empty when its key is absent.
struct OstrelStatusCapabilities {
  std::vector<std::uint32_t> asr_streaming_protocols;       // "asrStreamingProtocols"
  std::vector<std::string> asr_streaming_input_formats;     // "asrStreamingInputFormats"
  std::vector<std::string> asr_streaming_backends;          // "asrStreamingBackends"

  friend bool operator==(const OstrelStatusCapabilities&, const OstrelStatusCapabilities&) = default;
};

// The status command's document; keys not named here are ignored.
struct OstrelStatus {
  std::vector<InstalledModel> installed_models;            // "installedModels", required
  std::optional<OstrelStatusCapabilities> capabilities;    // "capabilities": absent or null = none

  friend bool operator==(const OstrelStatus&, const OstrelStatus&) = default;
};

json::Outcome read_installed_model(json::Value v, InstalledModel& out);
json::Outcome read_ostrel_status_capabilities(json::Value v, OstrelStatusCapabilities& out);
json::Outcome read_ostrel_status(json::Value v, OstrelStatus& out);

// The status document in what the status command printed (ill-formed UTF-8 replaced first); nothing
// when it is not one as a whole (a wrong type anywhere, a missing or repeated key, trailing text).
std::optional<OstrelStatus> parse_ostrel_status(std::string_view stdout_text);

// The installed models of a model table: bullet lines ("- id ...", first word) without category,
// and table rows whose third column is exactly "installed" (id, category). Headers, dashed separators
// and models in other states are skipped; ids are kept once, in order of first appearance.
std::vector<InstalledModel> parse_model_list_inventory(std::string_view text);

// The rows of `parse_model_list_inventory` when there are any; else an empty list when the text holds
// the table's header line (ID ... Category ... Status); else nothing: the text is no model table.
std::optional<std::vector<InstalledModel>> model_list_inventory(std::string_view text);

// Whether `id` begins with a capability prefix ("image-", "text-chat-", "music-", "video-",
// "speech-tts-", "speech-diarization-", "vision-ocr-"); the prefix may be the whole id.
bool is_advertisable_model_id(std::string_view id);

// The capability model ids among `models`: one with a category counts when the category is a
// capability category (its id is not looked at); one without when its id is advertisable.
std::vector<std::string> installed_capability_model_ids(const std::vector<InstalledModel>& models);

// `installed_capability_model_ids` of a status document's models; empty when it is unreadable.
std::vector<std::string> parse_status_capability_models(std::string_view stdout_text);

// `installed_capability_model_ids` of a model table's rows (no header needed).
std::vector<std::string> parse_model_list_capability_models(std::string_view text);

// The configured ids, trimmed, that are advertisable.
std::vector<std::string> configured_capability_models(const std::vector<std::string>& configured);

// `ids` with every installed id that begins with "speech-tts-", "speech-diarization-" or "vision-ocr-"
// added, in installed order.
std::vector<std::string> include_required_runtime_models(std::vector<std::string> ids,
                                                         const std::vector<std::string>& installed);

// The live-transcription capability a status document declares: protocol 1 and the input format
// "pcm-s16le/16000/mono" required; backends from "asrStreamingBackends" in order, repeats kept,
// "parakeet" and "qwen" only when their model ("speech-asr-parakeet", "speech-asr-qwen3") is
// installed, unknown words skipped. The record comes back even with no backend left.
std::optional<protocol::AsrStreamingCapabilities> parse_asr_streaming_capabilities(std::string_view stdout_text);

// The installed model ids: from the status document (also when it lists none), else from the model
// table, else none.
Awaitable<std::vector<std::string>> installed_models(runtime::Runtime runtime);

// The installed capability model ids: from the status document when it yields any, else from the
// model table, else none.
Awaitable<std::vector<std::string>> installed_capability_models(runtime::Runtime runtime);

// `ids` followed by the capability words of the command groups whose "--help" succeeds, probed one
// after another: image, text, music, video, asr, talk-nano (only with a "speech-tts-" id), ocr (only
// with a "vision-ocr-" id), then embed and "text-embed-qwen3-0.6b". No time-out of its own.
Awaitable<std::vector<std::string>> capability_models_from(runtime::Runtime runtime, std::vector<std::string> ids);

}  // namespace node_lib::ostrel
