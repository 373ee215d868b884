// Relay texts that hold a NUL character never reach a runtime command line cut short: each request
// fails in its own form with an error that names the field, and no runtime child starts for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback_http_server.hpp"
#include "testing/agent_session.hpp"
#include "testing/async_test.hpp"

namespace node_lib::agent {
namespace {

using namespace std::chrono_literals;
using node_test::run_async;
using json = nlohmann::json;

// The length is given because a view made from the bare literal would end at the first NUL, after
// "fLaC". The 20 bytes are 4 letters, 3 NULs, 1 escaped byte and 12 characters of text.
constexpr std::string_view kFlac{"fLaC\0\0\0\x22 audio bytes", 20};
// Three characters with the NUL in the middle. Without the length the string would be just "a",
// and that is also what a command line would keep of it.
const std::string kNul("a\0b", 3);

// One request and what must come of it. `error` is looked for inside the reply's text, and
// `command` is compared with the beginning of each run's arguments.
struct Case {
  std::string family;
  json frame;
  std::string reply_type;  // the request's failure reply
  // The key that holds the request's id, both in the frame and in its reply, so that the two can
  // be matched.
  std::string id_key;
  std::string error;       // the failure's text
  std::vector<std::string> command;  // the runtime command that must not have run
};

class NulText : public node_test::AgentSessionTest {
 protected:
  NulText() {
    // The transcription request points here. Its audio can be fetched, so a failed download cannot
    // be the cause of the error.
    files_.on("/a.flac", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kFlac), "audio/flac");
    });
    // The fake can answer each command that the cases look for. A request that slipped through
    // would run and be counted, instead of failing for want of a rule.
    json rules = json::array();
    rules.push_back({{"args", {"image", "generate", "--help"}}, {"exact", true}, {"stdout", "Usage: [--progress-json]\n"}});
    rules.push_back({{"args", {"video", "session", "--help"}}, {"stdout", "--model M\n"}});
    rules.push_back({{"args", {"--version"}}, {"stdout", "ostrel 9.9.9\n"}});
    rules.push_back({{"args", {"status", "--json"}}, {"stdout", R"({"installedModels":[]})"}});
    rules.push_back({{"args", {"model", "pull"}}, {"stdout", R"({"result":{"models":[]}})"}});
    rules.push_back({{"args", {"text", "chat"}}, {"text_echo", true}});
    rules.push_back({{"args", {"text", "embed"}}, {"text_echo", true}});
    rules.push_back({{"args", {"speech", "synthesize"}}, {"media", {{"sample_rate", 24000}, {"duration_ms", 500}}}});
    rules.push_back({{"args", {"speech", "transcribe"}}, {"media", json::object()}});
    // Has no arguments to match on, so it stands last, after the rules for particular commands.
    rules.push_back({{"generate_echo", json::object()}});
    fake_ = &runtime_.pin(dir_ / "runtime", json{{"rules", rules}}.dump());
  }

  std::vector<Case> cases() const {
    const json job_request{{"kind", "image"}, {"prompt", kNul}, {"width", 64}, {"height", 64}};
    const json music_request{{"kind", "music"}, {"prompt", kNul}, {"lyrics", "la la"}, {"width", 64}, {"height", 64}};
    // Each frame has one text with a NUL and is otherwise filled in. The embedding puts it second,
    // after "fine", so checking the first text alone is not enough. The image command includes
    // --prompt so that the "image generate --help" probe is not counted as a run. A model plan has
    // no error frame, so its failure is a result with one failed model.
    return {
        {"image", {{"type", "job"}, {"job_id", "j-1"}, {"lease_id", "l"}, {"owner_user_id", "u"}, {"direct_image", false},
                   {"upload_url", files_.url("/up")},
                   {"request", job_request}},
         "result", "job_id", "prompt holds a NUL character", {"image", "generate", "--prompt"}},
        {"music", {{"type", "job"}, {"job_id", "m-1"}, {"lease_id", "l"}, {"owner_user_id", "u"}, {"direct_image", false},
                   {"upload_url", files_.url("/up")},
                   {"request", music_request}},
         "result", "job_id", "prompt holds a NUL character", {"music", "generate"}},
        {"chat", {{"type", "chat_request"}, {"chat_id", "c-1"}, {"messages", {{{"role", "user"}, {"content", kNul}}}}},
         "chat_error", "chat_id", "prompt holds a NUL character", {"text", "chat"}},
        {"chat model",
         {{"type", "chat_request"}, {"chat_id", "c-2"}, {"model", kNul},
          {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
         "chat_error", "chat_id", "model holds a NUL character", {"text", "chat"}},
        {"embedding",
         {{"type", "embed_request"}, {"embed_id", "e-1"}, {"owner_user_id", "u"},
          {"request", {{"texts", {"fine", kNul}}, {"model", "m"}}}},
         "embed_error", "embed_id", "text holds a NUL character", {"text", "embed"}},
        {"speech synthesis",
         {{"type", "talk_request"}, {"talk_id", "t-1"}, {"owner_user_id", "u"}, {"upload_url", files_.url("/up")},
          {"direct_audio", true}, {"request", {{"text", kNul}}}},
         "talk_error", "talk_id", "text holds a NUL character", {"speech", "synthesize"}},
        {"transcription",
         {{"type", "asr_request"}, {"asr_id", "a-1"}, {"owner_user_id", "u"},
          {"request", {{"audio_url", files_.url("/a.flac")}, {"language", kNul}}}},
         "asr_error", "asr_id", "language holds a NUL character", {"speech", "transcribe"}},
        {"model plan",
         {{"type", "model_plan_request"}, {"plan_id", "p-1"}, {"attempt", 1}, {"model_ids", {kNul}},
          {"accept_model_licenses", false}},
         "model_plan_result", "plan_id", "Invalid model id", {"model", "pull"}},
    };
  }

  // Runs of the fake whose arguments begin with `command`.
  std::size_t runs_of(const std::vector<std::string>& command) const {
    std::size_t n = 0;
    for (const auto& run : fake_->runs()) {
      // The size is checked first because std::equal reads as many elements from the run as the
      // command has, and a shorter run would be read past its end.
      if (run.size() >= command.size() && std::equal(command.begin(), command.end(), run.begin())) ++n;
    }
    return n;
  }

  node_test::LoopbackHttpServer files_;
  node_test::FakeOstrel* fake_;
};

TEST_F(NulText, EachFamilyRefusesATextHoldingANulInItsOwnFailureForm) {
  AgentOptions o = options();
  o.runtime = runtime_.runtime();
  // Working files go into the test's own directory.
  o.runtime.work_root = dir_ / "work";
  o.collect_inventory = fallback_collector();
  const std::vector<Case> table = cases();
  std::vector<json> replies;
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start(o, config());
    Running running = co_await std::move(starting);
    co_await next("auth");
    // One at a time: each reply is the one its request sent.
    for (const Case& c : table) {
      EXPECT_TRUE(relay_->send_text(c.frame.dump())) << c.family;
      // The answer is stored even when none came in time, so replies[i] stays the answer to
      // table[i].
      replies.push_back(co_await next(c.reply_type, 10s));
    }
    const bool finished = co_await finish(std::move(running));
    EXPECT_TRUE(finished);
  };
  ASSERT_TRUE(run_async(body(), 60s));

  ASSERT_EQ(replies.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const json& reply = replies[i];
    EXPECT_EQ(reply.value(c.id_key, ""), c.frame.value(c.id_key, "")) << c.family;
    std::string error;
    // A plan's error belongs to its model and not to the frame. The ASSERT on the size comes first
    // because the lines after it read entry 0.
    if (c.reply_type == "model_plan_result") {
      ASSERT_EQ(reply["results"].size(), 1u) << c.family;
      EXPECT_EQ(reply["results"][0].value("state", ""), "failed") << c.family;
      error = reply["results"][0].value("error", "");
    } else {
      // The default is true, so a result without a "success" key fails the check instead of
      // passing for a refusal.
      if (c.reply_type == "result") EXPECT_EQ(reply.value("success", true), false) << c.family;
      error = reply.value("error", "");
    }
    // Looks for the text as a part of the error, so the node may put more words around it.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.family << ": " << error;
    EXPECT_EQ(runs_of(c.command), 0u) << c.family << ": the runtime ran with the text cut short";
  }
}

}  // namespace
}  // namespace node_lib::agent
