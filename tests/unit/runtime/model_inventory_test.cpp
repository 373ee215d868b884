/*
 * Checks how installed models and capability words are worked out from what the runtime prints.
 * The first tests feed text straight to the parsers and filters: the JSON status document, the
 * older model table, the id and category rules, and the live-transcription record. The later ones
 * pin a fake runtime built from exact-match rules and compare both the answer and the logged
 * commands, so the order and number of runs are part of what is checked. There the flow is status
 * first, the table as a fallback, then help probes that add capability words to the ids.
 */
#include "runtime/model_inventory.hpp"

#include "fakes/fake_ostrel.hpp"
#include "runtime/model_discovery.hpp"
#include "support/json_write.hpp"
#include "testing/async_test.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace node_lib::ostrel {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the model's own
// namespace; inside the unnamed namespace below it would not be found. A dash stands for a missing
// category.
void PrintTo(const InstalledModel& m, std::ostream* os) { *os << "{" << m.id << ", " << m.category.value_or("-") << "}"; }

namespace {

using Ids = std::vector<std::string>;
using Models = std::vector<InstalledModel>;
using protocol::AsrBackend;
using protocol::AsrStreamingCapabilities;

InstalledModel model(std::string id, std::optional<std::string> category = std::nullopt) {
  return InstalledModel{std::move(id), std::move(category)};
}

// ---------------------------------------------------------------------------------------------------
// The status document.

TEST(OstrelStatusRead, ReadsTheDocumentOrNothingAsAWhole) {
  struct Case {
    std::string name;
    std::string text;
    // No value means the document was rejected as a whole. That differs from a status with an
    // empty model list, which is a valid answer.
    std::optional<OstrelStatus> status;
  };
  // No models and no capabilities value. The "empty capabilities" case expects something else: a
  // capabilities value that is present but has empty lists.
  const OstrelStatus empty{};
  // Unknown keys are skipped, but one wrong type in a known key discards everything, models
  // included. Protocols must be whole numbers that fit 32 unsigned bits: 4294967296 is one past
  // the largest, and 1.0 is refused for being written as a float. The stray byte 0xff becomes the
  // three-byte replacement character instead of causing a rejection.
  const std::vector<Case> cases = {
      {"empty list", R"({"installedModels":[]})", empty},
      {"models, other keys ignored",
       R"( {"version":"2.0","installedModels":[{"id":"image-klein-9b","category":"image","size":3},)"
       R"({"id":"x","category":null},{"id":"y"}]} )",
       OstrelStatus{{model("image-klein-9b", "image"), model("x"), model("y")}, std::nullopt}},
      {"null capabilities are none", R"({"installedModels":[],"capabilities":null})", empty},
      {"empty capabilities", R"({"installedModels":[],"capabilities":{}})", OstrelStatus{{}, OstrelStatusCapabilities{}}},
      {"capabilities",
       R"({"capabilities":{"asrStreamingProtocols":[1,2],"asrStreamingInputFormats":["f"],)"
       R"("asrStreamingBackends":["auto","x"],"other":true},"installedModels":[]})",
       OstrelStatus{{}, OstrelStatusCapabilities{{1, 2}, {"f"}, {"auto", "x"}}}},
      {"ill-formed UTF-8 is replaced", "{\"installedModels\":[{\"id\":\"a\xff\"}]}",
       OstrelStatus{{model("a\xef\xbf\xbd")}, std::nullopt}},
      {"missing installedModels", R"({"capabilities":{}})", std::nullopt},
      {"installedModels null", R"({"installedModels":null})", std::nullopt},
      {"installedModels an object", R"({"installedModels":{}})", std::nullopt},
      {"model without id", R"({"installedModels":[{"category":"image"}]})", std::nullopt},
      {"id a number", R"({"installedModels":[{"id":7}]})", std::nullopt},
      {"model a string", R"({"installedModels":["image-a"]})", std::nullopt},
      {"category a number", R"({"installedModels":[{"id":"a","category":1}]})", std::nullopt},
      {"capabilities a list", R"({"installedModels":[],"capabilities":[]})", std::nullopt},
      {"protocol a text", R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":["1"]}})", std::nullopt},
      {"protocol a float", R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[1.0]}})", std::nullopt},
      {"protocol negative", R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[-1]}})", std::nullopt},
      {"protocol beyond 32 bits",
       R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[4294967296]}})", std::nullopt},
      {"protocols null", R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":null}})", std::nullopt},
      {"format a number", R"({"installedModels":[],"capabilities":{"asrStreamingInputFormats":[16000]}})",
       std::nullopt},
      {"backends a text", R"({"installedModels":[],"capabilities":{"asrStreamingBackends":"auto"}})", std::nullopt},
      {"repeated key", R"({"installedModels":[],"installedModels":[]})", std::nullopt},
      {"a list", R"([{"installedModels":[]}])", std::nullopt},
      {"trailing text", R"({"installedModels":[]} ok)", std::nullopt},
      {"not JSON", "ID  Category  Status\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ostrel_status(c.text), c.status) << c.name;
}

// ---------------------------------------------------------------------------------------------------
// The model table.

TEST(OstrelModelList, ReadsBulletsAndInstalledRows) {
  struct Case {
    std::string name;
    std::string text;
    Models models;
  };
  // A row counts only if its third column is exactly "installed", so "Installed" and "available"
  // are passed over. A bullet loses its leading dashes and gives its first word with no category:
  // "--video-ltx extra" yields video-ltx, while "----- x" is taken as a separator. Columns may
  // also be split by a no-break or em space. The literal in that case is broken before "c" because
  // c is a hex digit and would otherwise extend the escape.
  const std::vector<Case> cases = {
      {"table",
       "ID                    Category    Status      Size\n"
       "--------------------  ----------  ----------  ----\n"
       "image-klein-9b        image       installed   9G\n"
       "speech-asr-parakeet   speech-asr  installed\n"
       "music-ace             music       available   4G\n"
       "video-ltx             video       Installed\n",
       {model("image-klein-9b", "image"), model("speech-asr-parakeet", "speech-asr")}},
      {"bullets", "Installed models:\n- image-klein-9b (9 GB)\n-  speech-tts-qwen3-nano\n--video-ltx extra\n",
       {model("image-klein-9b"), model("speech-tts-qwen3-nano"), model("video-ltx")}},
      {"only the leading dashes go", "- - x\n", {model("-")}},
      {"separators and bare dashes are no bullets", "---\n----- x\n-\n- \n--\n", {}},
      {"rows with fewer than three columns", "image-a installed\ninstalled\n", {}},
      {"CRLF, indentation and other white space", "  - a\r\n\tb\xc2\xa0" "c\xe2\x80\x83installed\r\n",
       {model("a"), model("b", "c")}},
      {"byte-equal duplicates once, first wins", "a x installed\n- a\na y installed\n- A\n",
       {model("a", "x"), model("A")}},
      {"bullet and row mixed in order", "- z\nq cat installed now\n", {model("z"), model("q", "cat")}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_list_inventory(c.text), c.models) << c.name;
}

TEST(OstrelModelList, InventoryNeedsRowsOrTheHeader) {
  struct Case {
    std::string name;
    std::string text;
    // An empty list means a table was recognised but shows nothing installed; no value means the
    // text was not a model table at all.
    std::optional<Models> models;
  };
  // The header test is loose about what follows but strict about the start: "IDs Category/Status"
  // passes after indentation, while "Model ID Category Status" fails because ID does not come
  // first. Once a row or bullet has been read, no header is needed.
  const std::vector<Case> cases = {
      {"rows", "- a\n", Models{model("a")}},
      {"header and no rows", "ID   Category   Status\n---  --------   ------\nb    image      available\n", Models{}},
      {"indented header", "   IDs Category/Status\n", Models{}},
      {"header without Status", "ID Category\n", std::nullopt},
      {"ID not first", "Model ID Category Status\n", std::nullopt},
      {"neither", "no models here\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_list_inventory(c.text), c.models) << c.name;
}

// ---------------------------------------------------------------------------------------------------
// Capability rules.

TEST(OstrelCapabilityRules, AdvertisablePrefixes) {
  struct Case {
    std::string id;
    bool advertisable;
  };
  // The hyphen belongs to the prefix, so "image-" passes with nothing after it and "image" does
  // not. Case and leading blanks matter. Speech recognition and embedding ids are refused, as is
  // "text-chat" without its hyphen.
  const std::vector<Case> cases = {
      {"image-klein-9b", true},     {"text-chat-qwen", true},     {"music-ace", true},
      {"video-ltx23-av-mlx", true}, {"speech-tts-qwen3-nano", true}, {"speech-diarization-x", true},
      {"vision-ocr-infinity-flash", true}, {"image-", true},     {"vision-ocr-", true},
      {"image", false},             {"Image-x", false},           {" image-x", false},
      {"speech-asr-parakeet", false}, {"text-embed-qwen3-0.6b", false}, {"text-chat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_advertisable_model_id(c.id), c.advertisable) << c.id;
}

TEST(OstrelCapabilityRules, CategoriesAreJudgedBeforePrefixes) {
  // A category, when present, settles the matter by itself: custom-voice is kept for speech-tts,
  // and image-but-asr is dropped despite its prefix. Only models without one are judged by id. The
  // repeated id and the empty id fall out as well, so nine of the fifteen entries remain, in their
  // original order.
  const Models models = {
      model("image-klein-9b", "image"),
      model("speech-asr-parakeet", "speech-asr"),  // not a capability category
      model("image-but-asr", "speech-asr"),        // the category decides, not the prefix
      model("custom-voice", "speech-tts"),         // the category decides, not the prefix
      model("video-ltx23-av-mlx"),                 // no category: the prefix decides
      model("plain-model"),
      model("x", "Image"),                         // categories are case-sensitive
      model(" music-a ", "music"),                 // taken untrimmed
      model("image-klein-9b", "image"),
      model("", "image"),
      model("t", "text-chat"), model("o", "vision-ocr"), model("d", "speech-diarization"), model("m", "music"),
      model("v", "video"),
  };
  EXPECT_EQ(installed_capability_model_ids(models),
            (Ids{"image-klein-9b", "custom-voice", "video-ltx23-av-mlx", " music-a ", "t", "o", "d", "m", "v"}));
}

TEST(OstrelCapabilityRules, CapabilityModelsFromEitherSource) {
  EXPECT_EQ(parse_status_capability_models(
                R"({"installedModels":[{"id":"image-klein-9b","category":"image"},{"id":"speech-asr-parakeet",)"
                R"("category":"speech-asr"},{"id":"video-ltx23-av-mlx"}]})"),
            (Ids{"image-klein-9b", "video-ltx23-av-mlx"}));
  // The wrong type in capabilities makes the document unreadable, so image-a is lost too. The
  // caller gets an empty list, the same as for text that is not JSON.
  EXPECT_EQ(parse_status_capability_models(R"({"installedModels":[{"id":"image-a"}],"capabilities":7})"), Ids{});
  EXPECT_EQ(parse_status_capability_models("- image-a\n"), Ids{});
  // No header needed for the table's capability models.
  EXPECT_EQ(parse_model_list_capability_models("image-a image installed\n- music-b\n- speech-asr-c\n"),
            (Ids{"image-a", "music-b"}));
}

TEST(OstrelCapabilityRules, ConfiguredModelsAreTrimmedAndFiltered) {
  // Trimming comes before the prefix check and the removal of repeats. The first two entries
  // therefore become one id, and " video-ltx " passes although a leading blank would fail the bare
  // prefix check.
  EXPECT_EQ(configured_capability_models({"  image-klein-9b\t", "image-klein-9b", "speech-asr-parakeet", "", "  ",
                                          " video-ltx ", "Image-x"}),
            (Ids{"image-klein-9b", "video-ltx"}));
}

TEST(OstrelCapabilityRules, RequiredRuntimeModelsAreAdded) {
  struct Case {
    std::string name;
    Ids ids;
    Ids installed;
    Ids result;
  };
  // Installed speech synthesis, text recognition and diarization models are appended in installed
  // order; others, such as image-klein-9b in the first case, are not. In the second case
  // vision-ocr-a is already present and speech-asr-c does not qualify, so only
  // speech-diarization-b and speech-tts-d are added.
  const std::vector<Case> cases = {
      {"from nothing", {}, {"speech-tts-qwen3-nano", "vision-ocr-infinity-flash", "image-klein-9b"},
       {"speech-tts-qwen3-nano", "vision-ocr-infinity-flash"}},
      {"after the given ids, once",
       {"image-klein-9b", "vision-ocr-a"},
       {"speech-diarization-b", "vision-ocr-a", "speech-asr-c", "speech-tts-d"},
       {"image-klein-9b", "vision-ocr-a", "speech-diarization-b", "speech-tts-d"}},
      {"nothing installed", {"image-a"}, {}, {"image-a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(include_required_runtime_models(c.ids, c.installed), c.result) << c.name;
}

// ---------------------------------------------------------------------------------------------------
// The live-transcription capability.

std::string streaming_status(std::string_view models, std::string_view capabilities) {
  // Both arguments are pasted in as raw JSON. The models come as comma-separated objects without
  // brackets, while the capabilities are a complete value with its own braces, which lets a case
  // pass null.
  return R"({"installedModels":[)" + std::string(models) + R"(],"capabilities":)" + std::string(capabilities) + "}";
}

TEST(OstrelLiveAsr, CapabilityFromTheStatusDocument) {
  const std::string parakeet = R"({"id":"speech-asr-parakeet","category":"speech-asr"})";
  const std::string qwen = R"({"id":"speech-asr-qwen3"})";
  // A fragment without braces, so that a case can add its backends key after it. It offers more
  // than is wanted, protocols 2 and 1 and two sample rates, to show that the record is narrowed to
  // protocol 1 and 16000 Hz mono.
  const std::string v1 = R"("asrStreamingProtocols":[2,1],"asrStreamingInputFormats":["pcm-s16le/48000/mono","pcm-s16le/16000/mono"])";
  // Everything but the backends is the same in each expected record, whatever else the status
  // offers.
  auto record = [](std::vector<AsrBackend> backends) {
    return AsrStreamingCapabilities{{1}, {"pcm-s16le/16000/mono"}, 1, std::move(backends)};
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<AsrStreamingCapabilities> caps;
  };
  // No value results when protocol 1 or the 16000 Hz format is not offered, or when the document
  // is unreadable. An empty backend list still gives a record. Named backends need their exact
  // model id installed: with both present, qwen, whisper, auto, qwen, Auto, parakeet becomes qwen,
  // auto, qwen, parakeet, keeping order and repeats and skipping unknown or differently cased
  // names.
  const std::vector<Case> cases = {
      {"parakeet installed, qwen not",
       streaming_status(parakeet, "{" + v1 + R"(,"asrStreamingBackends":["auto","parakeet","qwen"]})"),
       record({AsrBackend::auto_, AsrBackend::parakeet})},
      {"both installed, repeats kept, unknown skipped",
       streaming_status(parakeet + "," + qwen,
                        "{" + v1 + R"(,"asrStreamingBackends":["qwen","whisper","auto","qwen","Auto","parakeet"]})"),
       record({AsrBackend::qwen, AsrBackend::auto_, AsrBackend::qwen, AsrBackend::parakeet})},
      {"ids must match exactly",
       streaming_status(R"({"id":"speech-asr-parakeet-v2"},{"id":"speech-asr-qwen3 "})",
                        "{" + v1 + R"(,"asrStreamingBackends":["parakeet","qwen"]})"),
       record({})},
      {"no backends key", streaming_status("", "{" + v1 + "}"), record({})},
      {"another sample rate only",
       streaming_status(parakeet, R"({"asrStreamingProtocols":[1],"asrStreamingInputFormats":["pcm-s16le/48000/mono"],"asrStreamingBackends":["auto"]})"),
       std::nullopt},
      {"protocol 2 only",
       streaming_status(parakeet, R"({"asrStreamingProtocols":[2],"asrStreamingInputFormats":["pcm-s16le/16000/mono"],"asrStreamingBackends":["auto"]})"),
       std::nullopt},
      {"no formats", streaming_status("", R"({"asrStreamingProtocols":[1]})"), std::nullopt},
      {"empty capabilities", streaming_status("", "{}"), std::nullopt},
      {"null capabilities", streaming_status("", "null"), std::nullopt},
      {"no capabilities", R"({"installedModels":[]})", std::nullopt},
      {"a wrong type elsewhere makes it unreadable",
       streaming_status("", "{" + v1 + R"(,"asrStreamingBackends":["auto",3]})"), std::nullopt},
      {"a model without id makes it unreadable", streaming_status(R"({"category":"x"})", "{" + v1 + "}"),
       std::nullopt},
      {"a model table", "ID Category Status\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_asr_streaming_capabilities(c.text), c.caps) << c.name;
}

// ---------------------------------------------------------------------------------------------------
// Runs against the fake runtime.

struct Rule {
  // The whole argument list, since scenario() marks each rule as exact; a command with one more
  // argument falls to the default.
  Ids args;
  std::string stdout_text;
  int exit = 0;
};

// Rules matched exactly; every other command fails with status 2.
std::string scenario(const std::vector<Rule>& rules) {
  std::string s = R"({"rules":[)";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) s += ',';
    s += R"({"exact":true,"args":[)";
    for (std::size_t k = 0; k < rules[i].args.size(); ++k) {
      if (k > 0) s += ',';
      // Writes the text as a quoted JSON string, so the line breaks in a model table and the
      // quotes in a status document survive inside the scenario.
      json::append_string(s, rules[i].args[k]);
    }
    s += R"(],"stdout":)";
    json::append_string(s, rules[i].stdout_text);
    s += R"(,"exit":)" + std::to_string(rules[i].exit) + "}";
  }
  // A command without a rule behaves like one the runtime does not know. Tests rely on this to
  // play an older runtime: leaving out the status rule is enough to make that command fail.
  return s + R"(],"default":{"exit":2,"stderr":"unknown command\n"}})";
}

// The text is printed even when the exit status is not 0, so a test can pair a perfectly readable
// answer with a failure and check that the answer is ignored.
Rule status(std::string text, int exit = 0) { return Rule{{"status", "--json"}, std::move(text), exit}; }
Rule model_list(std::string text, int exit = 0) { return Rule{{"model", "list"}, std::move(text), exit}; }
Rule help(std::string group, std::string command, int exit = 0) {
  return Rule{{std::move(group), std::move(command), "--help"}, "usage\n", exit};
}
// One rule for each help command that may be probed. Having a rule does not mean it is run: two of
// the probes depend on the ids passed in.
std::vector<Rule> every_help() {
  return {help("image", "generate"),  help("text", "chat"),         help("music", "generate"),
          help("video", "generate"),  help("speech", "transcribe"), help("speech", "synthesize"),
          help("vision", "ocr"),      help("text", "embed")};
}
std::vector<Rule> plus(std::vector<Rule> a, const std::vector<Rule>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Ids kStatusRun{"status", "--json"};
const Ids kListRun{"model", "list"};
Ids help_run(std::string group, std::string command) { return {std::move(group), std::move(command), "--help"}; }

// Yields image-klein-9b and speech-asr-c as installed, since music-ace is only available. As
// capability models it yields image-klein-9b alone, because "speech" is not a capability category.
const std::string kTable =
    "ID              Category  Status     Size\n"
    "--------------  --------  ---------  ----\n"
    "image-klein-9b  image     installed  9G\n"
    "music-ace       music     available  4G\n"
    "speech-asr-c    speech    installed  1G\n";

class ModelInventoryRun : public node_test::TempDirTest {
 protected:
  // A fresh fake (and argv log) each time.
  node_test::FakeOstrel& runtime(const std::vector<Rule>& rules) {
    // The number gives each fake its own directory, so the log compared in one case holds no runs
    // from the case before.
    return fake_.pin(dir_ / ("fake-" + std::to_string(++fakes_)), scenario(rules));
  }
  const runtime::Runtime& pinned() const { return fake_.runtime(); }

  // If run_async gives no result, the placeholder takes its place. No expected list contains it,
  // so a hang shows up as a failed comparison instead of passing for an empty list.
  Ids installed() { return node_test::run_async(installed_models(pinned())).value_or(Ids{"(hung)"}); }
  Ids capability() { return node_test::run_async(installed_capability_models(pinned())).value_or(Ids{"(hung)"}); }
  Ids extended(Ids ids) {
    return node_test::run_async(capability_models_from(pinned(), std::move(ids))).value_or(Ids{"(hung)"});
  }

  node_test::PinnedFakeOstrel fake_;
  int fakes_ = 0;
};

TEST_F(ModelInventoryRun, StatusDocumentAnswersBoth) {
  // The table rule is a decoy: if either call fell back to it, "other" would turn up in the
  // installed list or a list command in the log. The repeated image-klein-9b and the blank id are
  // dropped. Two status runs are expected because each call asks the runtime anew.
  auto& rt = runtime({status(R"({"installedModels":[{"id":"image-klein-9b","category":"image"},)"
                             R"({"id":"speech-asr-parakeet","category":"speech-asr"},{"id":"video-ltx23-av-mlx"},)"
                             R"({"id":"image-klein-9b"},{"id":" "}]})"),
                      model_list("- other\n")});
  EXPECT_EQ(installed(), (Ids{"image-klein-9b", "speech-asr-parakeet", "video-ltx23-av-mlx"}));
  EXPECT_EQ(capability(), (Ids{"image-klein-9b", "video-ltx23-av-mlx"}));
  EXPECT_EQ(rt.runs(), (std::vector<Ids>{kStatusRun, kStatusRun}));
}

TEST_F(ModelInventoryRun, EmptyStatusEndsInstalledModelsButNotCapabilityModels) {
  // A readable status with no models is a final answer for the installed list, but the capability
  // list still tries the table. The log keeps growing across both calls, so the last check
  // includes the run made by installed().
  auto& rt = runtime({status(R"({"installedModels":[]})"), model_list(kTable)});
  EXPECT_EQ(installed(), Ids{});
  EXPECT_EQ(rt.runs(), (std::vector<Ids>{kStatusRun}));
  EXPECT_EQ(capability(), (Ids{"image-klein-9b"}));
  EXPECT_EQ(rt.runs(), (std::vector<Ids>{kStatusRun, kStatusRun, kListRun}));
}

TEST_F(ModelInventoryRun, FallsBackToTheModelTable) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    Ids installed;
    Ids capability;
  };
  // The protocol given as text spoils the whole document, so image-x must not appear and the table
  // has to answer instead.
  const std::string unreadable =
      R"({"installedModels":[{"id":"image-x"}],"capabilities":{"asrStreamingProtocols":["1"]}})";
  // Each case makes the status unusable: it fails, is missing, has a wrong type, or exits with 0
  // but prints a table, which is not parsed as one there. A table that fails, or that has neither
  // header nor rows, leads to an empty list and not to an error. With exit status 3 even a
  // well-formed table is ignored.
  const std::vector<Case> cases = {
      {"status fails", {status(R"({"installedModels":[{"id":"image-x"}]})", 1), model_list(kTable)},
       {"image-klein-9b", "speech-asr-c"}, {"image-klein-9b"}},
      {"status missing", {model_list(kTable)}, {"image-klein-9b", "speech-asr-c"}, {"image-klein-9b"}},
      {"wrong types in capabilities", {status(unreadable), model_list(kTable)},
       {"image-klein-9b", "speech-asr-c"}, {"image-klein-9b"}},
      {"status prints a table", {status(kTable), model_list("- video-a\n- speech-asr-b\n")},
       {"video-a", "speech-asr-b"}, {"video-a"}},
      {"bullets", {model_list("Installed:\n- image-a (1 GB)\n-- music-b\n- image-a\n")},
       {"image-a", "music-b"}, {"image-a", "music-b"}},
      {"header and no rows", {model_list("ID  Category  Status\n")}, {}, {}},
      {"neither header nor rows", {model_list("nothing installed\n")}, {}, {}},
      {"table fails", {model_list(kTable, 3)}, {}, {}},
      {"nothing answers", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto& rt = runtime(c.rules);
    EXPECT_EQ(installed(), c.installed) << c.name;
    EXPECT_EQ(capability(), c.capability) << c.name;
    // Each of the two calls goes through status and then the table by itself; the first call's
    // failure is not remembered for the second.
    EXPECT_EQ(rt.runs(), (std::vector<Ids>{kStatusRun, kListRun, kStatusRun, kListRun})) << c.name;
  }
}

TEST_F(ModelInventoryRun, HelpProbesAddCapabilityWordsInOrder) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    Ids ids;
    Ids result;
    std::vector<Ids> runs;
  };
  // These six run whatever the ids are. In the cases below, speech synthesis is probed only when a
  // speech-tts model is among the ids, and text recognition only when a vision-ocr model is; each
  // takes its place just before the embedding probe.
  const std::vector<Ids> unconditional_probes = {
      help_run("image", "generate"), help_run("text", "chat"),        help_run("music", "generate"),
      help_run("video", "generate"), help_run("speech", "transcribe"), help_run("text", "embed")};
  // The given ids come first, without repeats or empty ones, followed by the words of the probes
  // that succeeded. A successful embedding probe adds two entries, "embed" and a model id; in the
  // third case "embed" is already there, so only the id is new. In the fourth, the synthesis help
  // would succeed but is never asked for, since no speech-tts id is given.
  const std::vector<Case> cases = {
      {"speech synthesis installed, no text recognition",
       every_help(),
       {"speech-tts-qwen3-nano", "image-klein-9b"},
       {"speech-tts-qwen3-nano", "image-klein-9b", "image", "text", "music", "video", "asr", "talk-nano", "embed",
        "text-embed-qwen3-0.6b"},
       {help_run("image", "generate"), help_run("text", "chat"), help_run("music", "generate"),
        help_run("video", "generate"), help_run("speech", "transcribe"), help_run("speech", "synthesize"),
        help_run("text", "embed")}},
      {"text recognition installed",
       every_help(),
       {"vision-ocr-infinity-flash"},
       {"vision-ocr-infinity-flash", "image", "text", "music", "video", "asr", "ocr", "embed",
        "text-embed-qwen3-0.6b"},
       {help_run("image", "generate"), help_run("text", "chat"), help_run("music", "generate"),
        help_run("video", "generate"), help_run("speech", "transcribe"), help_run("vision", "ocr"),
        help_run("text", "embed")}},
      {"words already there are not repeated",
       every_help(),
       {"image", "embed", "image", ""},
       {"image", "embed", "text", "music", "video", "asr", "text-embed-qwen3-0.6b"},
       unconditional_probes},
      {"failing probes add nothing",
       {help("image", "generate", 1), help("text", "chat"), help("video", "generate", 2), help("text", "embed"),
        help("speech", "synthesize")},
       {"image-klein-9b"},
       {"image-klein-9b", "text", "embed", "text-embed-qwen3-0.6b"},
       unconditional_probes},
      {"nothing answers", {}, {}, {}, unconditional_probes},
  };
  for (const auto& c : cases) {
    auto& rt = runtime(c.rules);
    EXPECT_EQ(extended(c.ids), c.result) << c.name;
    // The log is compared in order, so the probes have to run one after another in a fixed
    // sequence; starting them side by side could break this check.
    EXPECT_EQ(rt.runs(), c.runs) << c.name;
  }
}

TEST_F(ModelInventoryRun, MissingRuntimeGivesEmptyLists) {
  const auto missing = runtime::Runtime::pinned(dir_ / "no-such-ostrel");
  EXPECT_EQ(node_test::run_async(installed_models(missing)), Ids{});
  EXPECT_EQ(node_test::run_async(installed_capability_models(missing)), Ids{});
  // Every probe fails here, yet the ids handed in come back unchanged: a failed probe adds nothing
  // and takes nothing away.
  const Ids ids{"image-a"};
  EXPECT_EQ(node_test::run_async(capability_models_from(missing, ids)), ids);
  auto discovery = node_test::run_async(lib::discover_models(missing));
  ASSERT_TRUE(discovery);
  EXPECT_EQ(lib::to_json(*discovery), R"({"installedModels":[],"capabilityModels":[]})");
}

TEST_F(ModelInventoryRun, DiscoverModelsRunsEveryStepInOrder) {
  // The list rule is left out on purpose: status answers both questions, so the table is not
  // needed.
  auto& rt = runtime(plus({status(R"({"installedModels":[{"id":"speech-tts-qwen3-nano","category":"speech-tts"},)"
                                  R"({"id":"image-klein-9b","category":"image"},{"id":"speech-asr-parakeet"}]})")},
                          every_help()));
  auto discovery = node_test::run_async(lib::discover_models(pinned()));
  ASSERT_TRUE(discovery);
  EXPECT_EQ(lib::to_json(*discovery),
            R"({"installedModels":["speech-tts-qwen3-nano","image-klein-9b","speech-asr-parakeet"],)"
            R"("capabilityModels":["speech-tts-qwen3-nano","image-klein-9b","image","text","music","video",)"
            R"("asr","talk-nano","embed","text-embed-qwen3-0.6b"]})");
  // Nine runs: status once for the installed list and once for the capability list, then seven
  // probes. Synthesis is among them because a speech-tts model is installed; text recognition is
  // not, as no vision-ocr model is.
  EXPECT_EQ(rt.runs(), (std::vector<Ids>{kStatusRun, kStatusRun, help_run("image", "generate"),
                                         help_run("text", "chat"), help_run("music", "generate"),
                                         help_run("video", "generate"), help_run("speech", "transcribe"),
                                         help_run("speech", "synthesize"), help_run("text", "embed")}));
}

TEST_F(ModelInventoryRun, DiscoverModelsFromAnOlderRuntime) {
  // Here status exits with 2, so both lists come from the table. Of the probes only image
  // generation succeeds, which adds "image"; the embedding help exits with 1, and the others have
  // no rule and get the default failure.
  auto& rt = runtime({status("", 2), model_list(kTable), help("image", "generate"), help("text", "embed", 1)});
  auto discovery = node_test::run_async(lib::discover_models(pinned()));
  ASSERT_TRUE(discovery);
  EXPECT_EQ(lib::to_json(*discovery),
            R"({"installedModels":["image-klein-9b","speech-asr-c"],"capabilityModels":["image-klein-9b","image"]})");
  EXPECT_EQ(rt.runs().size(), 4u + 6u);  // status and table twice, then the unconditional probes
}

}  // namespace
}  // namespace node_lib::ostrel
