// Strict reading of the subject-video tools' inputs and the runtime command lines made of them.
#include "plugins/native_video_inputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace node_lib::native_video {
namespace {

using J = nlohmann::json;

// Checks how JSON requests for subject videos and masks become typed records, and how those
// records become runtime command lines. kMinimal holds the required members and leaves out the
// optional ones, and with() derives a variant that differs in one member. generate and masks
// decode the text and return either a record or an error, and the later tests pass such records to
// generate_args. Reading and building refuse different things: the number of references, for
// example, is checked only when the arguments are built.
const std::string kMinimal =
    R"({"prompt":"dance","mode":"animation","references":[{"image":"/w/r.png","mask":"/w/r-mask.png"}],)"
    R"("driving_video":"/w/d.mp4","driving_mask":"/w/d-mask.mp4","width":512,"height":768,"fps":24,"steps":30,)"
    R"("guidance_scale":5,"shift":0.1,"seed":-1,"segment_length":81,"segment_overlap":5})";

// kMinimal with `member` (a JSON member text, or "" for none) replacing or adding one member.
std::string with(const std::string& key, const std::string& value) {
  // The text is parsed afresh on each call, so kMinimal stays unchanged. A parsed object holds
  // each key once, which is why requests with duplicate keys are made by editing the string
  // instead.
  J doc = J::parse(kMinimal);
  if (value.empty()) {
    doc.erase(key);
  } else {
    // The value is JSON text, so a string needs its own quotes. It is also written out anew: 1e3
    // reaches the reader as 1000.0.
    doc[key] = J::parse(value);
  }
  return doc.dump();
}

Result<GenerateInputs> generate(std::string_view text) {
  return json::decode<GenerateInputs>(text, read_generate_inputs, json::Positions::append);
}
Result<MaskInputs> masks(std::string_view text) {
  return json::decode<MaskInputs>(text, read_mask_inputs, json::Positions::append);
}

TEST(NativeVideoInputs, StrictReadsRefuseWhatIsNotExactlyTheRecord) {
  struct Case {
    std::string text;
    bool reads;
  };
  std::string duplicate = kMinimal;
  // Position 1 is just after the opening brace, so the request now has two "prompt" members.
  duplicate.insert(1, R"("prompt":"a",)");
  std::string duplicate_reference = kMinimal;
  // The insertion lands inside the first reference, before its mask, and gives that nested object
  // a second "image".
  duplicate_reference.replace(duplicate_reference.find(R"("mask":"/w/r-mask.png")"), 0, R"("image":"x",)");
  // Width is an unsigned 32-bit integer: 4294967295 reads, one more does not, and 512.0 is refused
  // although it is whole. A record may also be an array in member order. Seventeen elements are
  // enough, the two trailing ones for tail policy and audio source may follow, and 16 or 20
  // elements are refused. An enum value is a string or an object with one null member.
  const std::vector<Case> cases{
      {kMinimal, true},
      {with("negative_prompt", R"("x")"), false},
      {duplicate, false},
      {duplicate_reference, false},
      {with("width", "-1"), false},
      {with("width", "1.5"), false},
      {with("width", R"("512")"), false},
      {with("width", "512.0"), false},
      {with("width", "4294967295"), true},
      {with("width", "4294967296"), false},
      {with("width", ""), false},
      {with("prompt", "null"), false},
      {with("prompt", R"("")"), true},
      {with("profile", R"("Fast")"), false},
      {with("profile", R"("quality")"), true},
      {with("mode", R"({"replacement":null})"), true},
      {with("mode", R"({"replacement":1})"), false},
      {with("mode", R"({"replacement":null,"animation":null})"), false},
      {with("mode", R"("Animation")"), false},
      {with("model", "null"), true},
      {with("model", "7"), false},
      {with("seed", "-9223372036854775808"), true},
      {with("seed", "1e3"), false},
      {with("guidance_scale", "7.5"), true},
      {with("guidance_scale", R"("7")"), false},
      {with("tail_policy", R"("drop")"), true},
      {with("tail_policy", R"("pad_trim")"), false},
      {with("audio_source", R"({"none":null})"), true},
      {with("references", R"([["/w/a.png","/w/a-mask.png"]])"), true},
      {with("references", R"([{"image":"a"}])"), false},
      {with("references", R"([{"image":"a","mask":"b","x":1}])"), false},
      {R"(["p","animation",[["i","m"]],"d","dm",null,"fast","euler",1,2,3,4,5,6,-7,8,9])", true},
      {R"(["p","animation",[["i","m"]],"d","dm",null,"fast","euler",1,2,3,4,5,6,-7,8,9,"pad-trim","driving"])", true},
      {R"(["p","animation",[["i","m"]],"d","dm",null,"fast","euler",1,2,3,4,5,6,-7,8])", false},
      {R"(["p","animation",[["i","m"]],"d","dm",null,"fast","euler",1,2,3,4,5,6,-7,8,9,"pad-trim","driving",1])", false},
      {"[]", false},
      {"null", false},
      {R"("text")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(generate(c.text).ok(), c.reads) << c.text;

  // The plan may hold any of these JSON values, null included, but must be present. The frame may
  // be absent or null and goes up to 18446744073709551615, the largest unsigned 64-bit value. As
  // an array the record takes one or two elements.
  const std::vector<Case> mask_cases{
      {R"({"plan":{"subjects":[1]}})", true},
      {R"({"plan":null})", true},
      {R"({"plan":{},"preview_frame":0})", true},
      {R"({"plan":{},"preview_frame":null})", true},
      {R"({"plan":{},"preview_frame":18446744073709551615})", true},
      {R"({"plan":{},"preview_frame":-1})", false},
      {R"({"plan":{},"preview_frame":1.0})", false},
      {R"({"plan":{},"frames":3})", false},
      {R"({"plan":{},"plan":{}})", false},
      {R"({"preview_frame":3})", false},
      {R"([{"a":1},2])", true},
      {R"([{"a":1}])", true},
      {R"([{"a":1},2,3])", false},
  };
  for (const Case& c : mask_cases) EXPECT_EQ(masks(c.text).ok(), c.reads) << c.text;
}

TEST(NativeVideoInputs, ValuesAsRead) {
  Result<GenerateInputs> g = generate(with("mode", R"({"replacement":null})"));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->mode, SubjectVideoMode::replacement);
  // The request names no profile, sampler, tail policy or audio source, so this and the next three
  // checks pin the defaults.
  EXPECT_EQ(g->profile, RenderProfile::fast);
  EXPECT_EQ(g->sampler, Sampler::euler);
  EXPECT_EQ(g->tail_policy, TailPolicy::pad_trim);
  EXPECT_EQ(g->audio_source, AudioSource::driving);
  EXPECT_EQ(g->seed, -1);
  EXPECT_FALSE(g->model);
  Result<MaskInputs> m = masks(R"({"plan":{"b":1,"a":[2]},"preview_frame":0})");
  ASSERT_TRUE(m);
  // Frame 0 is a real value and must not be confused with no frame.
  EXPECT_EQ(m->preview_frame, 0u);
  // Objects compare by content, so the different key order has no effect.
  EXPECT_EQ(m->plan, J::parse(R"({"a":[2],"b":1})"));
}

TEST(NativeVideoInputs, FloatsInFullShortestForm) {
  // No exponent is ever used in these cases. Fractions get the shortest digits that identify the
  // float, so 0.1F is "0.1", while large values are written out in full: the float nearest to 1e20
  // is 100000002004087734272.
  const std::vector<std::pair<float, std::string>> cases{
      {5.0F, "5"}, {7.5F, "7.5"}, {0.1F, "0.1"}, {0.0F, "0"}, {-2.25F, "-2.25"},
      {1e20F, "100000002004087734272"}, {1e-7F, "0.0000001"}, {3.4028235e38F, "340282346638528859811704183484516925440"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

TEST(NativeVideoInputs, GenerateArgsForTheMinimalRequest) {
  Result<GenerateInputs> g = generate(kMinimal);
  ASSERT_TRUE(g);
  Result<std::vector<std::string>> args = generate_args(*g, "/w/subject-video.mp4");
  ASSERT_TRUE(args) << args.error().message();
  // The order is fixed, and the prompt comes last behind "--", so that a prompt starting with a
  // dash is not taken for an option.
  const std::vector<std::string> expected{
      "video", "animate", "--reference", "/w/r.png", "--reference-mask", "/w/r-mask.png", "--driving-video",
      "/w/d.mp4", "--driving-mask", "/w/d-mask.mp4", "--output", "/w/subject-video.mp4", "--mode", "animation",
      "--profile", "fast", "--width", "512", "--height", "768", "--fps", "24", "--steps", "30", "--guidance-scale",
      "5", "--shift", "0.1", "--sampler", "euler", "--seed", "-1", "--segment-length", "81", "--segment-overlap", "5",
      "--tail-policy", "pad-trim", "--audio-source", "driving", "--", "dance"};
  EXPECT_EQ(*args, expected);
  EXPECT_EQ(args->size(), 42u);  // the 41 elements and the "--" before the prompt
  // Index 40 held the "--" before. Flags are inserted in front of it, as they would count as plain
  // text behind it, and the prompt stays last.
  EXPECT_EQ(with_option_flags(*args, {"--preflight", "--json"}).at(40), "--preflight");
  EXPECT_EQ(with_option_flags(*args, {"--quiet"}).back(), "dance");
}

TEST(NativeVideoInputs, GenerateArgsWithSixReferencesAndAModel) {
  std::string refs = "[";
  // The comma is added for i above 0 only, which keeps the array valid JSON.
  for (int i = 0; i < 6; ++i) refs += std::string(i ? "," : "") + R"({"image":"i)" + std::to_string(i) + R"(","mask":"m)" + std::to_string(i) + R"("})";
  Result<GenerateInputs> g = generate(with("references", refs + "]"));
  ASSERT_TRUE(g);
  g->model = " m ";
  Result<std::vector<std::string>> args = generate_args(*g, "/w/o.mp4");
  ASSERT_TRUE(args);
  // Each of the five further references adds two flags and two values, 42 + 20 = 62, and the model
  // adds a flag and its value, which makes 64.
  EXPECT_EQ(args->size(), 64u);
  const auto model = std::find(args->begin(), args->end(), "--model");
  const auto extra = std::find(args->begin(), args->end(), "--additional-reference");
  // The search has to succeed before the next line reads the element after the match.
  ASSERT_NE(model, args->end());
  EXPECT_EQ(*(model + 1), " m ");
  EXPECT_LT(model, extra);
  // The first reference uses the plain flags, so the additional ones start with i1 and not i0.
  EXPECT_EQ(std::vector<std::string>(extra, extra + 4),
            (std::vector<std::string>{"--additional-reference", "i1", "--additional-reference-mask", "m1"}));
  EXPECT_EQ((*args)[args->size() - 2], "--");
  g->model = "   ";
  // A model of blanks only is left out together with its flag, 64 - 2 = 62, although " m " was
  // passed on untrimmed.
  EXPECT_EQ(generate_args(*g, "/w/o.mp4")->size(), 62u);
}

TEST(NativeVideoInputs, GenerateArgsRefusals) {
  Result<GenerateInputs> g = generate(kMinimal);
  ASSERT_TRUE(g);
  const std::string count = "generate_subject_video requires one to six references";
  const std::string tail = "generate_subject_video requires tail_policy pad-trim and audio_source driving";
  // Each case edits its own copy, so a change made for one refusal does not carry over into the
  // next.
  GenerateInputs none = *g;
  none.references.clear();
  EXPECT_EQ(generate_args(none, "/o").error().message(), count);
  GenerateInputs seven = *g;
  seven.references.assign(7, g->references[0]);
  // This request breaks both rules. The message about the count shows that the references are
  // checked first.
  seven.tail_policy = TailPolicy::drop;
  EXPECT_EQ(generate_args(seven, "/o").error().message(), count);
  GenerateInputs silent = *g;
  // The tail policy is still valid here, so the audio source alone is enough for the refusal. Both
  // settings share one message.
  silent.audio_source = AudioSource::none;
  EXPECT_EQ(generate_args(silent, "/o").error().message(), tail);
  GenerateInputs dropped = *g;
  dropped.tail_policy = TailPolicy::drop;
  EXPECT_EQ(generate_args(dropped, "/o").error().message(), tail);
}

TEST(NativeVideoInputs, MaskListsWithAndWithoutAPreviewFrame) {
  // Frame 0 must still produce the flag, so presence is tested and not whether the number is zero.
  EXPECT_EQ(mask_args("/w/mask-plan.json", "/w/artifacts", 0),
            (std::vector<std::string>{"video", "prepare-masks", "--plan", "/w/mask-plan.json", "--output-dir",
                                      "/w/artifacts", "--preview-frame", "0"}));
  // Without a frame both the flag and its value are dropped, which takes the list from 8 elements
  // to 6.
  EXPECT_EQ(mask_args("/w/p", "/w/a", std::nullopt).size(), 6u);
}

}  // namespace
}  // namespace node_lib::native_video
