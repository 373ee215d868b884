/*
 * Pins the exact JSON text that encode_agent_message writes for each kind of agent message. Four
 * builder functions return tables that pair a message with its expected string, and expect_cases
 * encodes and compares them. Because whole strings are compared, key order, dropped optional
 * fields and number format are all part of the contract. A coverage test runs the same builders
 * again and checks that each alternative of the message variant occurs. The remaining tests deal
 * with escaping, malformed UTF-8 and the precision of doubles, partly by parsing the output back.
 */
#include "protocol/agent_message.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_lib::protocol {
namespace {

using Msg = AgentMessage;

// The values here and the text in kFallbackCapabilities describe the same object, so a change to
// one needs the same change in the other. The session cases that embed it would otherwise fail
// together.
AgentCapabilities fallback_capabilities() {
  AgentCapabilities c;
  c.models = {"flux-dev", "sdxl"};
  c.max_resolution = 2048;
  c.controlnet = true;
  c.lora = false;
  c.img2img = true;
  PluginCapability p;
  p.name = "subject-video";
  p.commands = {"mask"};
  p.capabilities = {"video.mask"};
  c.plugins = {p};
  return c;
}
constexpr const char* kFallbackCapabilities =
    R"({"models":["flux-dev","sdxl"],"max_resolution":2048,"controlnet":true,"lora":false,"img2img":true,)"
    R"("plugins":[{"name":"subject-video","commands":["mask"],"capabilities":["video.mask"]}]})";

// The accelerators are left unset on purpose of the expected text: an empty list is still written
// as [], unlike an absent optional, whose key vanishes.
AgentSystemInfo bare_system() {
  AgentSystemInfo s;
  s.platform = "macos";
  s.architecture = "aarch64";
  s.hostname = "studio";
  s.logical_cores = 10;
  return s;
}
constexpr const char* kBareSystem =
    R"({"platform":"macos","architecture":"aarch64","hostname":"studio","logical_cores":10,"accelerators":[]})";

// Both enum values must come out as their lower-case names in text, not as numbers. The model list
// stays empty and is still written.
AgentRuntimeInfo failed_runtime() {
  AgentRuntimeInfo r;
  r.inventory_status = ModelInventoryStatus::failed;
  r.diagnostic = RuntimeDiagnostic::inventory_commands_failed;
  return r;
}
constexpr const char* kFailedRuntime =
    R"({"installed_models":[],"inventory_status":"failed","diagnostic":"inventory_commands_failed"})";

constexpr AgentCapacity kCapacity{1, true};
constexpr const char* kCapacityJson = R"({"max_concurrent_jobs":1,"lease_protocol":true})";

// The name is used only to label a failure. The expected string is the full frame, compared byte
// for byte.
struct Case {
  const char* name;
  AgentMessage message;
  std::string expected;
};

// These frames share the capability, system, runtime and capacity blocks, so their expected texts
// are joined from the constants above. The separating commas and keys sit in the pieces between
// them.
std::vector<Case> session_cases() {
  std::vector<Case> cases;
  // The message is filled by position, so the order of the initialisers follows the struct. The
  // availability has no current job, and its current_job_id key is therefore missing inside the
  // nested object.
  cases.push_back({"auth, free gate",
                   Msg::Auth{"dev-1", "Studio", "0.2.24", fallback_capabilities(), bare_system(),
                             failed_runtime(), kCapacity, AgentAvailability{"online", std::nullopt, "node"}},
                   std::string(R"({"type":"auth","device_id":"dev-1","device_name":"Studio","version":"0.2.24",)") +
                       R"("capabilities":)" + kFallbackCapabilities + R"(,"system":)" + kBareSystem +
                       R"(,"runtime":)" + kFailedRuntime + R"(,"capacity":)" + kCapacityJson +
                       R"(,"availability":{"status":"online","source":"node"}})"});
  // An absent availability removes the whole key, and the closing brace then follows capacity
  // directly. Empty device strings are values and are still written as "".
  cases.push_back({"auth without availability",
                   Msg::Auth{"", "", "0.2.24", fallback_capabilities(), bare_system(), failed_runtime(),
                             kCapacity, std::nullopt},
                   std::string(R"({"type":"auth","device_id":"","device_name":"","version":"0.2.24",)") +
                       R"("capabilities":)" + kFallbackCapabilities + R"(,"system":)" + kBareSystem +
                       R"(,"runtime":)" + kFailedRuntime + R"(,"capacity":)" + kCapacityJson + "}"});
  cases.push_back({"inventory_update",
                   Msg::InventoryUpdate{fallback_capabilities(), bare_system(), failed_runtime(), kCapacity},
                   std::string(R"({"type":"inventory_update","capabilities":)") + kFallbackCapabilities +
                       R"(,"system":)" + kBareSystem + R"(,"runtime":)" + kFailedRuntime +
                       R"(,"capacity":)" + kCapacityJson + "}"});
  cases.push_back({"availability_update busy",
                   Msg::AvailabilityUpdate{"busy", "local:node-control:drain", "node-control"},
                   R"({"type":"availability_update","status":"busy","current_job_id":"local:node-control:drain","source":"node-control"})"});
  // Compare the two kinds of emptiness: the absent job id leaves no key, while the empty source is
  // written as "".
  cases.push_back({"availability_update free",
                   Msg::AvailabilityUpdate{"online", std::nullopt, ""},
                   R"({"type":"availability_update","status":"online","source":""})"});
  // The timestamp is larger than 32 bits can hold (the unsigned limit is 4294967295), so a
  // narrower type on the way would change the digits.
  cases.push_back({"ping without telemetry", Msg::Ping{1765843200123, std::nullopt},
                   R"({"type":"ping","timestamp_ms":1765843200123})"});
  AgentTelemetry t;
  t.sampled_at = "2026-12-15T22:00:00Z";
  t.cpu_load_percent = 12.5;
  // This is 2 to the power of 33, again too large for 32 bits, and it must be printed as a plain
  // integer.
  t.memory_available_bytes = 8589934592;
  t.power_source = "ac";
  t.low_power_mode = false;
  t.thermal_state = "unknown";
  // A timestamp of 0 and a low_power_mode of false are real values. Neither may be dropped as if
  // it were unset.
  cases.push_back({"ping with telemetry", Msg::Ping{0, t},
                   R"({"type":"ping","timestamp_ms":0,"telemetry":{"sampled_at":"2026-12-15T22:00:00Z",)"
                   R"("cpu_load_percent":12.5,"memory_available_bytes":8589934592,"power_source":"ac",)"
                   R"("low_power_mode":false,"thermal_state":"unknown"}})"});
  return cases;
}

std::vector<Case> generation_and_tool_cases() {
  std::vector<Case> cases;
  cases.push_back({"progress, bare", Msg::Progress{"j1", std::nullopt, 0, 30, std::nullopt},
                   R"({"type":"progress","job_id":"j1","step":0,"total_steps":30})"});
  // The step is the largest unsigned 32-bit value while the total is 1. The encoder passes both on
  // as they are and does not clamp the step to the total.
  cases.push_back({"progress, all", Msg::Progress{"j1", "l1", 4294967295u, 1, "AAAA"},
                   R"({"type":"progress","job_id":"j1","lease_id":"l1","step":4294967295,"total_steps":1,"preview_base64":"AAAA"})"});

  // The uploaded form carries URLs and no inline data. Fields that are never assigned here, such
  // as image_data, media_data and error, leave no key in the expected text.
  Msg::Result uploaded;
  uploaded.job_id = "j1";
  uploaded.lease_id = "l1";
  uploaded.owner_user_id = "u1";
  uploaded.success = true;
  uploaded.image_url = "https://relay/o/1.png";
  uploaded.media_url = "https://relay/o/1.png";
  uploaded.content_type = "image/png";
  uploaded.output_kind = "image";
  // The smallest signed 64-bit value is written as a subtraction because 9223372036854775808 does
  // not fit a signed 64-bit literal before the minus sign is applied.
  uploaded.seed = -9223372036854775807 - 1;
  // The largest unsigned 64-bit value. Passing it through a double would round it to
  // 18446744073709551616, so the exact digits show that it stays an integer.
  uploaded.generation_time_ms = 18446744073709551615u;
  cases.push_back({"result uploaded", uploaded,
                   R"({"type":"result","job_id":"j1","lease_id":"l1","owner_user_id":"u1","success":true,)"
                   R"("image_url":"https://relay/o/1.png","media_url":"https://relay/o/1.png",)"
                   R"("content_type":"image/png","output_kind":"image","seed":-9223372036854775808,)"
                   R"("generation_time_ms":18446744073709551615})"});

  // The inline form is the counterpart of the uploaded one: data fields are set and URL fields are
  // not. There is no lease either, so owner_user_id follows job_id directly.
  Msg::Result inline_image;
  inline_image.job_id = "j2";
  inline_image.owner_user_id = "u1";
  inline_image.success = true;
  inline_image.image_data = "iVBORw0KGgo=";
  inline_image.media_data = "iVBORw0KGgo=";
  inline_image.content_type = "image/png";
  inline_image.output_kind = "image";
  inline_image.seed = 42;
  inline_image.generation_time_ms = 1500;
  cases.push_back({"result inline", inline_image,
                   R"({"type":"result","job_id":"j2","owner_user_id":"u1","success":true,)"
                   R"("image_data":"iVBORw0KGgo=","media_data":"iVBORw0KGgo=","content_type":"image/png",)"
                   R"("output_kind":"image","seed":42,"generation_time_ms":1500})"});

  // On failure the success flag is still written as false, while the unset seed and generation
  // time disappear instead of showing as 0.
  Msg::Result failed;
  failed.job_id = "j3";
  failed.owner_user_id = "u1";
  failed.success = false;
  failed.error = "post-generation: upload failed";
  cases.push_back({"result failed", failed,
                   R"({"type":"result","job_id":"j3","owner_user_id":"u1","success":false,"error":"post-generation: upload failed"})"});

  cases.push_back({"tool_progress", Msg::ToolProgress{"t1", 0, 1, "running plugin"},
                   R"({"type":"tool_progress","tool_id":"t1","step":0,"total_steps":1,"message":"running plugin"})"});
  cases.push_back({"tool_progress, no message", Msg::ToolProgress{"t1", 2, 3, std::nullopt},
                   R"({"type":"tool_progress","tool_id":"t1","step":2,"total_steps":3})"});
  // With all optionals absent only the id and the artifact list remain. The list is not optional
  // and is written as [] when empty.
  cases.push_back({"tool_result, nothing optional", Msg::ToolResult{"t1", std::nullopt, {}, std::nullopt, std::nullopt},
                   R"({"type":"tool_result","tool_id":"t1","artifacts":[]})"});

  // The first artifact sets each optional field and the second sets none, so one message shows
  // both shapes and that a gap in one element does not affect the other.
  ToolArtifact full{"mask.mp4", "video", "Mask", "video/mp4", "https://relay/a/mask.mp4", 1024, std::string(64, 'a'),
                    nlohmann::json{{"relative_path", "out/mask.mp4"}}};
  ToolArtifact bare{"notes.txt", "file", std::nullopt, "text/plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The manifest is given as zeta then alpha but is expected as alpha then zeta, because
  // nlohmann::json keeps object keys sorted. The encoder's own fields keep their fixed order
  // instead. The pair {true, nullptr} becomes an array, since its elements are not key and value
  // pairs.
  cases.push_back({"tool_result, all",
                   Msg::ToolResult{"t2", "u1", {full, bare}, nlohmann::json{{"zeta", 1}, {"alpha", {true, nullptr}}},
                                   nlohmann::json("done")},
                   R"({"type":"tool_result","tool_id":"t2","owner_user_id":"u1","artifacts":[)"
                   R"({"name":"mask.mp4","kind":"video","label":"Mask","content_type":"video/mp4",)"
                   R"("url":"https://relay/a/mask.mp4","bytes":1024,"sha256":")" + std::string(64, 'a') +
                       R"(","metadata":{"relative_path":"out/mask.mp4"}},)"
                       R"({"name":"notes.txt","kind":"file","content_type":"text/plain"}],)"
                       R"("run_manifest":{"alpha":[true,null],"zeta":1},"summary":"done"})"});
  // An optional that holds a JSON null differs from an empty optional. The first writes
  // "run_manifest":null, the second writes no key, as the missing summary here shows.
  cases.push_back({"tool_result, null manifest is a value",
                   Msg::ToolResult{"t3", std::nullopt, {}, nlohmann::json(nullptr), std::nullopt},
                   R"({"type":"tool_result","tool_id":"t3","artifacts":[],"run_manifest":null})"});
  cases.push_back({"tool_error", Msg::ToolError{"t1", "u1", "plugin exited with status 2"},
                   R"({"type":"tool_error","tool_id":"t1","owner_user_id":"u1","error":"plugin exited with status 2"})"});
  return cases;
}

std::vector<Case> graph_and_plan_cases() {
  std::vector<Case> cases;
  // The event is free-form JSON, so its keys come out sorted: node before phase, although phase is
  // given first.
  cases.push_back({"graph_event",
                   Msg::GraphEvent{"g1", "u1", "tok", nlohmann::json{{"phase", "node_started"}, {"node", "n1"}}},
                   R"({"type":"graph_event","job_id":"g1","owner_user_id":"u1","assignment_token":"tok",)"
                   R"("event":{"node":"n1","phase":"node_started"}})"});
  // The filler has 64 characters, the length of a SHA-256 digest in hex.
  GraphRunArtifact art{"image", "image", "outputs/image.png", "image/png", 2048, std::string(64, 'f')};
  // Nine counters filled by position, mostly with distinct values so that a swapped pair shows up
  // in the text. The total is copied, not computed: the three stage times add up to 90, but 100 is
  // expected.
  GraphExecutionMetrics metrics{10, 20, 30, 40, 100, 2048, 1, 0, 0};
  cases.push_back({"graph_result",
                   Msg::GraphResult{"g1", "u1", std::nullopt, nlohmann::json{{"schema", 1}}, {art}, metrics},
                   R"({"type":"graph_result","job_id":"g1","owner_user_id":"u1","run_manifest":{"schema":1},)"
                   R"("artifacts":[{"name":"image","kind":"image","path":"outputs/image.png","content_type":"image/png",)"
                   R"("size_bytes":2048,"sha256":")" + std::string(64, 'f') + R"("}],)"
                       R"("metrics":{"bundle_bytes_downloaded":10,"download_ms":20,"execution_ms":30,"upload_ms":40,)"
                       R"("total_ms":100,"artifact_bytes_uploaded":2048,"artifact_parts_uploaded":1,)"
                       R"("artifact_bytes_reused":0,"artifact_parts_reused":0}})"});
  // The null manifest keeps its key, and default metrics are written in full as zeros. The owner
  // is absent and the token present, the reverse of the case before, so each is seen to be
  // optional on its own.
  cases.push_back({"graph_result, null manifest, no artifacts",
                   Msg::GraphResult{"g2", std::nullopt, "tok", nlohmann::json(nullptr), {}, GraphExecutionMetrics{}},
                   R"({"type":"graph_result","job_id":"g2","assignment_token":"tok","run_manifest":null,"artifacts":[],)"
                   R"("metrics":{"bundle_bytes_downloaded":0,"download_ms":0,"execution_ms":0,"upload_ms":0,"total_ms":0,)"
                   R"("artifact_bytes_uploaded":0,"artifact_parts_uploaded":0,"artifact_bytes_reused":0,"artifact_parts_reused":0}})"});
  cases.push_back({"graph_error", Msg::GraphError{"g1", "u1", std::nullopt, "GRAPH_EXECUTION_FAILED"},
                   R"({"type":"graph_error","job_id":"g1","owner_user_id":"u1","error":"GRAPH_EXECUTION_FAILED"})"});
  cases.push_back({"model_plan_event", Msg::ModelPlanEvent{"p1", 2, "flux-dev", "pulling", "12%"},
                   R"({"type":"model_plan_event","plan_id":"p1","attempt":2,"model_id":"flux-dev","phase":"pulling","message":"12%"})"});
  // Attempt 0 is kept, while the absent model id and message are dropped. The phase then follows
  // the attempt directly.
  cases.push_back({"model_plan_event, bare", Msg::ModelPlanEvent{"p1", 0, std::nullopt, "preflighting", std::nullopt},
                   R"({"type":"model_plan_event","plan_id":"p1","attempt":0,"phase":"preflighting"})"});
  // The error key belongs to a single result: "a" has none and "b" has one. The empty list of
  // installed ids is still written.
  cases.push_back({"model_plan_result",
                   Msg::ModelPlanResult{"p1", 1,
                                        {{"a", "installed", std::nullopt}, {"b", "cancelled", "Model plan cancelled"}},
                                        {}},
                   R"({"type":"model_plan_result","plan_id":"p1","attempt":1,"results":[{"model_id":"a","state":"installed"},)"
                   R"({"model_id":"b","state":"cancelled","error":"Model plan cancelled"}],"installed_model_ids":[]})"});
  // The mirror of the case before, with no results and two installed ids, so neither list depends
  // on the other being filled.
  cases.push_back({"model_plan_result, empty", Msg::ModelPlanResult{"p2", 1, {}, {"a", "b"}},
                   R"({"type":"model_plan_result","plan_id":"p2","attempt":1,"results":[],"installed_model_ids":["a","b"]})"});
  return cases;
}

std::vector<Case> text_and_media_cases() {
  std::vector<Case> cases;
  cases.push_back({"chat_response", Msg::ChatResponse{"c1", "hello", std::nullopt},
                   R"({"type":"chat_response","chat_id":"c1","response":"hello"})"});
  // An empty response is a value and keeps its key. Only the token count is optional here.
  cases.push_back({"chat_response, tokens", Msg::ChatResponse{"c1", "", 7},
                   R"({"type":"chat_response","chat_id":"c1","response":"","tokens_generated":7})"});
  cases.push_back({"chat_error", Msg::ChatError{"c1", "model not installed"},
                   R"({"type":"chat_error","chat_id":"c1","error":"model not installed"})"});
  cases.push_back({"talk_response, url",
                   Msg::TalkResponse{"k1", "u1", "https://relay/t.wav", std::nullopt, 2.5, 24000, "wav"},
                   R"({"type":"talk_response","talk_id":"k1","owner_user_id":"u1","audio_url":"https://relay/t.wav",)"
                   R"("duration_seconds":2.5,"sample_rate":24000,"output_format":"wav"})"});
  // JSON has no way to write NaN. The duration is not dropped but becomes null, so a reader must
  // accept null for this key. A sample rate of 0 stays a number.
  cases.push_back({"talk_response, inline, non-finite duration",
                   Msg::TalkResponse{"k1", "u1", std::nullopt, "UklGRg==",
                                     std::numeric_limits<double>::quiet_NaN(), 0, "wav"},
                   R"({"type":"talk_response","talk_id":"k1","owner_user_id":"u1","audio_data":"UklGRg==",)"
                   R"("duration_seconds":null,"sample_rate":0,"output_format":"wav"})"});
  cases.push_back({"talk_error", Msg::TalkError{"k1", std::nullopt, "synthesis failed"},
                   R"({"type":"talk_error","talk_id":"k1","error":"synthesis failed"})"});

  // The members of the nested output are written at the top level of the frame, next to asr_id,
  // and not under a key of their own.
  Msg::AsrResponse bare_asr{"a1", "u1", AsrOutput{"hi there", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  cases.push_back({"asr_response, text only", bare_asr,
                   R"({"type":"asr_response","asr_id":"a1","owner_user_id":"u1","text":"hi there"})"});
  // Starts from the text-only message, so the two cases differ just in the optional parts set
  // below.
  Msg::AsrResponse full_asr = bare_asr;
  full_asr.output.language = "en";
  full_asr.output.duration_seconds = 1.25;
  // An engaged optional around an empty vector is written as [], whereas the text-only case above
  // has no such key at all.
  full_asr.output.token_alignments = std::vector<AsrTokenAlignment>{};
  // The second token has no id, so its object starts with text. The times are start, duration and
  // end in that order: the second token starts at 0.5, lasts 0.75 and ends at 1.25, where the
  // sentence ends too.
  full_asr.output.sentence_alignments =
      std::vector<AsrSentenceAlignment>{{"hi there", 0, 1.25, 1.25, {{0, "hi", 0, 0.5, 0.5}, {std::nullopt, " there", 0.5, 0.75, 1.25}}}};
  // In the expected text a speaker segment puts end_seconds before duration_seconds, the other way
  // round from sentences and tokens. Both are 1.25 here, so only the key names show the order.
  full_asr.output.speaker_segments = std::vector<AsrSpeakerSegment>{{"SPEAKER_00", 0, 0, 1.25, 1.25}};
  cases.push_back({"asr_response, all", full_asr,
                   R"({"type":"asr_response","asr_id":"a1","owner_user_id":"u1","text":"hi there","language":"en",)"
                   R"("duration_seconds":1.25,"token_alignments":[],"sentence_alignments":[{"text":"hi there",)"
                   R"("start_seconds":0.0,"duration_seconds":1.25,"end_seconds":1.25,"tokens":[{"id":0,"text":"hi",)"
                   R"("start_seconds":0.0,"duration_seconds":0.5,"end_seconds":0.5},{"text":" there","start_seconds":0.5,)"
                   R"("duration_seconds":0.75,"end_seconds":1.25}]}],"speaker_segments":[{"speaker":"SPEAKER_00",)"
                   R"("speaker_index":0,"start_seconds":0.0,"end_seconds":1.25,"duration_seconds":1.25}]})"});
  cases.push_back({"asr_error", Msg::AsrError{"a1", "u1", "unsupported_audio_container: ogg"},
                   R"({"type":"asr_error","asr_id":"a1","owner_user_id":"u1","error":"unsupported_audio_container: ogg"})"});
  cases.push_back({"ocr_response", Msg::OcrResponse{"o1", "u1", "INVOICE", std::nullopt},
                   R"({"type":"ocr_response","ocr_id":"o1","owner_user_id":"u1","text":"INVOICE"})"});
  cases.push_back({"ocr_response, tokens", Msg::OcrResponse{"o1", std::nullopt, "", 3},
                   R"({"type":"ocr_response","ocr_id":"o1","text":"","tokens_generated":3})"});
  cases.push_back({"ocr_error", Msg::OcrError{"o1", "u1", "image download failed"},
                   R"({"type":"ocr_error","ocr_id":"o1","owner_user_id":"u1","error":"image download failed"})"});
  // The inner event has a type key of its own. It stays inside the event object, sorted among its
  // keys, and does not clash with the type of the frame.
  cases.push_back({"asr_stream_event",
                   Msg::AsrStreamEvent{"s1", nlohmann::json{{"type", "partial"}, {"text", "he"}, {"at", 0.5}}},
                   R"({"type":"asr_stream_event","session_id":"s1","event":{"at":0.5,"text":"he","type":"partial"}})"});
  // Infinity becomes null in its place, so the second vector still has three entries and matches
  // the dimensions. Whole numbers in a vector keep a decimal part, as in 1.0 and -2.0.
  cases.push_back({"embed_response",
                   Msg::EmbedResponse{"e1", "u1",
                                      EmbedOutput{"minilm", 3, {{0, {1, -2, 0.5}}, {1, {std::numeric_limits<double>::infinity(), 0.25, 0}}}}},
                   R"({"type":"embed_response","embed_id":"e1","owner_user_id":"u1","model":"minilm","dimensions":3,)"
                   R"("data":[{"index":0,"embedding":[1.0,-2.0,0.5]},{"index":1,"embedding":[null,0.25,0.0]}]})"});
  // A default output drops model and dimensions but keeps data as an empty list.
  cases.push_back({"embed_response, bare", Msg::EmbedResponse{"e1", std::nullopt, EmbedOutput{}},
                   R"({"type":"embed_response","embed_id":"e1","data":[]})"});
  cases.push_back({"embed_error", Msg::EmbedError{"e1", "u1", "embedding failed"},
                   R"({"type":"embed_error","embed_id":"e1","owner_user_id":"u1","error":"embedding failed"})"});
  return cases;
}

// Uses EXPECT and not ASSERT, so a mismatch does not hide later ones and a single run lists each
// failing case by name.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(encode_agent_message(c.message), c.expected) << c.name;
  }
}

TEST(AgentMessageEncode, SessionAndStatusKinds) { expect_cases(session_cases()); }
TEST(AgentMessageEncode, GenerationAndToolKinds) { expect_cases(generation_and_tool_cases()); }
TEST(AgentMessageEncode, GraphAndModelPlanKinds) { expect_cases(graph_and_plan_cases()); }
TEST(AgentMessageEncode, TextAndMediaKinds) { expect_cases(text_and_media_cases()); }

TEST(AgentMessageEncode, EveryKindIsCovered) {
  // The size comes from the variant itself, so a newly added kind starts as unseen and fails this
  // test until a builder has a case for it.
  std::vector<bool> seen(std::variant_size_v<AgentMessage::Variant>, false);
  // A new builder must be added to this list and also get a test that passes it to expect_cases.
  // This loop only records which kinds occur and never compares text.
  for (auto* make : {&session_cases, &generation_and_tool_cases, &graph_and_plan_cases, &text_and_media_cases}) {
    for (const Case& c : make()) seen[c.message.value.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden case for kind #" << i;
}

TEST(AgentMessageEncode, TextsComeBackUnchangedFromAStandardReader) {
  // The NUL is added as a single char because a string literal converted to std::string would end
  // at it. The rest covers quotes, backslashes, control characters and two- to four-byte UTF-8
  // sequences.
  const std::string tricky = std::string("quote \" backslash \\ slash / nul ") + '\0' +
                             " bell \x07 tab \t newline \n del \x7f umlaut \xC3\xBC emoji \xF0\x9F\x8E\xA8 ls \xE2\x80\xA8";
  const std::string text = encode_agent_message(Msg::ChatError{tricky, tricky});
  // The newline in the input must appear in escaped form, so the encoded frame stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.at("chat_id").get<std::string>(), tricky);
  EXPECT_EQ(parsed.at("error").get<std::string>(), tricky);
}

// A text frame must be UTF-8; a stray byte from an outside text must not cost the session.
TEST(AgentMessageEncode, MalformedUtf8IsReplaced) {
  // The replacement character EF BF BD stands in for each bad byte: FF and the C3 without a
  // continuation byte give two, and ED A0 80, an encoded surrogate that UTF-8 forbids, gives
  // three. The valid two-byte character in chat_id is left alone.
  EXPECT_EQ(encode_agent_message(Msg::ChatError{"c\xC3\xBC", "bad \xFF\xC3 end \xED\xA0\x80"}),
            "{\"type\":\"chat_error\",\"chat_id\":\"c\xC3\xBC\",\"error\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(AgentMessageEncode, FloatsReadBackExactly) {
  // Covers values that need many digits, such as one third, and both ends of the range: 5e-324 is
  // the smallest positive double and 1.7976931348623157e308 the largest.
  const std::vector<double> values = {0.1, 1.0 / 3.0, 1e-300, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308};
  Msg::EmbedResponse m{"e", std::nullopt, EmbedOutput{std::nullopt, std::nullopt, {{0, values}}}};
  const nlohmann::json parsed = nlohmann::json::parse(encode_agent_message(m));
  const auto read = parsed.at("data").at(0).at("embedding").get<std::vector<double>>();
  // Stops the test on a size mismatch, since the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(read.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(read[i], values[i]) << i;
}

}  // namespace
}  // namespace node_lib::protocol
