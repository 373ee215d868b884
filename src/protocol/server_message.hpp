// The relay's main message family. Each text frame decodes into exactly one variant, or is refused
// with the exact text the relay and the logs expect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/message_family.hpp"
#include "protocol/requests.hpp"
#include "support/result.hpp"

namespace node_lib::protocol {

// The variants, defined outside the family so that their defaults are complete where the family
// is; use them by their family names (ServerMessage::Job).
namespace server_variants {

struct AuthResult {
  bool success = false;
  std::string agent_id;
  std::string user_id;
  std::optional<std::string> error;
};
struct Job {
  std::string job_id;
  std::optional<std::string> lease_id;
  std::string client_id;
  std::string owner_user_id;
  std::string upload_url;
  bool direct_image = false;
  std::unique_ptr<JobRequest> request;  // never null in a decoded message
};
// The chat's own fields stand beside "chat_id" in the same object.
struct ChatRequest {
  std::string chat_id;
  std::string client_id;
  protocol::ChatRequest request;
};
struct ChatCancel {
  std::string chat_id;
};
struct AsrRequest {
  std::string asr_id;
  std::string client_id;
  std::string owner_user_id;
  protocol::AsrRequest request;
};
struct EmbedRequest {
  std::string embed_id;
  std::string client_id;
  std::string owner_user_id;
  protocol::EmbedRequest request;
};
struct ToolRequest {
  std::string tool_id;
  std::string client_id;
  std::string owner_user_id;
  std::string upload_url_base;
  protocol::ToolRequest request;
};
struct GraphRequest {
  std::string job_id;
  std::string client_id;
  std::string owner_user_id;
  std::vector<GraphBundleFile> bundle_files;
  std::string upload_url_base;
  std::optional<std::string> data_policy;
  std::optional<std::string> request_sha256;
  std::optional<std::string> assignment_token;
};
// A generation job; "graph_cancel" names graph jobs, which are kept apart.
struct Cancel {
  std::string job_id;
};
struct AsrCancel {
  std::string asr_id;
};
struct AsrStreamStart {
  std::string session_id;
  std::uint32_t protocol = 0;
  std::uint32_t sample_rate = 0;
  std::string input_format;
  AsrBackend backend = AsrBackend::auto_;
  std::optional<std::string> language;
};
struct AsrStreamStop {
  std::string session_id;
};
struct AsrStreamCancel {
  std::string session_id;
};
struct EmbedCancel {
  std::string embed_id;
};
struct ToolCancel {
  std::string tool_id;
};
struct GraphCancel {
  std::string job_id;
};
struct ModelPlanRequest {
  std::string plan_id;
  std::uint32_t attempt = 0;
  std::vector<std::string> model_ids;
  bool accept_model_licenses = false;
};
struct ModelPlanCancel {
  std::string plan_id;
};
struct InventoryRequest {};
// Any tag this node does not know; the agent ignores it.
struct Other {};

using Variant = std::variant<AuthResult, Job, ChatRequest, ChatCancel, AsrRequest, EmbedRequest, ToolRequest,
                             GraphRequest, Cancel, AsrCancel, AsrStreamStart, AsrStreamStop, AsrStreamCancel,
                             EmbedCancel, ToolCancel, GraphCancel, ModelPlanRequest, ModelPlanCancel,
                             InventoryRequest, Other>;

}  // namespace server_variants

struct ServerMessage : MessageFamily<server_variants::Variant> {
  using AuthResult = server_variants::AuthResult;
  using Job = server_variants::Job;
  using ChatRequest = server_variants::ChatRequest;
  using ChatCancel = server_variants::ChatCancel;
  using AsrRequest = server_variants::AsrRequest;
  using EmbedRequest = server_variants::EmbedRequest;
  using ToolRequest = server_variants::ToolRequest;
  using GraphRequest = server_variants::GraphRequest;
  using Cancel = server_variants::Cancel;
  using AsrCancel = server_variants::AsrCancel;
  using AsrStreamStart = server_variants::AsrStreamStart;
  using AsrStreamStop = server_variants::AsrStreamStop;
  using AsrStreamCancel = server_variants::AsrStreamCancel;
  using EmbedCancel = server_variants::EmbedCancel;
  using ToolCancel = server_variants::ToolCancel;
  using GraphCancel = server_variants::GraphCancel;
  using ModelPlanRequest = server_variants::ModelPlanRequest;
  using ModelPlanCancel = server_variants::ModelPlanCancel;
  using InventoryRequest = server_variants::InventoryRequest;
  using Other = server_variants::Other;
};

// Decodes the complete text of one relay frame. Pure and reentrant. An unknown tag is no error: it
// yields ServerMessage::Other. Faults of the text and of "type" end in " at line L column C"; faults of
// the variant's fields carry no position.
Result<ServerMessage> decode_server_message(std::string_view text);

}  // namespace node_lib::protocol
