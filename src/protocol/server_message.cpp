/*
 * Turns the text of one relay frame into a `ServerMessage` holding one variant.
 * `decode_server_message` hands the tag table and `read_fields` to `decode_frame`, which parses
 * the text, looks up "type" and passes the tag's index on; `read_fields` switches on that index
 * and runs the reader of the variant. Variants with more than an id have a reader of their own
 * here, while those with a single id share `read_id_variant`. A new tag needs an entry in `kTags`,
 * a variant type and a case numbered by its place in the table, with `default` left for unknown
 * tags.
 */
#include "protocol/server_message.hpp"

#include <array>

#include "protocol/server_message_envelope.hpp"

namespace node_lib::protocol {

namespace {

using SM = ServerMessage;
using detail::read_id_variant;
using detail::read_variant;

// In the order of ServerMessage::Variant; every other tag is Other.
constexpr std::array<std::string_view, 19> kTags = {
    "auth_result",  "job",        "chat_request",     "chat_cancel",       "asr_request",
    "embed_request", "tool_request", "graph_request",  "cancel",            "asr_cancel",
    "asr_stream_start", "asr_stream_stop", "asr_stream_cancel", "embed_cancel", "tool_cancel",
    "graph_cancel", "model_plan_request", "model_plan_cancel", "inventory_request"};
// The one added is `Other`, which has no tag: 19 tags, 20 variants. This catches an entry missing
// on one side, but not two entries in a different order.
static_assert(kTags.size() + 1 == std::variant_size_v<SM::Variant>);

// Both ids are required even when `success` is false, and `error` is read whatever `success` says.
json::Outcome read_auth_result(json::Value v, SM::AuthResult& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::AuthResult");
  r.required("success", out.success);
  r.required("agent_id", out.agent_id);
  r.required("user_id", out.user_id);
  r.optional("error", out.error);
  return r.finish();
}

json::Outcome read_job(json::Value v, SM::Job& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::Job");
  // The record is filled while still owned here and moved into `out` only after `finish` reports
  // no fault. That keeps the rule that a decoded job has a non-null `request`.
  auto request = std::make_unique<JobRequest>();
  r.required("job_id", out.job_id);
  r.optional("lease_id", out.lease_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("upload_url", out.upload_url);
  r.defaulted("direct_image", out.direct_image, false);
  r.required("request", *request, read_job_request);
  if (json::Outcome fault = r.finish()) return fault;
  out.request = std::move(request);
  return std::nullopt;
}

// The chat's own fields are read only once "chat_id" and "client_id" are settled.
json::Outcome read_chat(json::Value v, SM::ChatRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::ChatRequest");
  r.required("chat_id", out.chat_id);
  r.defaulted("client_id", out.client_id, "");
  if (json::Outcome fault = r.finish()) return fault;
  // Passes `v` itself and not a member of it, because the chat's fields lie beside "chat_id"; two
  // readers thus go over one object.
  return read_chat_request(v, out.request);
}

json::Outcome read_asr(json::Value v, SM::AsrRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::AsrRequest");
  r.required("asr_id", out.asr_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("request", out.request, read_asr_request);
  return r.finish();
}

json::Outcome read_embed(json::Value v, SM::EmbedRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::EmbedRequest");
  r.required("embed_id", out.embed_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("request", out.request, read_embed_request);
  return r.finish();
}

json::Outcome read_tool(json::Value v, SM::ToolRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::ToolRequest");
  r.required("tool_id", out.tool_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  r.required("upload_url_base", out.upload_url_base);
  r.required("request", out.request, read_tool_request);
  return r.finish();
}

json::Outcome read_graph(json::Value v, SM::GraphRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::GraphRequest");
  r.required("job_id", out.job_id);
  r.defaulted("client_id", out.client_id, "");
  r.required("owner_user_id", out.owner_user_id);
  // Unlike the asr, embed and tool requests, a graph request has no "request" member; its work
  // comes as this list of files, each read by `read_graph_bundle_file`.
  r.required("bundle_files", out.bundle_files, read_graph_bundle_file);
  r.required("upload_url_base", out.upload_url_base);
  r.optional("data_policy", out.data_policy);
  r.optional("request_sha256", out.request_sha256);
  r.optional("assignment_token", out.assignment_token);
  return r.finish();
}

json::Outcome read_asr_stream_start(json::Value v, SM::AsrStreamStart& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::AsrStreamStart");
  r.required("session_id", out.session_id);
  r.required("protocol", out.protocol);
  r.required("sample_rate", out.sample_rate);
  r.required("input_format", out.input_format);
  // A missing backend becomes `auto_`; one that is present is read through the `kAsrBackends`
  // table.
  r.defaulted("backend", out.backend, AsrBackend::auto_, kAsrBackends);
  r.optional("language", out.language);
  return r.finish();
}

json::Outcome read_model_plan(json::Value v, SM::ModelPlanRequest& out) {
  json::ObjectReader r(v, "struct variant ServerMessage::ModelPlanRequest");
  r.required("plan_id", out.plan_id);
  r.required("attempt", out.attempt);
  r.required("model_ids", out.model_ids);
  r.defaulted("accept_model_licenses", out.accept_model_licenses, false);
  return r.finish();
}

// The case numbers are positions in `kTags`, counted from 0: "asr_stream_stop" is the twelfth
// entry, so it is case 11. Moving an entry without its case would read a frame as the wrong
// variant.
json::Outcome read_fields(json::Value v, std::size_t tag, SM::Variant& out) {
  switch (tag) {
    case 0: return read_variant<SM::AuthResult>(v, out, read_auth_result);
    case 1: return read_variant<SM::Job>(v, out, read_job);
    case 2: return read_variant<SM::ChatRequest>(v, out, read_chat);
    case 3:
      // The variant type is not spelled out: it is deduced from the member pointer, which also
      // names the field that takes the id.
      return read_id_variant(v, out, "struct variant ServerMessage::ChatCancel", "chat_id", &SM::ChatCancel::chat_id);
    case 4: return read_variant<SM::AsrRequest>(v, out, read_asr);
    case 5: return read_variant<SM::EmbedRequest>(v, out, read_embed);
    case 6: return read_variant<SM::ToolRequest>(v, out, read_tool);
    case 7: return read_variant<SM::GraphRequest>(v, out, read_graph);
    case 8: return read_id_variant(v, out, "struct variant ServerMessage::Cancel", "job_id", &SM::Cancel::job_id);
    case 9:
      return read_id_variant(v, out, "struct variant ServerMessage::AsrCancel", "asr_id", &SM::AsrCancel::asr_id);
    case 10: return read_variant<SM::AsrStreamStart>(v, out, read_asr_stream_start);
    case 11:
      return read_id_variant(v, out, "struct variant ServerMessage::AsrStreamStop", "session_id",
                             &SM::AsrStreamStop::session_id);
    case 12:
      return read_id_variant(v, out, "struct variant ServerMessage::AsrStreamCancel", "session_id",
                             &SM::AsrStreamCancel::session_id);
    case 13:
      return read_id_variant(v, out, "struct variant ServerMessage::EmbedCancel", "embed_id",
                             &SM::EmbedCancel::embed_id);
    case 14:
      return read_id_variant(v, out, "struct variant ServerMessage::ToolCancel", "tool_id", &SM::ToolCancel::tool_id);
    case 15:
      // Uses "job_id" like case 8, so only the tag tells a graph job's cancel from a generation
      // job's.
      return read_id_variant(v, out, "struct variant ServerMessage::GraphCancel", "job_id", &SM::GraphCancel::job_id);
    case 16: return read_variant<SM::ModelPlanRequest>(v, out, read_model_plan);
    case 17:
      return read_id_variant(v, out, "struct variant ServerMessage::ModelPlanCancel", "plan_id",
                             &SM::ModelPlanCancel::plan_id);
    // Has no members to read, so it is set directly and can raise no fault.
    case 18: out.emplace<SM::InventoryRequest>(); return std::nullopt;
    // Reached with index 19, the table's size, which `read_frame` gives for an unmatched tag.
    default: out.emplace<SM::Other>(); return std::nullopt;
  }
}

}  // namespace

Result<ServerMessage> decode_server_message(std::string_view text) {
  return detail::decode_frame<ServerMessage>(text, "ServerMessage", kTags, read_fields);
}

}  // namespace node_lib::protocol
