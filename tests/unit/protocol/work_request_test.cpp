// Work requests and their payloads, read through the frame decoders the relay session uses.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "protocol/server_message.hpp"
#include "protocol/talk_ocr_message.hpp"

namespace node_lib::protocol {
namespace {

using SM = ServerMessage;

// Decodes a frame and moves the alternative T out of the result. If decoding fails, or yields
// another alternative, the failure is recorded and a default T is returned, so T must be default
// constructible. The calling test keeps running after that, which is why callers check pointers
// and sizes with ASSERT before using them.
template <typename T>
T decoded_as(const std::string& frame) {
  auto r = decode_server_message(frame);
  EXPECT_TRUE(r.ok()) << frame << "\n  -> " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return T{};
  auto* v = r->get_if<T>();
  EXPECT_NE(v, nullptr) << frame;
  if (v == nullptr) return T{};
  return std::move(*v);
}

// Both arguments are raw JSON text. The second is inserted straight after the upload_url value, so
// it must begin with its own comma, as in ,"lease_id":null, and must not end with one. It adds
// envelope fields; fields of the job itself belong in the first argument.
std::string job_frame(const std::string& request, const std::string& more = "") {
  return R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u")" + more + R"(,"request":)" + request +
         "}";
}

TEST(WorkRequest, JobReadsItsFieldsAndDefaults) {
  {
    // The smallest accepted job: prompt, width and height are the required members of the request.
    // Everything checked below beyond those and the envelope ids is a default, such as kind image
    // and steps 0.
    const auto job = decoded_as<SM::Job>(job_frame(R"({"prompt":"a cat","width":512,"height":256})"));
    EXPECT_EQ(job.job_id, "j");
    EXPECT_FALSE(job.lease_id.has_value());
    EXPECT_EQ(job.client_id, "");
    EXPECT_EQ(job.owner_user_id, "o");
    EXPECT_EQ(job.upload_url, "u");
    EXPECT_FALSE(job.direct_image);
    // The request is held through a pointer, so this check has to be fatal: the next line
    // dereferences it.
    ASSERT_NE(job.request, nullptr);
    const JobRequest& r = *job.request;
    EXPECT_EQ(r.kind, JobKind::image);
    EXPECT_EQ(r.prompt, "a cat");
    EXPECT_EQ(r.width, 512U);
    EXPECT_EQ(r.height, 256U);
    EXPECT_EQ(r.steps, 0U);
    // An optional converts to bool by presence, not by value, so one that wrongly held 0 would
    // still make this expression true and fail the test.
    EXPECT_FALSE(r.seed || r.model || r.negative_prompt || r.variant || r.video_controls_version ||
                 r.memory_policy || r.preflight_required || r.max_oom_retries || r.input_image_url ||
                 r.input_image_data || r.input_strength || r.reference_image_urls || r.guidance_scale || r.shift ||
                 r.continuity || r.duration_seconds || r.fps || r.num_frames || r.lyrics || r.input_audio_url ||
                 r.audio_start_seconds || r.end_image_url || r.end_image_strength);
    EXPECT_TRUE(r.adapter_selections.empty());
    EXPECT_TRUE(r.keyframes.empty());
  }
  {
    // Sets the optional members too, with the envelope keys out of their usual order and "type" in
    // third place, so decoding cannot depend on the tag coming first. Several values are chosen to
    // look empty (0, false, "", []) in order to show that they are stored as given. The "unknown"
    // member at the end is passed over.
    const auto job = decoded_as<SM::Job>(
        R"({"direct_image":true,"client_id":"c","lease_id":"l","type":"job","job_id":"","owner_user_id":"o",)"
        R"("upload_url":"u","request":{"video_controls_version":1,"memory_policy":"m","preflight_required":false,)"
        R"("max_oom_retries":0,"kind":"video","prompt":"","negative_prompt":"n","width":0,"height":4294967295,)"
        R"("steps":30,"seed":-7,"input_image_url":"i","input_image_data":"QQ==","input_strength":0.5,)"
        R"("reference_image_urls":[],"model":"mo","variant":"v","guidance_scale":1,"shift":2.5,)"
        R"("adapter_selections":[{"b":1,"a":2},3,"x"],"continuity":{"mode":"single"},"keyframes":[null],)"
        R"("duration_seconds":4,"fps":24,"num_frames":97,"lyrics":"la","input_audio_url":"au",)"
        R"("audio_start_seconds":1.25,"end_image_url":"e","end_image_strength":0.1,"unknown":{"x":[1]}}})");
    // An empty job_id is accepted here; a frame that leaves the key out is refused, as the refusal
    // table below shows.
    EXPECT_EQ(job.job_id, "");
    EXPECT_EQ(job.lease_id, "l");
    EXPECT_EQ(job.client_id, "c");
    EXPECT_TRUE(job.direct_image);
    ASSERT_NE(job.request, nullptr);
    const JobRequest& r = *job.request;
    EXPECT_EQ(r.video_controls_version, std::uint8_t{1});
    EXPECT_EQ(r.memory_policy, "m");
    // An unset optional does not compare equal to false or to 0, so this line and the next prove
    // that the values were read and not just left out.
    EXPECT_EQ(r.preflight_required, false);
    EXPECT_EQ(r.max_oom_retries, 0U);
    EXPECT_EQ(r.kind, JobKind::video);
    EXPECT_EQ(r.prompt, "");
    EXPECT_EQ(r.negative_prompt, "n");
    EXPECT_EQ(r.width, 0U);
    // 4294967295 is the largest value an unsigned 32-bit field can hold.
    EXPECT_EQ(r.height, 4294967295U);
    EXPECT_EQ(r.steps, 30U);
    EXPECT_EQ(r.seed, -7);
    EXPECT_EQ(r.input_image_url, "i");
    EXPECT_EQ(r.input_image_data, "QQ==");
    EXPECT_EQ(r.input_strength, 0.5F);
    // An empty array sets the optional to an empty list. That differs from null, which leaves it
    // unset, as the third block below checks.
    ASSERT_TRUE(r.reference_image_urls.has_value());
    EXPECT_TRUE(r.reference_image_urls->empty());
    EXPECT_EQ(r.model, "mo");
    EXPECT_EQ(r.variant, "v");
    EXPECT_EQ(r.guidance_scale, 1.0F);
    EXPECT_EQ(r.shift, 2.5F);
    // The elements are kept as plain JSON values, so an object, a number and a string can stand
    // side by side. Their shape is not checked by the decoder, and code that uses them has to do
    // that itself.
    ASSERT_EQ(r.adapter_selections.size(), 3U);
    // Objects compare by content, so {"b":1,"a":2} in the frame equals the object parsed here with
    // its keys the other way round.
    EXPECT_EQ(r.adapter_selections[0], nlohmann::json::parse(R"({"a":2,"b":1})"));
    EXPECT_EQ(r.adapter_selections[1], 3);
    EXPECT_EQ(r.adapter_selections[2], "x");
    ASSERT_TRUE(r.continuity.has_value());
    EXPECT_EQ((*r.continuity)["mode"], "single");
    ASSERT_EQ(r.keyframes.size(), 1U);
    // A null inside the array is an element in its own right and is kept, whereas null in place of
    // the whole array is refused.
    EXPECT_TRUE(r.keyframes[0].is_null());
    EXPECT_EQ(r.duration_seconds, 4.0);
    EXPECT_EQ(r.fps, 24U);
    EXPECT_EQ(r.num_frames, 97U);
    EXPECT_EQ(r.lyrics, "la");
    EXPECT_EQ(r.input_audio_url, "au");
    EXPECT_EQ(r.audio_start_seconds, 1.25);
    EXPECT_EQ(r.end_image_url, "e");
    // 0.1 has no exact binary form, and its 32-bit and 64-bit approximations differ. Comparing
    // with 0.1F therefore also shows that the value was rounded to 32 bits.
    EXPECT_EQ(r.end_image_strength, 0.1F);
  }
  {
    // Null means absent for the optional members, both in the envelope and in the request. The
    // lease_id of 7 sits inside the request, where that key is unknown, so it is skipped; the same
    // number in the envelope is an error, as a row of the refusal table shows.
    const auto job = decoded_as<SM::Job>(job_frame(
        R"({"kind":"music","prompt":"p","width":1,"height":1,"lease_id":7,"seed":null,"continuity":null,)"
        R"("reference_image_urls":null,"input_strength":null})",
        R"(,"lease_id":null)"));
    EXPECT_FALSE(job.lease_id.has_value());
    ASSERT_NE(job.request, nullptr);
    EXPECT_EQ(job.request->kind, JobKind::music);
    EXPECT_FALSE(job.request->seed || job.request->continuity || job.request->reference_image_urls ||
                 job.request->input_strength);
  }
}

TEST(WorkRequest, JobKindsAndNumberWidths) {
  struct Case {
    std::string request;
    JobKind kind;
  };
  const Case ok[] = {
      {R"({"kind":"image","prompt":"p","width":1,"height":1})", JobKind::image},
      {R"({"kind":"music","prompt":"p","width":1,"height":1})", JobKind::music},
      {R"({"kind":"video","prompt":"p","width":1,"height":1})", JobKind::video},
  };
  for (const auto& c : ok) {
    const auto job = decoded_as<SM::Job>(job_frame(c.request));
    ASSERT_NE(job.request, nullptr);
    EXPECT_EQ(job.request->kind, c.kind);
  }
  // Values at the edge of each width. The seed is the smallest signed 64-bit integer and 255 is
  // the top of the 8-bit range. 1e-50 lies below the smallest positive 32-bit float, about
  // 1.4e-45, so it rounds to zero and is not refused. 1e300 is far above the 32-bit maximum, about
  // 3.4e38, so duration_seconds must be kept in 64 bits.
  const auto extremes = decoded_as<SM::Job>(job_frame(
      R"({"prompt":"p","width":1,"height":1,"seed":-9223372036854775808,"video_controls_version":255,)"
      R"("input_strength":1e-50,"duration_seconds":1e300})"));
  ASSERT_NE(extremes.request, nullptr);
  EXPECT_EQ(extremes.request->seed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremes.request->video_controls_version, std::uint8_t{255});
  EXPECT_EQ(extremes.request->input_strength, 0.0F);  // nearest 32-bit value
  EXPECT_EQ(extremes.request->duration_seconds, 1e300);
  // These spellings are the same ones the decoder accepts in "kind" and "backend", so changing one
  // side without the other would break the match between reading and writing.
  EXPECT_EQ(to_string(JobKind::image), "image");
  EXPECT_EQ(to_string(JobKind::music), "music");
  EXPECT_EQ(to_string(JobKind::video), "video");
  // The enumerator has a trailing underscore because auto is a C++ keyword; the text form has
  // none.
  EXPECT_EQ(to_string(AsrBackend::auto_), "auto");
  EXPECT_EQ(to_string(AsrBackend::parakeet), "parakeet");
  EXPECT_EQ(to_string(AsrBackend::qwen), "qwen");
}

TEST(WorkRequest, KeysAreComparedAfterUnescapingAndUnknownOnesPassOver) {
  const auto job = decoded_as<SM::Job>(
      R"({"type":"job","job\u005fid":"j","x":1,"x":{"y":2},"owner_user_id":"o","upload_url":"u",)"
      R"("request":{"prompt":"p","width":1,"height":1,"job_id":5,"x":null,"x":[]}})");
  EXPECT_EQ(job.job_id, "j");
  const auto cancel = decoded_as<SM::Cancel>(R"({"type":"cancel","job\u005Fid":"k"})");
  EXPECT_EQ(cancel.job_id, "k");
}

TEST(WorkRequest, OtherRequestsReadTheirFieldsAndDefaults) {
  {
    // A lease_id of 5 does no harm here, though a job refuses it: an asr_request does not read
    // that key. With audio_url alone in the payload, the rest falls back to defaults, including
    // the task "transcribe" and a max_tokens of 0.
    const auto a = decoded_as<SM::AsrRequest>(
        R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","upload_url":"x","lease_id":5,)"
        R"("request":{"audio_url":"http://a"}})");
    EXPECT_EQ(a.asr_id, "a");
    EXPECT_EQ(a.client_id, "");
    EXPECT_EQ(a.owner_user_id, "o");
    EXPECT_EQ(a.request.audio_url, "http://a");
    EXPECT_FALSE(a.request.language.has_value());
    EXPECT_EQ(a.request.task, "transcribe");
    EXPECT_EQ(a.request.backend, AsrBackend::auto_);
    EXPECT_FALSE(a.request.diarize);
    EXPECT_EQ(a.request.max_tokens, 0U);
  }
  {
    const auto a = decoded_as<SM::AsrRequest>(
        R"({"type":"asr_request","asr_id":"a","client_id":"c","owner_user_id":"o","request":{"audio_url":"u",)"
        R"("language":"de","task":"translate","backend":"qwen","diarize":true,"max_tokens":256}})");
    EXPECT_EQ(a.client_id, "c");
    EXPECT_EQ(a.request.language, "de");
    EXPECT_EQ(a.request.task, "translate");
    EXPECT_EQ(a.request.backend, AsrBackend::qwen);
    EXPECT_TRUE(a.request.diarize);
    EXPECT_EQ(a.request.max_tokens, 256U);
  }
  {
    // The texts must come back in the order they were sent.
    const auto e = decoded_as<SM::EmbedRequest>(
        R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{"texts":["a","b"],"model":"m"}})");
    EXPECT_EQ(e.embed_id, "e");
    EXPECT_EQ(e.request.texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(e.request.model, "m");
    EXPECT_EQ(e.request.max_tokens, 0U);
  }
  {
    // The decoder checks types and ranges, not meaning: protocol 2, 8000 samples and "opus" pass
    // just as protocol 1, 16000 and "pcm-s16le" do in the next block. Whether a combination is
    // supported has to be decided after decoding.
    const auto s = decoded_as<SM::AsrStreamStart>(
        R"({"type":"asr_stream_start","session_id":"s","protocol":2,"sample_rate":8000,"input_format":"opus"})");
    EXPECT_EQ(s.session_id, "s");
    EXPECT_EQ(s.protocol, 2U);
    EXPECT_EQ(s.sample_rate, 8000U);
    EXPECT_EQ(s.input_format, "opus");
    EXPECT_EQ(s.backend, AsrBackend::auto_);
    EXPECT_FALSE(s.language.has_value());
  }
  {
    const auto s = decoded_as<SM::AsrStreamStart>(
        R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":16000,)"
        R"("input_format":"pcm-s16le","backend":"parakeet","language":" "})");
    EXPECT_EQ(s.backend, AsrBackend::parakeet);
    // The language is stored as sent. A single space is neither trimmed nor treated as absent.
    EXPECT_EQ(s.language, " ");
  }
  {
    // model_ids may be empty but may not be left out, and attempt is accepted up to the 32-bit
    // maximum.
    const auto p = decoded_as<SM::ModelPlanRequest>(
        R"({"type":"model_plan_request","plan_id":"p","attempt":4294967295,"model_ids":[]})");
    EXPECT_EQ(p.plan_id, "p");
    EXPECT_EQ(p.attempt, 4294967295U);
    EXPECT_TRUE(p.model_ids.empty());
    EXPECT_FALSE(p.accept_model_licenses);
  }
  {
    const auto p = decoded_as<SM::ModelPlanRequest>(
        R"({"type":"model_plan_request","plan_id":"p","attempt":0,"model_ids":["b","a","b"],)"
        R"("accept_model_licenses":true})");
    // The list is neither sorted nor stripped of duplicates: "b","a","b" keeps its three entries
    // in order.
    EXPECT_EQ(p.model_ids, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(p.accept_model_licenses);
  }
  {
    // The first size is 18446744073709551615, the largest unsigned 64-bit value, and it must
    // survive exactly; passing it through a double would lose the low digits. The second file has
    // its keys reversed and empty strings for values, which is enough, since the keys only need to
    // be present. A null data_policy reads as absent.
    const auto g = decoded_as<SM::GraphRequest>(
        R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b","data_policy":null,)"
        R"("bundle_files":[{"path":"job.json","url":"u","sha256":"ab","size_bytes":18446744073709551615,"x":1},)"
        R"({"size_bytes":0,"sha256":"","url":"","path":""}]})");
    EXPECT_EQ(g.job_id, "g");
    EXPECT_EQ(g.client_id, "");
    EXPECT_EQ(g.upload_url_base, "b");
    ASSERT_EQ(g.bundle_files.size(), 2U);
    EXPECT_EQ(g.bundle_files[0].path, "job.json");
    EXPECT_EQ(g.bundle_files[0].url, "u");
    EXPECT_EQ(g.bundle_files[0].sha256, "ab");
    EXPECT_EQ(g.bundle_files[0].size_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(g.bundle_files[1].size_bytes, 0U);
    EXPECT_FALSE(g.data_policy || g.request_sha256 || g.assignment_token);
  }
  {
    const auto g = decoded_as<SM::GraphRequest>(
        R"({"type":"graph_request","job_id":"g","client_id":"c","owner_user_id":"o","upload_url_base":"b",)"
        R"("bundle_files":[],"data_policy":"local-custody.v1","request_sha256":"d","assignment_token":"t"})");
    EXPECT_TRUE(g.bundle_files.empty());
    EXPECT_EQ(g.data_policy, "local-custody.v1");
    EXPECT_EQ(g.request_sha256, "d");
    EXPECT_EQ(g.assignment_token, "t");
  }
  {
    const auto t = decoded_as<SM::ToolRequest>(
        R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
        R"("request":{"plugin":"p","command":"c","extra":1}})");
    EXPECT_EQ(t.tool_id, "t");
    EXPECT_EQ(t.upload_url_base, "b");
    EXPECT_EQ(t.request.plugin, "p");
    EXPECT_EQ(t.request.command, "c");
    // Missing inputs and options become JSON null, which is distinct from an empty object.
    EXPECT_TRUE(t.request.inputs.is_null());
    EXPECT_TRUE(t.request.options.is_null());
    EXPECT_TRUE(t.request.assets.empty());
  }
}

TEST(WorkRequest, ChatRequestFieldsStandBesideTheChatId) {
  // Unlike the other requests, a chat has no nested "request" object. Its messages and settings
  // are siblings of chat_id in the frame, yet they are stored under request in the decoded value.
  // Unknown keys such as "other" at the top level, and "x" inside a message, are passed over.
  const auto c = decoded_as<SM::ChatRequest>(
      R"({"owner_user_id":"o","type":"chat_request","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"hi","image_url":"http://i","x":1}],"chat_id":"c","client_id":"cl",)"
      R"("max_tokens":64,"temperature":0.7,"requires_json":true,"use_lora":false,)"
      R"("adapter":{"manifest_sha256":"m","base_model_id":"b","scale":2},"model":"mo","other":[{}]})");
  EXPECT_EQ(c.chat_id, "c");
  EXPECT_EQ(c.client_id, "cl");
  ASSERT_EQ(c.request.messages.size(), 2U);
  EXPECT_EQ(c.request.messages[0].role, "system");
  EXPECT_EQ(c.request.messages[0].content, "be brief");
  EXPECT_FALSE(c.request.messages[0].image_url.has_value());
  EXPECT_EQ(c.request.messages[1].image_url, "http://i");
  EXPECT_EQ(c.request.max_tokens, 64U);
  EXPECT_EQ(c.request.temperature, 0.7F);
  EXPECT_EQ(c.request.requires_json, true);
  EXPECT_EQ(c.request.use_lora, false);
  ASSERT_TRUE(c.request.adapter.has_value());
  EXPECT_EQ(c.request.adapter->manifest_sha256, "m");
  EXPECT_EQ(c.request.adapter->base_model_id, "b");
  // The scale arrives as the integer 2, which a floating-point field accepts. The reverse does not
  // hold: 256.0 is refused for the integer max_tokens.
  EXPECT_EQ(c.request.adapter->scale, 2.0F);
  EXPECT_EQ(c.request.model, "mo");

  // chat_id and messages suffice; there is no owner_user_id here. max_tokens, adapter and model
  // are null while temperature, requires_json and use_lora are missing, and both forms leave the
  // optional unset.
  const auto bare = decoded_as<SM::ChatRequest>(
      R"({"type":"chat_request","chat_id":"c","messages":[],"adapter":null,"model":null,"max_tokens":null})");
  EXPECT_EQ(bare.client_id, "");
  EXPECT_TRUE(bare.request.messages.empty());
  EXPECT_FALSE(bare.request.max_tokens || bare.request.temperature || bare.request.requires_json ||
               bare.request.use_lora || bare.request.adapter || bare.request.model);

  // An adapter without a scale leaves it unset instead of giving it a number, so later code can
  // tell "not given" from an explicit value.
  const auto no_scale = decoded_as<SM::ChatRequest>(
      R"({"type":"chat_request","chat_id":"c","messages":[],"adapter":{"base_model_id":"b","manifest_sha256":"m"}})");
  ASSERT_TRUE(no_scale.request.adapter.has_value());
  EXPECT_FALSE(no_scale.request.adapter->scale.has_value());
}

// Each frame is malformed in some way, and the table pins the full message, wording included.
// Messages about fields carry no line or column. Broken JSON syntax is different: in the row where
// "upload_url" has no value, the comma found in place of the colon is at column 70, and the
// message says so.
TEST(WorkRequest, RefusalsNameTheFirstFaultWithoutPosition) {
  struct Case {
    std::string frame;
    std::string error;
  };
  // An open envelope that ends in a comma, so a row can go straight on with another member or with
  // the request.
  const std::string job_head = R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u",)";
  // Leaves the request object open. A row closes it and the envelope with "}}", or first appends
  // more members, each starting with a comma.
  const std::string req = R"("request":{"prompt":"p","width":1,"height":1)";
  // Two wordings need to be kept apart. "invalid type" means the wrong kind of value, and a number
  // with a decimal point counts as that for an integer field, even 512.0. "invalid value" means an
  // integer outside the range, such as -1 for u32, 256 for u8, or 9223372036854775808, one past
  // the i64 maximum. When several required keys are missing one is named: a request with just a
  // width lacks prompt and height, and prompt is reported. Keys and variant names are matched with
  // case, so "Job_id" does not count as job_id and "Image" is an unknown variant.
  const Case cases[] = {
      // Envelope fields of "job".
      {job_head + R"("client_id":null,)" + req + "}}", "invalid type: null, expected a string"},
      {job_head + R"("lease_id":7,)" + req + "}}", "invalid type: integer `7`, expected a string"},
      {job_head + R"("job_id":"j",)" + req + "}}", "duplicate field `job_id`"},
      {R"({"type":"job","owner_user_id":"o",)" + req + "}}", "missing field `job_id`"},
      {R"({"type":"job","owner_user_id":"o","direct_image":"yes",)" + req + "}}",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"job","Job_id":"j","owner_user_id":"o","upload_url":"u",)" + req + "}}", "missing field `job_id`"},
      {R"({"type":"job","job_id":"j","upload_url":"u",)" + req + "}}", "missing field `owner_user_id`"},
      {job_head + R"("request":null})", "invalid type: null, expected struct JobRequest"},
      {job_head + R"("request":[]})", "invalid type: sequence, expected struct JobRequest"},
      {job_head + R"("direct_image":null,)" + req + "}}", "invalid type: null, expected a boolean"},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u"})", "missing field `request`"},
      // JobRequest.
      {job_head + R"("request":{"width":1}})", "missing field `prompt`"},
      {job_head + R"("request":{"prompt":"p"}})", "missing field `width`"},
      {job_head + R"("request":{"prompt":"p","width":1}})", "missing field `height`"},
      {job_head + req + R"(,"kind":"Image"}})", "unknown variant `Image`, expected one of `image`, `music`, `video`"},
      {job_head + req + R"(,"kind":null}})", "invalid type: null, expected variant identifier"},
      {job_head + req + R"(,"steps":null}})", "invalid type: null, expected u32"},
      {job_head + req + R"(,"steps":1,"steps":1}})", "duplicate field `steps`"},
      {job_head + R"("request":{"prompt":"p","width":512.0,"height":1}})",
       "invalid type: floating point `512.0`, expected u32"},
      {job_head + R"("request":{"prompt":"p","width":-1,"height":1}})",
       "invalid value: integer `-1`, expected u32"},
      {job_head + req + R"(,"video_controls_version":256}})", "invalid value: integer `256`, expected u8"},
      {job_head + req + R"(,"seed":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {job_head + req + R"(,"seed":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {job_head + req + R"(,"guidance_scale":"1"}})", "invalid type: string \"1\", expected f32"},
      {job_head + req + R"(,"duration_seconds":true}})", "invalid type: boolean `true`, expected f64"},
      {job_head + req + R"(,"reference_image_urls":["a",2]}})", "invalid type: integer `2`, expected a string"},
      {job_head + req + R"(,"reference_image_urls":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {job_head + req + R"(,"adapter_selections":null}})", "invalid type: null, expected a sequence"},
      {job_head + req + R"(,"keyframes":{}}})", "invalid type: map, expected a sequence"},
      {job_head + req + R"(,"preflight_required":1}})", "invalid type: integer `1`, expected a boolean"},
      // Values are read before required keys are checked.
      {R"({"type":"job","request":{"prompt":5}})", "invalid type: integer `5`, expected a string"},
      // chat_request: own fields first, then missing chat_id, then the chat's faults.
      {R"({"type":"chat_request","messages":5})", "missing field `chat_id`"},
      {R"({"type":"chat_request","messages":5,"chat_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"chat_request","messages":5,"chat_id":"c","chat_id":"c"})", "duplicate field `chat_id`"},
      {R"({"type":"chat_request","chat_id":"c","client_id":null,"messages":[]})",
       "invalid type: null, expected a string"},
      {R"({"type":"chat_request","chat_id":"c"})", "missing field `messages`"},
      {R"({"type":"chat_request","chat_id":"c","messages":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"messages":[]})", "duplicate field `messages`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[{}]})", "missing field `role`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"type":"chat_request","chat_id":"c","messages":["hi"]})",
       "invalid type: string \"hi\", expected struct ChatMessage"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"adapter":{"scale":1}})",
       "missing field `manifest_sha256`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"adapter":{"manifest_sha256":"m"}})",
       "missing field `base_model_id`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"adapter":true})",
       "invalid type: boolean `true`, expected struct TextAdapterReference"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"max_tokens":256.0})",
       "invalid type: floating point `256.0`, expected u32"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"use_lora":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      // asr_request and its payload.
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{}})", "missing field `audio_url`"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"u","backend":"Qwen"}})",
       "unknown variant `Qwen`, expected one of `auto`, `parakeet`, `qwen`"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"u","backend":null}})",
       "invalid type: null, expected variant identifier"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"u","task":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"u","diarize":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":"u"})",
       "invalid type: string \"u\", expected struct AsrRequest"},
      // embed_request.
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{}})", "missing field `texts`"},
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{"texts":[]}})",
       "missing field `model`"},
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{"texts":[1],"model":"m"}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":null})",
       "invalid type: null, expected struct EmbedRequest"},
      // asr_stream_start.
      {R"({"type":"asr_stream_start","session_id":"s","protocol":-1,"sample_rate":16000,"input_format":"f"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":4294967296,"sample_rate":1,"input_format":"f"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":"16000","input_format":"f"})",
       "invalid type: string \"16000\", expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":16000.0,"input_format":"f"})",
       "invalid type: floating point `16000.0`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","sample_rate":1,"input_format":"f"})",
       "missing field `protocol`"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":1,"input_format":"f",)"
       R"("backend":"AUTO"})",
       "unknown variant `AUTO`, expected one of `auto`, `parakeet`, `qwen`"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":1,"input_format":"f",)"
       R"("language":3})",
       "invalid type: integer `3`, expected a string"},
      // model_plan_request.
      {R"({"type":"model_plan_request","plan_id":"p","attempt":1})", "missing field `model_ids`"},
      {R"({"type":"model_plan_request","plan_id":"p","attempt":1,"model_ids":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"model_plan_request","plan_id":"p","model_ids":[]})", "missing field `attempt`"},
      {R"({"type":"model_plan_request","plan_id":"p","attempt":1,"model_ids":[],"accept_model_licenses":null})",
       "invalid type: null, expected a boolean"},
      // graph_request and its bundle files.
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b"})",
       "missing field `bundle_files`"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b","bundle_files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b",)"
       R"("bundle_files":[{"path":"p","url":"u","size_bytes":1}]})",
       "missing field `sha256`"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b",)"
       R"("bundle_files":[{"path":"p","url":"u","sha256":"s","size_bytes":1024.0}]})",
       "invalid type: floating point `1024.0`, expected u64"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b",)"
       R"("bundle_files":[{"path":"p","url":"u","sha256":"s","size_bytes":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b","bundle_files":[5]})",
       "invalid type: integer `5`, expected struct GraphBundleFile"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","bundle_files":[],"assignment_token":1})",
       "invalid type: integer `1`, expected a string"},
      // tool_request and its payload.
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b","request":{}})",
       "missing field `plugin`"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
       R"("request":{"plugin":"p"}})",
       "missing field `command`"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
       R"("request":{"plugin":"p","command":"c","assets":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
       R"("request":{"plugin":"p","command":"c","assets":[{"url":5}]}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
       R"("request":{"plugin":"p","command":"c","assets":[[]]}})",
       "invalid type: sequence, expected struct ToolInputAsset"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url","request":{}})",
       "expected `:` at line 1 column 70"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","request":{"plugin":"p","command":"c"}})",
       "missing field `upload_url_base`"},
  };
  for (const auto& c : cases) {
    auto r = decode_server_message(c.frame);
    // This must be fatal because the next line reads the error, which exists only if decoding
    // failed. An accepted frame therefore ends the whole test, while a wrong message is recorded
    // and the loop continues.
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error().message(), c.error) << c.frame;
  }
}

TEST(WorkRequest, TalkAndOcrRequests) {
  {
    auto r = decode_talk_server_message(
        R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","request":{"text":"hi"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The pointer refers to the value inside r, so it is good only while r is alive; each block
    // keeps its own r for that reason.
    const auto* t = r->get_if<TalkServerMessage::TalkRequest>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->talk_id, "t");
    EXPECT_EQ(t->client_id, "");
    EXPECT_EQ(t->owner_user_id, "o");
    EXPECT_EQ(t->upload_url, "u");
    EXPECT_FALSE(t->direct_audio);
    EXPECT_EQ(t->request.text, "hi");
    EXPECT_FALSE(t->request.voice_description.has_value());
    EXPECT_EQ(t->request.speed, 1.0F);
    // Compares the bits of the default, so even the neighbouring float would fail. Read as an IEEE
    // 32-bit float, the pattern has exponent 126 and fraction 0x19999A, which gives about 1.2
    // times 2 to the power -1, or 0.6.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(t->request.temperature), 0x3F19999AU);
    EXPECT_EQ(t->request.output_format, "wav");
  }
  {
    // An empty text is accepted, and a temperature of 0 is kept as 0, not replaced by the default.
    // The integers 2 and 0 are both valid for the floating-point fields.
    auto r = decode_talk_server_message(
        R"({"type":"talk_request","talk_id":"t","client_id":"c","owner_user_id":"o","upload_url":"u",)"
        R"("direct_audio":true,"request":{"text":"","voice_description":"calm","speed":2,"temperature":0,)"
        R"("output_format":"mp3"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* t = r->get_if<TalkServerMessage::TalkRequest>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->direct_audio);
    EXPECT_EQ(t->request.voice_description, "calm");
    EXPECT_EQ(t->request.speed, 2.0F);
    EXPECT_EQ(t->request.temperature, 0.0F);
    EXPECT_EQ(t->request.output_format, "mp3");
  }
  {
    // The OCR defaults are max_tokens 0 and temperature 0, unlike the nonzero talk temperature.
    // These are plain numbers, so after decoding a missing member cannot be told from one sent as
    // 0.
    auto r = decode_ocr_server_message(
        R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":{"image_url":"i"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* o = r->get_if<OcrServerMessage::OcrRequest>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ocr_id, "x");
    EXPECT_EQ(o->client_id, "");
    EXPECT_EQ(o->request.image_url, "i");
    EXPECT_EQ(o->request.max_tokens, 0U);
    EXPECT_EQ(o->request.temperature, 0.0F);
  }
  {
    auto r = decode_ocr_server_message(
        R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":{"image_url":"i","max_tokens":9,)"
        R"("temperature":0.25}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* o = r->get_if<OcrServerMessage::OcrRequest>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->request.max_tokens, 9U);
    // 0.25 is a power of two and therefore exact in 32 bits, so no rounding enters this
    // comparison.
    EXPECT_EQ(o->request.temperature, 0.25F);
  }
}

}  // namespace
}  // namespace node_lib::protocol
