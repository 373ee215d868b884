/*
 * Turns parsed JSON objects into the request records a node works on, and writes a tool request
 * back out as indented JSON. Each reader wraps the value in an ObjectReader, names its members as
 * required, optional or defaulted, and returns finish(), which gives the outcome for the whole
 * object. Nested records are read by passing their own reader along with the member. Ranges and
 * combinations of members are not checked here, so code that uses a record has to do that itself.
 */
#include "protocol/requests.hpp"

#include "support/json_write.hpp"

namespace node_lib::protocol {

// Prompt, width and height are the only required members, whatever the kind. A request for another
// kind that lacks its own inputs, such as an audio URL, is therefore read without complaint.
json::Outcome read_job_request(json::Value value, JobRequest& out) {
  json::ObjectReader r(value, "struct JobRequest");
  r.optional("video_controls_version", out.video_controls_version);
  r.optional("memory_policy", out.memory_policy);
  r.optional("preflight_required", out.preflight_required);
  r.optional("max_oom_retries", out.max_oom_retries);
  // A request that names no kind is an image job. A kind that is given is looked up through
  // kJobKinds.
  r.defaulted("kind", out.kind, JobKind::image, kJobKinds);
  r.required("prompt", out.prompt);
  r.optional("negative_prompt", out.negative_prompt);
  r.required("width", out.width);
  r.required("height", out.height);
  // A missing step count and an explicit 0 both end up as 0, so later code cannot tell them apart.
  // Members read as optional, such as seed, do keep that difference.
  r.defaulted("steps", out.steps, 0U);
  r.optional("seed", out.seed);
  r.optional("input_image_url", out.input_image_url);
  r.optional("input_image_data", out.input_image_data);
  r.optional("input_strength", out.input_strength);
  r.optional("reference_image_urls", out.reference_image_urls);
  r.optional("model", out.model);
  r.optional("variant", out.variant);
  r.optional("guidance_scale", out.guidance_scale);
  r.optional("shift", out.shift);
  // Entries stay raw JSON, as do the keyframes below, so their shape is not checked at this point.
  r.defaulted("adapter_selections", out.adapter_selections, std::vector<nlohmann::json>{});
  r.optional("continuity", out.continuity);
  r.defaulted("keyframes", out.keyframes, std::vector<nlohmann::json>{});
  r.optional("duration_seconds", out.duration_seconds);
  r.optional("fps", out.fps);
  r.optional("num_frames", out.num_frames);
  r.optional("lyrics", out.lyrics);
  r.optional("input_audio_url", out.input_audio_url);
  r.optional("audio_start_seconds", out.audio_start_seconds);
  r.optional("end_image_url", out.end_image_url);
  r.optional("end_image_strength", out.end_image_strength);
  return r.finish();
}

namespace {

json::Outcome read_chat_message(json::Value value, ChatMessage& out) {
  json::ObjectReader r(value, "struct ChatMessage");
  r.required("role", out.role);
  r.required("content", out.content);
  r.optional("image_url", out.image_url);
  return r.finish();
}

json::Outcome read_text_adapter(json::Value value, TextAdapterReference& out) {
  json::ObjectReader r(value, "struct TextAdapterReference");
  r.required("manifest_sha256", out.manifest_sha256);
  r.required("base_model_id", out.base_model_id);
  r.optional("scale", out.scale);
  return r.finish();
}

// Every member is optional, so an asset with neither url nor path is accepted here and must be
// handled by the user of the record.
json::Outcome read_tool_input_asset(json::Value value, ToolInputAsset& out) {
  json::ObjectReader r(value, "struct ToolInputAsset");
  r.optional("name", out.name);
  r.optional("url", out.url);
  r.optional("path", out.path);
  r.optional("content_type", out.content_type);
  r.optional("metadata", out.metadata);
  return r.finish();
}

}  // namespace

// The messages member must be present, but an empty list is not refused here. Sampling settings
// stay unset when missing, so no default is chosen at this point.
json::Outcome read_chat_request(json::Value message, ChatRequest& out) {
  json::ObjectReader r(message, "struct ChatRequest");
  r.required("messages", out.messages, read_chat_message);
  r.optional("max_tokens", out.max_tokens);
  r.optional("temperature", out.temperature);
  r.optional("requires_json", out.requires_json);
  r.optional("use_lora", out.use_lora);
  r.optional("adapter", out.adapter, read_text_adapter);
  r.optional("model", out.model);
  return r.finish();
}

json::Outcome read_asr_request(json::Value value, AsrRequest& out) {
  json::ObjectReader r(value, "struct AsrRequest");
  r.required("audio_url", out.audio_url);
  r.optional("language", out.language);
  r.defaulted("task", out.task, "transcribe");
  // The backend word goes through the shared table, so the match is exact; a request without one
  // gets auto_.
  r.defaulted("backend", out.backend, AsrBackend::auto_, kAsrBackends);
  r.defaulted("diarize", out.diarize, false);
  r.defaulted("max_tokens", out.max_tokens, 0U);
  return r.finish();
}

json::Outcome read_talk_request(json::Value value, TalkRequest& out) {
  json::ObjectReader r(value, "struct TalkRequest");
  r.required("text", out.text);
  r.optional("voice_description", out.voice_description);
  // The F suffix keeps the defaults in single precision. Unlike a chat request, a talk request
  // leaves here with speed and temperature filled in: {"text": "Hi"} gives speed 1.0, temperature
  // 0.6 and "wav".
  r.defaulted("speed", out.speed, 1.0F);
  r.defaulted("temperature", out.temperature, 0.6F);
  r.defaulted("output_format", out.output_format, "wav");
  return r.finish();
}

json::Outcome read_ocr_request(json::Value value, OcrRequest& out) {
  json::ObjectReader r(value, "struct OcrRequest");
  r.required("image_url", out.image_url);
  r.defaulted("max_tokens", out.max_tokens, 0U);
  // The default here is 0.0, not the 0.6 of a talk request.
  r.defaulted("temperature", out.temperature, 0.0F);
  return r.finish();
}

// The model is required here, while job and chat requests may leave it out.
json::Outcome read_embed_request(json::Value value, EmbedRequest& out) {
  json::ObjectReader r(value, "struct EmbedRequest");
  r.required("texts", out.texts);
  r.required("model", out.model);
  r.defaulted("max_tokens", out.max_tokens, 0U);
  return r.finish();
}

json::Outcome read_tool_request(json::Value value, ToolRequest& out) {
  json::ObjectReader r(value, "struct ToolRequest");
  r.required("plugin", out.plugin);
  r.required("command", out.command);
  // Missing inputs and options are held as null, not as an empty object, and
  // encode_tool_request_pretty passes on whatever is held.
  r.defaulted("inputs", out.inputs, nullptr);
  r.defaulted("options", out.options, nullptr);
  r.defaulted("assets", out.assets, std::vector<ToolInputAsset>{}, read_tool_input_asset);
  return r.finish();
}

// Outside the unnamed namespace, unlike the other nested readers, so it can be passed as an
// element reader from other sources. All four members are required.
json::Outcome read_graph_bundle_file(json::Value value, GraphBundleFile& out) {
  json::ObjectReader r(value, "struct GraphBundleFile");
  r.required("path", out.path);
  r.required("url", out.url);
  r.required("sha256", out.sha256);
  r.required("size_bytes", out.size_bytes);
  return r.finish();
}

namespace {

// Uses nullable for all five members instead of field, which leaves an absent optional out.
void write_tool_input_asset(json::ObjectWriter& o, const ToolInputAsset& asset) {
  o.nullable("name", asset.name);
  o.nullable("url", asset.url);
  o.nullable("path", asset.path);
  o.nullable("content_type", asset.content_type);
  o.nullable("metadata", asset.metadata);
}

}  // namespace

// Writes the five members that read_tool_request reads, under the same names and in the same
// order. Defaults have been filled in by then, so a request that came without assets is written
// with an empty list.
std::string encode_tool_request_pretty(const ToolRequest& request) {
  return json::write_object(
      [&](json::ObjectWriter& o) {
        o.field("plugin", request.plugin);
        o.field("command", request.command);
        o.field("inputs", request.inputs);
        o.field("options", request.options);
        o.field("assets", request.assets, write_tool_input_asset);
      },
      json::Style::pretty);
}

}  // namespace node_lib::protocol
