// Everything the node sends to the relay: one AgentMessage per WebSocket text frame, tagged by "type".
// A message owns all its fields; it is built, encoded once and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/graph_records.hpp"
#include "protocol/inventory.hpp"
#include "protocol/runtime_output.hpp"

namespace node_lib::protocol {

// One uploaded output of a plugin tool run.
struct ToolArtifact {
  std::string name;
  std::string kind;  // "file" when the tool declared none
  std::optional<std::string> label;
  std::string content_type;
  std::optional<std::string> url;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
  std::optional<nlohmann::json> metadata;  // {"relative_path": ...} when the run has a work directory

  friend bool operator==(const ToolArtifact&, const ToolArtifact&) = default;
};

// The outcome for one model of a model plan.
struct ModelPlanApplyResult {
  std::string model_id;
  std::string state;  // "installed", "already_installed", "failed" or "cancelled"
  std::optional<std::string> error;

  friend bool operator==(const ModelPlanApplyResult&, const ModelPlanApplyResult&) = default;
};

struct AgentMessage {
  struct Auth {
    std::string device_id;
    std::string device_name;
    std::string version;
    AgentCapabilities capabilities;
    AgentSystemInfo system;
    AgentRuntimeInfo runtime;
    AgentCapacity capacity;
    std::optional<AgentAvailability> availability;
  };
  struct InventoryUpdate {
    AgentCapabilities capabilities;
    AgentSystemInfo system;
    AgentRuntimeInfo runtime;
    AgentCapacity capacity;
  };
  struct AvailabilityUpdate {
    std::string status;
    std::optional<std::string> current_job_id;
    std::string source;
  };
  struct Progress {
    std::string job_id;
    std::optional<std::string> lease_id;
    std::uint32_t step = 0;
    std::uint32_t total_steps = 0;
    std::optional<std::string> preview_base64;
  };
  struct Result {
    std::string job_id;
    std::optional<std::string> lease_id;
    std::optional<std::string> owner_user_id;
    bool success = false;
    std::optional<std::string> image_url;
    std::optional<std::string> image_data;
    std::optional<std::string> media_url;
    std::optional<std::string> media_data;
    std::optional<std::string> content_type;
    std::optional<std::string> output_kind;
    std::optional<std::int64_t> seed;
    std::optional<std::uint64_t> generation_time_ms;
    std::optional<std::string> error;
  };
  struct ToolProgress {
    std::string tool_id;
    std::uint32_t step = 0;
    std::uint32_t total_steps = 0;
    std::optional<std::string> message;
  };
  struct ToolResult {
    std::string tool_id;
    std::optional<std::string> owner_user_id;
    std::vector<ToolArtifact> artifacts;
    std::optional<nlohmann::json> run_manifest;
    std::optional<nlohmann::json> summary;
  };
  struct ToolError {
    std::string tool_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct GraphEvent {
    std::string job_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> assignment_token;
    nlohmann::json event;
  };
  struct GraphResult {
    std::string job_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> assignment_token;
    nlohmann::json run_manifest;  // written also when null
    std::vector<GraphRunArtifact> artifacts;
    GraphExecutionMetrics metrics;
  };
  struct GraphError {
    std::string job_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> assignment_token;
    std::string error;
  };
  struct ModelPlanEvent {
    std::string plan_id;
    std::uint32_t attempt = 0;
    std::optional<std::string> model_id;
    std::string phase;
    std::optional<std::string> message;
  };
  struct ModelPlanResult {
    std::string plan_id;
    std::uint32_t attempt = 0;
    std::vector<ModelPlanApplyResult> results;
    std::vector<std::string> installed_model_ids;
  };
  struct ChatResponse {
    std::string chat_id;
    std::string response;
    std::optional<std::uint32_t> tokens_generated;
  };
  struct ChatError {
    std::string chat_id;
    std::string error;
  };
  struct TalkResponse {
    std::string talk_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> audio_url;
    std::optional<std::string> audio_data;
    double duration_seconds = 0;
    std::uint32_t sample_rate = 0;
    std::string output_format;
  };
  struct TalkError {
    std::string talk_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct AsrResponse {
    std::string asr_id;
    std::optional<std::string> owner_user_id;
    AsrOutput output;  // its members are written at the message's own level
  };
  struct AsrError {
    std::string asr_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct OcrResponse {
    std::string ocr_id;
    std::optional<std::string> owner_user_id;
    std::string text;
    std::optional<std::uint32_t> tokens_generated;
  };
  struct OcrError {
    std::string ocr_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct AsrStreamEvent {
    std::string session_id;
    nlohmann::json event;
  };
  struct EmbedResponse {
    std::string embed_id;
    std::optional<std::string> owner_user_id;
    EmbedOutput output;  // its members are written at the message's own level
  };
  struct EmbedError {
    std::string embed_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct Ping {
    std::uint64_t timestamp_ms = 0;
    std::optional<AgentTelemetry> telemetry;
  };

  using Variant =
      std::variant<Auth, InventoryUpdate, AvailabilityUpdate, Progress, Result, ToolProgress, ToolResult,
                   ToolError, GraphEvent, GraphResult, GraphError, ModelPlanEvent, ModelPlanResult,
                   ChatResponse, ChatError, TalkResponse, TalkError, AsrResponse, AsrError, OcrResponse,
                   OcrError, AsrStreamEvent, EmbedResponse, EmbedError, Ping>;

  template <typename Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, AgentMessage> &&
             std::is_constructible_v<Variant, Kind &&>)
  AgentMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

  Variant value;
};

// The message's compact JSON text: "type" first, then the kind's keys in their fixed order, absent
// optionals left out, non-finite floats as null. Never fails: bytes that are not UTF-8 (from outside
// texts) come out as U+FFFD, so the text is always a valid WebSocket text frame. Pure; safe on any task.
std::string encode_agent_message(const AgentMessage& message);

}  // namespace node_lib::protocol
