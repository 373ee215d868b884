// Encoding of every node-to-relay message kind.
#include "protocol/agent_message.hpp"

#include <variant>

#include "support/utf8.hpp"
#include "support/json_write.hpp"

namespace node_lib::protocol {
namespace {

using M = AgentMessage;
using json::ObjectWriter;

// Runs once per element of a tool result's artifact list, handed over there as the element writer.
// It adds keys to an object the caller has already opened, and no "type" tag, since only whole
// messages carry one. With the optionals empty, an artifact shrinks to
// {"name":"a.png","kind":"file","content_type":"image/png"}.
void write_tool_artifact(ObjectWriter& o, const ToolArtifact& a) {
  o.field("name", a.name).field("kind", a.kind).field("label", a.label).field("content_type", a.content_type);
  o.field("url", a.url).field("bytes", a.bytes).field("sha256", a.sha256).field("metadata", a.metadata);
}

// The state string goes out as it stands, not checked against the known values, and "error"
// depends only on its optional being set, not on the state: {"model_id":"m1","state":"installed"}
// is a complete row.
void write_model_plan_apply_result(ObjectWriter& o, const ModelPlanApplyResult& r) {
  o.field("model_id", r.model_id).field("state", r.state).field("error", r.error);
}

// One function per kind: the tag, then the kind's keys in their fixed order.

void write_kind(ObjectWriter& o, const M::Auth& m) {
  // The tag literal alone decides the kind's name on the wire; the struct's name plays no part, so
  // renaming the struct changes nothing for the relay, while editing the literal does.
  o.field("type", "auth").field("device_id", m.device_id).field("device_name", m.device_name);
  o.field("version", m.version);
  o.field("capabilities", m.capabilities, write_agent_capabilities);
  o.field("system", m.system, write_agent_system_info);
  o.field("runtime", m.runtime, write_agent_runtime_info);
  o.field("capacity", m.capacity, write_agent_capacity);
  // Optional, unlike the four blocks above: when empty, the whole nested object and its key are
  // left out.
  o.field("availability", m.availability, write_agent_availability);
}

// Shares its four block writers with the auth message, so a change to one of them alters both
// kinds. Device identity, version and availability are not repeated here.
void write_kind(ObjectWriter& o, const M::InventoryUpdate& m) {
  o.field("type", "inventory_update");
  o.field("capabilities", m.capabilities, write_agent_capabilities);
  o.field("system", m.system, write_agent_system_info);
  o.field("runtime", m.runtime, write_agent_runtime_info);
  o.field("capacity", m.capacity, write_agent_capacity);
}

void write_kind(ObjectWriter& o, const M::AvailabilityUpdate& m) {
  // With no current job the "current_job_id" key is missing, not null or an empty string.
  o.field("type", "availability_update").field("status", m.status).field("current_job_id", m.current_job_id);
  o.field("source", m.source);
}

void write_kind(ObjectWriter& o, const M::Progress& m) {
  // The counters are plain integers, so a step of 0 is still written.
  o.field("type", "progress").field("job_id", m.job_id).field("lease_id", m.lease_id).field("step", m.step);
  o.field("total_steps", m.total_steps).field("preview_base64", m.preview_base64);
}

void write_kind(ObjectWriter& o, const M::Result& m) {
  o.field("type", "result").field("job_id", m.job_id).field("lease_id", m.lease_id);
  o.field("owner_user_id", m.owner_user_id).field("success", m.success);
  // The four image and media fields are independent optionals: each one that is set is written,
  // and the encoder neither picks between URL and inline data nor ties them to "success".
  o.field("image_url", m.image_url).field("image_data", m.image_data);
  o.field("media_url", m.media_url).field("media_data", m.media_data);
  o.field("content_type", m.content_type).field("output_kind", m.output_kind).field("seed", m.seed);
  o.field("generation_time_ms", m.generation_time_ms).field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::ToolProgress& m) {
  o.field("type", "tool_progress").field("tool_id", m.tool_id).field("step", m.step);
  o.field("total_steps", m.total_steps).field("message", m.message);
}

void write_kind(ObjectWriter& o, const M::ToolResult& m) {
  o.field("type", "tool_result").field("tool_id", m.tool_id).field("owner_user_id", m.owner_user_id);
  o.field("artifacts", m.artifacts, write_tool_artifact);
  // Both are optional JSON values, nested as JSON and not as quoted text.
  o.field("run_manifest", m.run_manifest).field("summary", m.summary);
}

void write_kind(ObjectWriter& o, const M::ToolError& m) {
  o.field("type", "tool_error").field("tool_id", m.tool_id).field("owner_user_id", m.owner_user_id);
  o.field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::GraphEvent& m) {
  o.field("type", "graph_event").field("job_id", m.job_id).field("owner_user_id", m.owner_user_id);
  o.field("assignment_token", m.assignment_token).field("event", m.event);
}

void write_kind(ObjectWriter& o, const M::GraphResult& m) {
  o.field("type", "graph_result").field("job_id", m.job_id).field("owner_user_id", m.owner_user_id);
  // Not an optional here, unlike the tool result's manifest: the key is present in every graph
  // result, as "run_manifest":null for a default-constructed value.
  o.field("assignment_token", m.assignment_token).field("run_manifest", m.run_manifest);
  o.field("artifacts", m.artifacts, write_graph_run_artifact);
  // A single struct, so its writer fills one nested object, where the artifact writer above runs
  // per list element.
  o.field("metrics", m.metrics, write_graph_execution_metrics);
}

void write_kind(ObjectWriter& o, const M::GraphError& m) {
  o.field("type", "graph_error").field("job_id", m.job_id).field("owner_user_id", m.owner_user_id);
  o.field("assignment_token", m.assignment_token).field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::ModelPlanEvent& m) {
  // The plan id and attempt also open the plan's result message, so events and result can be
  // matched on the same pair.
  o.field("type", "model_plan_event").field("plan_id", m.plan_id).field("attempt", m.attempt);
  o.field("model_id", m.model_id).field("phase", m.phase).field("message", m.message);
}

void write_kind(ObjectWriter& o, const M::ModelPlanResult& m) {
  o.field("type", "model_plan_result").field("plan_id", m.plan_id).field("attempt", m.attempt);
  o.field("results", m.results, write_model_plan_apply_result);
  o.field("installed_model_ids", m.installed_model_ids);
}

void write_kind(ObjectWriter& o, const M::ChatResponse& m) {
  o.field("type", "chat_response").field("chat_id", m.chat_id).field("response", m.response);
  // An empty optional drops the key, while one holding 0 gives "tokens_generated":0, so unknown
  // and zero stay distinct.
  o.field("tokens_generated", m.tokens_generated);
}

void write_kind(ObjectWriter& o, const M::ChatError& m) {
  o.field("type", "chat_error").field("chat_id", m.chat_id).field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::TalkResponse& m) {
  o.field("type", "talk_response").field("talk_id", m.talk_id).field("owner_user_id", m.owner_user_id);
  o.field("audio_url", m.audio_url).field("audio_data", m.audio_data);
  // A NaN or infinite duration becomes null with its key kept, because JSON has no such numbers.
  o.field("duration_seconds", m.duration_seconds).field("sample_rate", m.sample_rate);
  o.field("output_format", m.output_format);
}

void write_kind(ObjectWriter& o, const M::TalkError& m) {
  o.field("type", "talk_error").field("talk_id", m.talk_id).field("owner_user_id", m.owner_user_id);
  o.field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::AsrResponse& m) {
  o.field("type", "asr_response").field("asr_id", m.asr_id).field("owner_user_id", m.owner_user_id);
  // The output is flattened: its text lands beside "asr_id", with no "output" key around it. A key
  // added for a new output member must therefore differ from "type", "asr_id" and "owner_user_id".
  const AsrOutput& out = m.output;
  o.field("text", out.text).field("language", out.language).field("duration_seconds", out.duration_seconds);
  o.field("token_alignments", out.token_alignments, write_asr_token_alignment);
  o.field("sentence_alignments", out.sentence_alignments, write_asr_sentence_alignment);
  o.field("speaker_segments", out.speaker_segments, write_asr_speaker_segment);
}

void write_kind(ObjectWriter& o, const M::AsrError& m) {
  o.field("type", "asr_error").field("asr_id", m.asr_id).field("owner_user_id", m.owner_user_id);
  o.field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::OcrResponse& m) {
  o.field("type", "ocr_response").field("ocr_id", m.ocr_id).field("owner_user_id", m.owner_user_id);
  o.field("text", m.text).field("tokens_generated", m.tokens_generated);
}

void write_kind(ObjectWriter& o, const M::OcrError& m) {
  o.field("type", "ocr_error").field("ocr_id", m.ocr_id).field("owner_user_id", m.owner_user_id);
  o.field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::AsrStreamEvent& m) {
  // The event stays nested under its own key, so a "type" inside it cannot clash with the
  // message's tag.
  o.field("type", "asr_stream_event").field("session_id", m.session_id).field("event", m.event);
}

void write_kind(ObjectWriter& o, const M::EmbedResponse& m) {
  o.field("type", "embed_response").field("embed_id", m.embed_id).field("owner_user_id", m.owner_user_id);
  // Flattened like the speech recognition output; only the rows of "data" are objects of their
  // own.
  o.field("model", m.output.model).field("dimensions", m.output.dimensions);
  o.field("data", m.output.data, write_embed_data_row);
}

void write_kind(ObjectWriter& o, const M::EmbedError& m) {
  o.field("type", "embed_error").field("embed_id", m.embed_id).field("owner_user_id", m.owner_user_id);
  o.field("error", m.error);
}

void write_kind(ObjectWriter& o, const M::Ping& m) {
  // Without telemetry a ping is just its tag and time, such as {"type":"ping","timestamp_ms":5}.
  o.field("type", "ping").field("timestamp_ms", m.timestamp_ms).field("telemetry", m.telemetry, write_agent_telemetry);
}

}  // namespace

// The variant's active alternative selects the write_kind overload at compile time, so a kind
// added to the variant does not build until it has an overload, which must be declared above this
// function.
std::string encode_agent_message(const AgentMessage& message) {
  std::string text;
  // The writer appends to the string declared above, which must stay in place until the visit is
  // over; only then is it moved out.
  json::Writer writer(text);
  std::visit(
      [&writer](const auto& kind) {
        // Scoped to the lambda, so the object writer is destroyed before the finished text is
        // read.
        ObjectWriter object(writer);
        write_kind(object, kind);
      },
      message.value);
  // A WebSocket text frame must be UTF-8: a stray byte from an outside text (a child's error output, a
  // file name) is replaced rather than letting the relay drop the whole session.
  return text::utf8_lossy(std::move(text));
}

}  // namespace node_lib::protocol
