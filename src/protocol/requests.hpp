// Payload records the relay hands the node inside its work requests. Plain values: decoded once,
// then read-only for the life of the request. The readers check JSON types and presence only; range
// and combination checks belong to the consumers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"

#include "protocol/asr_backend.hpp"

namespace node_lib::protocol {

// What a generation job produces; travels as "image", "music" or "video".
enum class JobKind { image, music, video };
inline constexpr json::Enumeration<JobKind, 3> kJobKinds{
    json::expect::kVariantIdentifier,
    {{{"image", JobKind::image}, {"music", JobKind::music}, {"video", JobKind::video}}}};
constexpr std::string_view to_string(JobKind kind) { return kJobKinds.name(kind); }

struct JobRequest {
  std::optional<std::uint8_t> video_controls_version;
  std::optional<std::string> memory_policy;
  std::optional<bool> preflight_required;
  std::optional<std::uint32_t> max_oom_retries;
  JobKind kind = JobKind::image;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;  // 0 leaves the number to the runtime
  std::optional<std::int64_t> seed;
  std::optional<std::string> input_image_url;
  std::optional<std::string> input_image_data;  // standard Base64, used when no URL is given
  std::optional<float> input_strength;
  std::optional<std::vector<std::string>> reference_image_urls;
  std::optional<std::string> model;
  std::optional<std::string> variant;
  std::optional<float> guidance_scale;
  std::optional<float> shift;
  std::vector<nlohmann::json> adapter_selections;  // kept as sent, uninterpreted
  std::optional<nlohmann::json> continuity;       // only its "mode" member is read
  std::vector<nlohmann::json> keyframes;           // kept as sent, uninterpreted
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> num_frames;
  std::optional<std::string> lyrics;
  std::optional<std::string> input_audio_url;
  std::optional<double> audio_start_seconds;
  std::optional<std::string> end_image_url;
  std::optional<float> end_image_strength;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> image_url;
};

struct TextAdapterReference {
  std::string manifest_sha256;
  std::string base_model_id;
  std::optional<float> scale;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<bool> requires_json;
  std::optional<bool> use_lora;
  std::optional<TextAdapterReference> adapter;
  std::optional<std::string> model;
};

struct AsrRequest {
  std::string audio_url;
  std::optional<std::string> language;
  std::string task = "transcribe";
  AsrBackend backend = AsrBackend::auto_;
  bool diarize = false;
  std::uint32_t max_tokens = 0;
};

struct TalkRequest {
  std::string text;
  std::optional<std::string> voice_description;
  float speed = 1.0F;
  float temperature = 0.6F;  // the 32-bit float 0x3F19999A
  std::string output_format = "wav";
};

struct OcrRequest {
  std::string image_url;
  std::uint32_t max_tokens = 0;
  float temperature = 0.0F;
};

struct EmbedRequest {
  std::vector<std::string> texts;
  std::string model;
  std::uint32_t max_tokens = 0;
};

struct ToolInputAsset {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> path;  // set by the node once the asset is fetched
  std::optional<std::string> content_type;
  std::optional<nlohmann::json> metadata;
};

struct ToolRequest {
  std::string plugin;
  std::string command;
  nlohmann::json inputs;   // null when absent; may hold asset references
  nlohmann::json options;  // null when absent; passed on unchanged
  std::vector<ToolInputAsset> assets;
};

struct GraphBundleFile {
  std::string path;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// Readers of the payloads from one JSON value of a relay frame, in the JSON layer's reader form: the
// first fault, or nothing with `out` filled ("missing field `prompt`", "invalid type: null, expected
// struct JobRequest", ...). Relay frames show these faults without a position.
json::Outcome read_job_request(json::Value value, JobRequest& out);
json::Outcome read_asr_request(json::Value value, AsrRequest& out);
json::Outcome read_talk_request(json::Value value, TalkRequest& out);
json::Outcome read_ocr_request(json::Value value, OcrRequest& out);
json::Outcome read_embed_request(json::Value value, EmbedRequest& out);
json::Outcome read_tool_request(json::Value value, ToolRequest& out);
json::Outcome read_graph_bundle_file(json::Value value, GraphBundleFile& out);
// The chat's fields stand in the "chat_request" object itself: reads them from that whole object,
// ignoring every other member.
json::Outcome read_chat_request(json::Value message, ChatRequest& out);

// The request file a plugin reads after "--request-json": pretty JSON, two spaces per level, every
// member always written (absent ones as null), no line break after the final brace. Cannot fail.
std::string encode_tool_request_pretty(const ToolRequest& request);

}  // namespace node_lib::protocol
