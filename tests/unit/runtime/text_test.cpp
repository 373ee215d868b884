/*
 * Checks how chat and embedding requests turn into argument lists for the ostrel command line, and
 * how a finished run turns into an answer, vectors or an error. The first tests call the argument
 * builders, the float formatter and the output parser directly and compare complete lists and
 * exact error texts. The TextRuns tests then drive chat_text and embed_texts against a fake
 * runtime: a JSON scenario decides what it prints, how it exits and whether it hangs, and its
 * recorded runs show what it was given. Small helpers build the requests and the shared head of
 * the command, so a table row shows just what differs. Adapter tests first install an adapter
 * under a temporary root, because a request names it by the digest that the install returns.
 */
#include "runtime/text.hpp"

#include "fakes/fake_ostrel.hpp"
#include "runtime/invoke.hpp"
#include "runtime/text_adapters.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"
#include "testing/text_adapter_fixture.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace node_lib::ostrel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using protocol::ChatMessage;
using protocol::ChatRequest;

ChatMessage msg(std::string role, std::string content, std::optional<std::string> image = std::nullopt) {
  return ChatMessage{std::move(role), std::move(content), std::move(image)};
}

ChatRequest chat(std::vector<ChatMessage> messages) {
  ChatRequest r;
  r.messages = std::move(messages);
  return r;
}

// The fixed head of a chat command. Optional parts follow --quiet in a set order: system, model,
// lora with its scale, max tokens, temperature.
Args prompt_args(std::string prompt) { return {"text", "chat", "--prompt", std::move(prompt), "--quiet"}; }

// Takes base by value, so appending leaves the caller's list alone. The lists are compared element
// by element, so the order in `more` is part of the expectation.
Args with(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Keeps variables of the process that runs the tests out of the results. A request that carries an
// adapter is refused with it, because it names no adapter root.
const env::Env kNoEnv = env::Env::from({});

// System text leaves the transcript and goes to --system. The other turns are trimmed, labelled by
// role and joined by a blank line, and an image gets a line of its own under its turn's text.
TEST(ChatArgs, TranscriptOfTurnsSystemPartsAndTheJsonInstruction) {
  ChatRequest r = chat({msg("system", "S"), msg("user", "  U1  "), msg("assistant", "A"),
                        msg("user", "U2", "  https://example.test/cat.png  ")});
  // The JSON instruction is added after the system text with a blank line between them, so "S"
  // stays at the front of the --system value.
  r.requires_json = true;
  auto args = build_chat_args(r, kNoEnv);
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_EQ(*args, with(prompt_args("User: U1\n\nAssistant: A\n\nUser: U2\nImage: https://example.test/cat.png"),
                        {"--system", "S\n\nRespond with valid JSON only."}));
}

// Content decides whether a turn exists: blank content removes the turn together with its image,
// while a blank image removes just the image line. System parts are trimmed and joined in order
// even when a user turn stands between them.
TEST(ChatArgs, MessageRules) {
  struct Case {
    std::string name;
    ChatRequest request;
    Args args;
  };
  // In the last row the prompt begins with dashes ("--help: -v"). It is passed unescaped as the
  // list element right after --prompt, so its position is what marks it as a value.
  const std::vector<Case> cases = {
      {"capital U is another role", chat({msg("User", "hi")}), prompt_args("User: hi")},
      {"any other role keeps its name", chat({msg("tool", " out "), msg("user", "next")}),
       prompt_args("tool: out\n\nUser: next")},
      {"blank content drops the image too", chat({msg("user", " \n\t", "https://x/i.png"), msg("user", "q")}),
       prompt_args("User: q")},
      {"blank image is left out", chat({msg("user", "q", "   ")}), prompt_args("User: q")},
      {"system parts in order", chat({msg("system", "a"), msg("user", "q"), msg("system", " b ")}),
       with(prompt_args("User: q"), {"--system", "a\n\nb"})},
      {"only the instruction as system prompt",
       [] {
         // Without a system message the instruction becomes the whole --system value, with no
         // leading blank line.
         auto r = chat({msg("assistant", "x")});
         r.requires_json = true;
         return r;
       }(),
       with(prompt_args("Assistant: x"), {"--system", "Respond with valid JSON only."})},
      {"a prompt that looks like an option stays the prompt's value", chat({msg("--help", "-v")}),
       prompt_args("--help: -v")},
  };
  for (const Case& c : cases) {
    auto args = build_chat_args(c.request, kNoEnv);
    // ASSERT leaves the test function at the first bad row, since *args must not be read when
    // there is no value. The EXPECT below lets the remaining rows run.
    ASSERT_TRUE(args.ok()) << c.name << ": " << args.error().message();
    EXPECT_EQ(*args, c.args) << c.name;
  }
}

// A blank model and zero tokens count as not set and add no option. A temperature of zero is a
// real setting and is passed on, so presence has to be tested on the optional and not on its
// value.
TEST(ChatArgs, ModelTokensAndTemperature) {
  struct Case {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    // What follows the common head of the command; empty when the settings add nothing.
    Args tail;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, {}},
      {"model trimmed", " m1 ", std::nullopt, std::nullopt, {"--model", "m1"}},
      {"blank model", "  ", std::nullopt, std::nullopt, {}},
      {"zero tokens", std::nullopt, 0U, std::nullopt, {}},
      {"tokens", std::nullopt, 256U, std::nullopt, {"--max-tokens", "256"}},
      {"zero temperature", std::nullopt, std::nullopt, 0.0F, {"--temperature", "0"}},
      {"temperature", "m", 64U, 0.7F, {"--model", "m", "--max-tokens", "64", "--temperature", "0.7"}},
      {"no range on temperature", std::nullopt, std::nullopt, -2.5F, {"--temperature", "-2.5"}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no setting carries over from the row before.
    ChatRequest r = chat({msg("user", "q")});
    r.model = c.model;
    r.max_tokens = c.max_tokens;
    r.temperature = c.temperature;
    auto args = build_chat_args(r, kNoEnv);
    ASSERT_TRUE(args.ok()) << c.name;
    EXPECT_EQ(*args, with(prompt_args("User: q"), c.tail)) << c.name;
  }
}

// Having no messages and having none that can be used are separate errors. System messages do not
// count as usable, however many there are, and neither do blank turns.
TEST(ChatArgs, RefusedRequests) {
  struct Case {
    std::string name;
    ChatRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"use_lora without adapter",
       [] {
         // The message list is left empty too, and the adapter error still comes out: the use_lora
         // check runs before the messages are looked at.
         auto r = chat({});
         r.use_lora = true;
         return r;
       }(),
       "ADAPTER_REFERENCE_REQUIRED: use_lora requires an exact adapter reference"},
      {"no messages", chat({}), "chat request must include at least one message"},
      {"only system messages", chat({msg("system", "s"), msg("system", "t")}),
       "chat request must include a non-empty user or assistant message"},
      {"only blank messages", chat({msg("user", "  "), msg("assistant", "")}),
       "chat request must include a non-empty user or assistant message"},
  };
  for (const Case& c : cases) {
    auto args = build_chat_args(c.request, kNoEnv);
    ASSERT_FALSE(args.ok()) << c.name;
    EXPECT_EQ(args.error().message(), c.error) << c.name;
  }
}

// Installs one weights adapter for base model "m1" under a temporary root. SetUp has to run first,
// because weights() and request() both build on the digest it stores.
class ChatAdapter : public node_test::TempDirTest {
 protected:
  // The digest returned by the install serves twice: as the name of the adapter's directory under
  // the root and as the reference that a request carries.
  void SetUp() override {
    fs::create_directories(root());
    digest_ = node_test::install_weights_adapter(root(), "m1");
  }
  fs::path root() const { return dir_ / "adapters"; }
  // Holds the adapter root and nothing else, so a test that passes this environment finds the
  // adapter without touching the variables of the process.
  env::Env env() const { return env::Env::from({{std::string(kAdapterRootVariable), root().string()}}); }
  // The path expected after --lora, made of the root, the digest and the file name.
  fs::path weights() const { return root() / digest_ / "adapter.safetensors"; }
  // `model` is what the caller asks for and `base` is what the adapter reference claims. They are
  // separate parameters so that a test can make them disagree. No scale stands for the default of
  // 1.
  ChatRequest request(std::optional<std::string> model, std::string base, std::optional<float> scale) const {
    ChatRequest r = chat({msg("user", "q")});
    r.model = std::move(model);
    r.use_lora = true;
    r.adapter = protocol::TextAdapterReference{digest_, std::move(base), scale};
    return r;
  }
  std::string digest_;
};

// Three things must agree or hold: the requested model with the reference's base model, the scale
// with its range, and the reference's base model with the installed manifest. The requested model
// is trimmed and counts as absent when blank; the base model is compared as it stands, so "m1"
// against " m1" is a mismatch.
TEST_F(ChatAdapter, ModelAndScaleRules) {
  struct Case {
    std::string name;
    std::optional<std::string> model;
    std::string base;
    std::optional<float> scale;
    std::string scale_text;  // empty: fails with `error`
    std::string error;
  };
  // Requested model against adapter reference. The last row of the table has the same error code
  // with another text, because there the reference disagrees with the manifest.
  const std::string kMismatch = "ADAPTER_BASE_MODEL_MISMATCH: requested model does not match adapter base model";
  const std::string kScale = "ADAPTER_SCALE_INVALID: adapter scale must be greater than zero and at most four";
  // The range excludes zero and includes four: 0 fails, 4 passes, 4.5 fails. The NaN row matters
  // because every ordered comparison with NaN is false, so a test for "at or below zero, or above
  // four" would let it through. Model "m2" with scale 9 breaks two rules and reports the mismatch,
  // which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"no model, no scale", std::nullopt, "m1", std::nullopt, "1", ""},
      {"blank model", "   ", "m1", 0.75F, "0.75", ""},
      {"model trimmed before comparing", " m1 ", "m1", 4.0F, "4", ""},
      {"base model is not trimmed", "m1", " m1", std::nullopt, "", kMismatch},
      {"other model", "m2", "m1", std::nullopt, "", kMismatch},
      {"mismatch comes before the scale", "m2", "m1", 9.0F, "", kMismatch},
      {"zero scale", std::nullopt, "m1", 0.0F, "", kScale},
      {"negative scale", std::nullopt, "m1", -1.0F, "", kScale},
      {"scale above four", std::nullopt, "m1", 4.5F, "", kScale},
      {"not a number", std::nullopt, "m1", std::numeric_limits<float>::quiet_NaN(), "", kScale},
      {"reference for another base model", std::nullopt, "m2", std::nullopt, "",
       "ADAPTER_BASE_MODEL_MISMATCH: requested base model does not match manifest"},
  };
  for (const Case& c : cases) {
    auto args = build_chat_args(request(c.model, c.base, c.scale), env());
    if (c.scale_text.empty()) {
      ASSERT_FALSE(args.ok()) << c.name;
      EXPECT_EQ(args.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(args.ok()) << c.name << ": " << args.error().message();
    // The model passed on is the adapter's base model, even when the request named none or wrote
    // it with spaces around it.
    EXPECT_EQ(*args, with(prompt_args("User: q"),
                          {"--model", c.base, "--lora", weights().string(), "--lora-scale", c.scale_text}))
        << c.name;
  }
}

// The adapter root comes from the environment handed to build_chat_args. A missing variable has an
// error of its own, while a root that leads to no adapter shows the system's file error.
TEST_F(ChatAdapter, AdapterRootMustBeConfigured) {
  const auto unset = build_chat_args(request(std::nullopt, "m1", std::nullopt), kNoEnv);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "ADAPTER_ROOT_UNAVAILABLE: OSTREL_ADAPTER_ROOT is not configured");
  // Set but empty is configured: the adapter is then looked for relative to the working directory.
  const auto empty = build_chat_args(request(std::nullopt, "m1", std::nullopt),
                                     env::Env::from({{std::string(kAdapterRootVariable), ""}}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "No such file or directory (os error 2)");
  // An adapter without use_lora is still applied; tokens and temperature follow it.
  auto r = request(std::nullopt, "m1", std::nullopt);
  r.use_lora = false;
  r.max_tokens = 8;
  r.temperature = 0.25F;
  auto args = build_chat_args(r, env());
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, with(prompt_args("User: q"), {"--model", "m1", "--lora", weights().string(), "--lora-scale", "1",
                                                 "--max-tokens", "8", "--temperature", "0.25"}));
}

// The reference, the directory name and the manifest stay as installed, so the lookup succeeds and
// just the check of the file's content can fail. Its error reaches the caller without a prefix.
TEST_F(ChatAdapter, VerificationErrorsPassThrough) {
  // Must come after SetUp has installed the adapter: the declared digest belongs to the old
  // content, which this overwrites.
  node_test::write_text(weights(), "changed");
  auto args = build_chat_args(request(std::nullopt, "m1", std::nullopt), env());
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message(), "ADAPTER_FILE_MISMATCH: declared file digest verification failed");
}

// Prints the fewest digits that read back as the same float, and no exponent. 0.1F is stored as
// roughly 0.10000000149 yet gives "0.1", and the largest float gives its eight significant digits
// followed by zeros. Negative zero keeps its sign.
TEST(FloatText, ShortestWithoutExponent) {
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0F, "1"},         {0.75F, "0.75"},      {0.7F, "0.7"},           {4.0F, "4"},
      {0.0F, "0"},         {-0.0F, "-0"},        {-1.5F, "-1.5"},         {1e-7F, "0.0000001"},
      {0.1F, "0.1"},       {123.456F, "123.456"}, {1e20F, "100000000000000000000"}, {16777216.0F, "16777216"},
      {3.4028235e38F, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  // Comparing texts lets the NaN row work like the others, although NaN is not equal to itself.
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

// The "--" in front of the texts is what keeps a text such as "-b" from being read as an option.
// Unlike the chat builder, this one passes the model untrimmed, and zero max tokens adds no
// option.
TEST(EmbedArgs, TextsFollowTheEndOfOptions) {
  protocol::EmbedRequest r{{"a", "-b"}, "m", 0};
  EXPECT_EQ(build_embed_args(r), (Args{"text", "embed", "--model", "m", "--", "a", "-b"}));
  // "--max-tokens" appears twice in the result: before "--" it is the option with value 128, after
  // it it is a text to embed. The empty text keeps its place, so positions still match the input.
  r = protocol::EmbedRequest{{"--max-tokens", ""}, " m ", 128};
  EXPECT_EQ(build_embed_args(r), (Args{"text", "embed", "--model", " m ", "--max-tokens", "128", "--", "--max-tokens", ""}));
  // With no texts the separator is still written and ends the list.
  r = protocol::EmbedRequest{{}, "", 0};
  EXPECT_EQ(build_embed_args(r), (Args{"text", "embed", "--model", "", "--"}));
}

// An empty `error` marks a row that must parse; model, dimensions and rows are compared just for
// those.
struct EmbedCase {
  std::string output;
  // Expected: model, dimensions and rows as (index, vector), or the error.
  std::string model;
  std::uint64_t dimensions = 0;
  std::vector<protocol::EmbedDataRow> rows;
  std::string error;
};

// The output may be a bare array of rows or an object with data[], and a row may be a bare vector
// or an object with an embedding. The model falls back to the requested one when the output names
// none. Dimensions come from the declared member or else from the first row, and the rows are held
// to that: [[1,2],[3]] expects 2 and fails at row 1, which has 1.
TEST(ParseEmbedOutput, Table) {
  // Error texts name a row by its own index if it has a usable one, else by its position: index 7
  // in the first row gives "embed row 7". Repeated indexes are kept in input order and not merged.
  // An empty data[] is reported before its declared dimensions are considered.
  const std::vector<EmbedCase> cases = {
      {"[[1,2],[3,4]]", "req", 2, {{0, {1, 2}}, {1, {3, 4}}}, ""},
      {R"({"data":[{"index":5,"embedding":[1,2,3]}],"model":"e1"})", "e1", 3, {{5, {1, 2, 3}}}, ""},
      {R"({"data":[{"index":-1,"embedding":[0.5]}]})", "req", 1, {{0, {0.5}}}, ""},
      {R"({"data":[[1,2],[3]]})", "", 0, {}, "embed row 1 has 1 dimensions, expected 2"},
      {R"({"dimensions":4,"data":[[1,2]]})", "", 0, {}, "embed row 0 has 2 dimensions, expected 4"},
      {R"({"dimensions":4,"data":[{"index":7,"embedding":[1,2]}]})", "", 0, {}, "embed row 7 has 2 dimensions, expected 4"},
      {R"({"dimensions":2,"model":"t","data":[{"index":3,"embedding":[1,2]},{"index":3,"embedding":[5,6]}]})", "t", 2,
       {{3, {1, 2}}, {3, {5, 6}}}, ""},
      {"[]", "", 0, {}, "embed output contained no data rows"},
      {R"({"data":[]})", "", 0, {}, "embed output contained no data rows"},
      {R"({"data":[],"dimensions":3})", "", 0, {}, "embed output contained no data rows"},
      {"[[]]", "", 0, {}, "embed output vectors are empty"},
      {R"({"dimensions":0,"data":[{"index":0,"embedding":[1]}]})", "", 0, {}, "embed output vectors are empty"},
      {R"({"data":[{"index":0}]})", "", 0, {}, "embed row 0 has no embedding[]"},
      {R"([[1],{"embedding":"x"}])", "", 0, {}, "embed row 1 has no embedding[]"},
      {R"([[1],7])", "", 0, {}, "embed row 1 has no embedding[]"},
      {R"([[1,"a"]])", "", 0, {}, "embedding contains a non-number value"},
      {R"([[1],[null]])", "", 0, {}, "embedding contains a non-number value"},
      {R"({"vectors":[[1]]})", "", 0, {}, "embed output must be an array or object with data[]"},
      {R"({"data":{"0":[1]}})", "", 0, {}, "embed output must be an array or object with data[]"},
      {"3", "", 0, {}, "embed output must be an array or object with data[]"},
      {"not json", "", 0, {}, "could not parse embed JSON output: expected ident at line 1 column 2"},
      {"vectors: [1]", "", 0, {}, "could not parse embed JSON output: expected value at line 1 column 1"},
      {"[[1]] [[2]]", "", 0, {}, "could not parse embed JSON output: trailing characters at line 1 column 7"},
      {"", "", 0, {}, "ostrel text embed returned no vectors"},
      // Loose rows: the index only when it is a non-negative integer; duplicate keys, the last wins;
      // a model that is not a text and an unusable dimensions member are ignored.
      {R"({"model":5,"dimensions":-1,"data":[{"index":2.0,"embedding":[1]},{"index":9,"embedding":[2],"index":4}]})",
       "req", 1, {{0, {1}}, {4, {2}}}, ""},
      {R"({"data":[[1]],"data":[[1,2,3]],"model":"a","model":"b"})", "b", 3, {{0, {1, 2, 3}}}, ""},
      {R"([{"index":1,"embedding":[1e3,-2]}])", "req", 2, {{1, {1000, -2}}}, ""},
  };
  for (const EmbedCase& c : cases) {
    // "req" is the requested model, which shows up in the result when the output has no model
    // text.
    auto out = parse_embed_output(c.output, "req");
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok()) << c.output;
      EXPECT_EQ(out.error().message(), c.error) << c.output;
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.output << ": " << out.error().message();
    EXPECT_EQ(out->model, c.model) << c.output;
    EXPECT_EQ(out->dimensions, c.dimensions) << c.output;
    // Compares indexes, values and order, so a parser that sorted or dropped rows would fail here.
    EXPECT_EQ(out->data, c.rows) << c.output;
  }
}

// Runs the real chat and embed calls against a fake ostrel pinned in the test's temporary
// directory.
class TextRuns : public node_test::TempDirTest {
 protected:
  // Call it before runtime(), which hands out the runtime for the pinned fake. The returned
  // reference gives access to the recorded runs and process ids.
  node_test::FakeOstrel& fake(std::string_view scenario) { return pinned_.pin(dir_.path(), scenario); }
  runtime::Runtime runtime() const { return pinned_.runtime(); }
  node_test::PinnedFakeOstrel pinned_;
};

// Runs a chat that nobody cancels. The flag is a local that lives until run_async has returned, so
// the subscription stays valid for the whole run. Callers check the outer optional before the
// Result inside it.
std::optional<Result<std::string>> run_chat(runtime::Runtime rt, ChatRequest request) {
  async::CancelFlag flag;
  return node_test::run_async(chat_text(std::move(rt), std::move(request), flag.subscribe()));
}

// text_echo makes the fake answer with the prompt it was given, so one comparison covers both the
// prompt going out and the answer coming back.
TEST_F(TextRuns, ChatAnswersWithTrimmedOutput) {
  auto& rt = fake(R"({"rules":[{"args":["text","chat"],"text_echo":true}]})");
  ChatRequest r = chat({msg("system", "-s"), msg("user", " -rf  ")});
  r.model = "m";
  auto answer = run_chat(runtime(), r);
  // The message is evaluated just when the assertion fails, so error() is not called on a good
  // answer. The inner test covers an empty optional.
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message() : "");
  EXPECT_EQ(**answer, "User: -rf");
  ASSERT_EQ(rt.runs().size(), 1U);
  EXPECT_EQ(rt.runs()[0], with(prompt_args("User: -rf"), {"--system", "-s", "--model", "m"}));
}

// Output printed before a failure is dropped, and the error carries the trimmed standard error. A
// killed child that wrote none leaves nothing after the colon. A clean exit with a blank answer
// counts as a failure too.
TEST_F(TextRuns, ChatFailures) {
  struct Case {
    std::string name;
    // A JSON object with at least one member; the loop merges it into the scenario's rule.
    std::string rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failed exit", R"({"stdout":"partial","stderr":"  model missing \n","exit":1})",
       "ostrel text chat failed: model missing"},
      {"killed", R"({"stdout":"partial","signal":9})", "ostrel text chat failed: "},
      {"blank answer", R"({"stdout":"  \n\n \t"})", "ostrel text chat returned an empty response"},
      {"invalid UTF-8 is replaced", "{\"stderr\":\"bad \\u00ff\",\"exit\":2}", "ostrel text chat failed: bad \xC3\xBF"},
  };
  for (const Case& c : cases) {
    // substr(1) cuts the opening brace and keeps the closing one: {"exit":1} becomes "exit":1} and
    // continues the object that "args" began. An object without members would leave a stray comma.
    fake(R"({"rules":[{"args":["text","chat"],)" + c.rule.substr(1) + "]}");
    auto answer = run_chat(runtime(), chat({msg("user", "q")}));
    ASSERT_TRUE(answer && !answer->ok()) << c.name;
    EXPECT_EQ(answer->error().message(), c.error) << c.name;
  }
}

// The fake would answer whatever it is asked, so the empty run list shows that arguments are
// built, and refused, before a process starts.
TEST_F(TextRuns, ChatArgumentErrorsStartNoRuntime) {
  auto& rt = fake(R"({"default":{"stdout":"answer"}})");
  auto answer = run_chat(runtime(), chat({}));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().message(), "chat request must include at least one message");
  EXPECT_TRUE(rt.runs().empty());
}

// chat_text takes the adapter root from the environment stored in the runtime it is given.
TEST_F(TextRuns, ChatWithAnAdapterFromTheRuntimeEnvironment) {
  auto& rt = fake(R"({"rules":[{"args":["text","chat"],"text_echo":true}]})");
  const fs::path root = dir_ / "adapters";
  fs::create_directories(root);
  const std::string digest = node_test::install_weights_adapter(root, "m1");
  runtime::Runtime with_root = runtime();
  // The assignment replaces the whole environment of this copy, so the launcher is named again
  // next to the adapter root. Later calls to runtime() are not affected.
  with_root.discovery.env = env::Env::from(
      {{"OSTREL_BIN", rt.launcher().string()}, {std::string(kAdapterRootVariable), root.string()}});
  ChatRequest r = chat({msg("user", "q")});
  r.adapter = protocol::TextAdapterReference{digest, "m1", 0.5F};
  auto answer = run_chat(with_root, r);
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().message() : "");
  EXPECT_EQ(**answer, "User: q");
  ASSERT_EQ(rt.runs().size(), 1U);
  EXPECT_EQ(rt.runs()[0], with(prompt_args("User: q"), {"--model", "m1", "--lora",
                                                        (root / digest / "adapter.safetensors").string(),
                                                        "--lora-scale", "0.5"}));
  // The same request against the plain runtime, whose environment has no adapter root.
  auto refused = run_chat(runtime(), r);
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().message(), "ADAPTER_ROOT_UNAVAILABLE: OSTREL_ADAPTER_ROOT is not configured");
  // Still the one run from before: the refused request started nothing.
  EXPECT_EQ(rt.runs().size(), 1U);
}

// Starts a chat that hangs, cancels it once its process is known to run, and then checks both the
// error and the end of the process.
TEST_F(TextRuns, CancelledChatKillsItsRuntime) {
  const fs::path pid_file = dir_ / "chat.pid";
  auto& rt = fake(R"({"rules":[{"args":["text","chat"],"pid_file":")" + pid_file.string() + R"(","hang":true}]})");
  // The runtime and the path are parameters because a coroutine copies its parameters into its own
  // frame, whereas captures would stay in the lambda object.
  auto task = [](runtime::Runtime runtime, fs::path pids) -> Awaitable<Result<std::string>> {
    async::CancelFlag flag;
    auto request = chat({msg("user", "q")});
    auto run = chat_text(std::move(runtime), std::move(request), flag.subscribe());
    // Spawned as a task of its own, so this coroutine can go on to wait for the pid file and
    // cancel while the chat is running.
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    // Cancelling earlier could hit the chat before it has a process, which is the case of the next
    // test and would leave nothing to kill.
    const bool started = co_await node_test::file_appears(pids, 10s);
    // EXPECT and not ASSERT: ASSERT contains a plain return, which a coroutine may not have.
    EXPECT_TRUE(started);
    flag.cancel();
    auto joined = co_await handle.join();
    // Joining has a result of its own around the chat's result, so a failed join is passed on as
    // an error in place of an answer.
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  };
  auto answer = node_test::run_async(task(runtime(), pid_file));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().message(), "text chat cancelled");
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  // Covers the processes the fake recorded itself, besides the one named in the pid file.
  for (int p : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(p, 5s));
}

// The subscription is made before the cancel and used after it, so chat_text receives a receiver
// that is already cancelled. The fake would answer, so an empty run list means that no process was
// started.
TEST_F(TextRuns, ChatCancelledBeforeItsRuntimeStartsRunsNothing) {
  auto& rt = fake(R"({"default":{"stdout":"answer"}})");
  async::CancelFlag flag;
  auto rx = flag.subscribe();
  flag.cancel();
  auto answer = node_test::run_async(chat_text(runtime(), chat({msg("user", "q")}), rx));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().message(), "text chat cancelled");
  EXPECT_TRUE(rt.runs().empty());
}

// The fake answers with a vector per text, and here its numbers match the text's length and its
// leading dashes: "a" gives {1,0}, "-b" gives {2,1}, "--model" gives {7,2}. A text that was lost,
// altered or taken for an option would change them.
TEST_F(TextRuns, EmbeddingTextsReachTheRuntimeAsTexts) {
  auto& rt = fake(R"({"rules":[{"args":["text","embed"],"text_echo":true}]})");
  protocol::EmbedRequest r{{"a", "-b", "--model"}, "e5", 32};
  auto out = node_test::run_async(embed_texts(runtime(), r));
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().message() : "");
  EXPECT_EQ((*out)->model, "e5");
  EXPECT_EQ((*out)->dimensions, 2U);
  EXPECT_EQ((*out)->data, (std::vector<protocol::EmbedDataRow>{{0, {1, 0}}, {1, {2, 1}}, {2, {7, 2}}}));
  ASSERT_EQ(rt.runs().size(), 1U);
  EXPECT_EQ(rt.runs()[0], (Args{"text", "embed", "--model", "e5", "--max-tokens", "32", "--", "a", "-b", "--model"}));

  // Without the end of options the runtime would take "-b" for an option and refuse it.
  Args unguarded{"text", "embed", "--model", "e5", "a", "-b"};
  // ostrel_output reports a finished process as a success whatever its exit code, so the refusal
  // is read from the status and standard error. Turning a failing exit into an error is left to
  // embed_texts.
  auto refused = node_test::run_async(ostrel_output(runtime(), unguarded));
  ASSERT_TRUE(refused && refused->ok());
  EXPECT_EQ((*refused)->status.exit_code(), 2);
  EXPECT_EQ((*refused)->stderr_data, "fake ostrel: unknown option: -b\n");
}

// The exit status is judged before the output: the first row prints valid vectors and still fails.
// Output is trimmed before parsing, which is why " vectors" is reported at column 1 and not at
// column 2.
TEST_F(TextRuns, EmbeddingFailures) {
  struct Case {
    std::string name;
    std::string rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failed exit", R"({"stdout":"[[1]]","stderr":"\n no model \n","exit":1})", "ostrel text embed failed: no model"},
      {"blank output", R"({"stdout":" \n"})", "ostrel text embed returned no vectors"},
      {"not JSON", R"({"stdout":" vectors \n"})",
       "could not parse embed JSON output: expected value at line 1 column 1"},
      {"trimmed before reading", R"({"stdout":"\n[[1,2],[3]]\n"})", "embed row 1 has 1 dimensions, expected 2"},
  };
  for (const Case& c : cases) {
    fake(R"({"rules":[{"args":["text","embed"],)" + c.rule.substr(1) + "]}");
    protocol::EmbedRequest r{{"a"}, "m", 0};
    auto out = node_test::run_async(embed_texts(runtime(), r));
    ASSERT_TRUE(out && !out->ok()) << c.name;
    EXPECT_EQ(out->error().message(), c.error) << c.name;
  }
  // A runtime that cannot be started gives the system's error as it is, without the "ostrel text
  // embed failed" prefix that a failing run gets.
  const auto missing = runtime::Runtime::pinned(dir_ / "missing");
  protocol::EmbedRequest r{{"a"}, "m", 0};
  auto out = node_test::run_async(embed_texts(missing, r));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace node_lib::ostrel
