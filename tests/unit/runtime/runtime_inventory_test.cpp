// The inventory's questions to the runtime, against real children of the fake runtime.
#include "runtime/runtime_inventory.hpp"

#include "runtime/invoke.hpp"
#include "support/race.hpp"
#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace node_lib::ostrel {

// GoogleTest prints both records through this when a comparison fails. Models appear as a count,
// so two records holding different ids in equal number print alike. An absent version prints as
// "-" and an absent diagnostic as -1.
void PrintTo(const RuntimeInventory& r, std::ostream* os) {
  *os << "{version " << r.ostrel_version.value_or("-") << ", " << r.installed_models.size() << " models, status "
      << static_cast<int>(r.inventory_status) << ", diagnostic "
      << (r.diagnostic ? static_cast<int>(*r.diagnostic) : -1) << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ModelInventoryStatus;
using protocol::RuntimeDiagnostic;
using Ids = std::vector<std::string>;

// Remembers the fake installed last, so the checks on which commands ran need no handle of their
// own. A test calls rules() before it asks about runs; until then the log reads as empty.
class RuntimeInventoryProbe : public node_test::FakeRuntimeTest {
 protected:
  // Compares a run's whole argument list, so {"model", "list"} does not match a run with one
  // argument more or fewer.
  bool ran(const Ids& args) const {
    const auto runs = log_runs();
    return std::find(runs.begin(), runs.end(), args) != runs.end();
  }
  std::vector<Ids> log_runs() const { return last_ ? last_->runs() : std::vector<Ids>{}; }
  // The pointer is borrowed from what fake() returns and replaced at each call, so a loop that
  // calls this once per case asks about the current case's runs.
  node_test::FakeOstrel& rules(std::string_view r) {
    last_ = &fake(r);
    return *last_;
  }
  node_test::FakeOstrel* last_ = nullptr;
};

// Each case joins rule objects into one JSON array, the fake's script. Version and models come
// from separate commands, so a failed version still leaves a usable model list, and failed model
// commands still leave the version.
TEST_F(RuntimeInventoryProbe, TheRuntimeRecordForEachWayTheRuntimeAnswers) {
  const std::string version = R"({"args":["--version"],"stdout":"ostrel 2.1.0\n"})";
  // image-a is listed twice but expected once, so repeated ids must be dropped.
  const std::string status_two =
      R"({"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"image-a\"},{\"id\":\"text-chat-b\"},{\"id\":\"image-a\"}]}"})";
  const std::string status_none = R"({"args":["status","--json"],"stdout":"{\"installedModels\":[]}"})";
  const std::string status_fails = R"({"args":["status","--json"],"exit":1})";
  const std::string list_fails = R"({"args":["model","list"],"exit":1})";
  // Only image-c is expected from these two rows: a row counts when its status is installed, and
  // music-d is merely available.
  const std::string table =
      R"({"args":["model","list"],"stdout":"ID  Category  Status\nimage-c  image  installed\nmusic-d  music  available\n"})";
  const std::string header_only = R"({"args":["model","list"],"stdout":"ID  Category  Status\n"})";
  // model_list_runs tells the two sources apart. A readable status ends the search even when it
  // lists nothing; the table is asked for after a status that fails or cannot be read.
  struct Case {
    std::string name;
    std::string rules;
    RuntimeInventory want;
    bool model_list_runs;
  };
  // The version is trimmed, so its trailing newline goes and blank output counts as no version. A
  // status of {} lacks installedModels and is treated like unreadable text. In the table, a header
  // without rows means empty, while text without a header means failed.
  const std::vector<Case> cases = {
      {"status lists models", "[" + version + "," + status_two + "]",
       {{"image-a", "text-chat-b"}, "ostrel 2.1.0", ModelInventoryStatus::reported, std::nullopt}, false},
      {"empty status: no model list call", "[" + version + "," + status_none + "]",
       {{}, "ostrel 2.1.0", ModelInventoryStatus::empty, std::nullopt}, false},
      {"both model commands fail, whatever the version found", "[" + version + "," + status_fails + "," + list_fails + "]",
       {{}, "ostrel 2.1.0", ModelInventoryStatus::failed, RuntimeDiagnostic::inventory_commands_failed}, true},
      {"blank version, listed models",
       R"([{"args":["--version"],"stdout":"  \n\t"},)" + status_two + "]",
       {{"image-a", "text-chat-b"}, std::nullopt, ModelInventoryStatus::reported, RuntimeDiagnostic::version_output_empty},
       false},
      {"failing version, the table answers",
       R"([{"args":["--version"],"exit":3},)" + status_fails + "," + table + "]",
       {{"image-c"}, std::nullopt, ModelInventoryStatus::reported, RuntimeDiagnostic::version_command_failed}, true},
      {"unreadable status, an empty table",
       "[" + version + R"(,{"args":["status","--json"],"stdout":"not json"},)" + header_only + "]",
       {{}, "ostrel 2.1.0", ModelInventoryStatus::empty, std::nullopt}, true},
      {"no table either", "[" + version + R"(,{"args":["status","--json"],"stdout":"{}"},)" +
                              R"({"args":["model","list"],"stdout":"nothing here"}])",
       {{}, "ostrel 2.1.0", ModelInventoryStatus::failed, RuntimeDiagnostic::inventory_commands_failed}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    const auto got = node_test::run_async(runtime_inventory(runtime()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The record alone could hide a needless call, so the log is checked for the cases that must
    // not reach the table as well as for those that must.
    EXPECT_EQ(ran({"model", "list"}), c.model_list_runs);
  }
}

TEST_F(RuntimeInventoryProbe, AMissingRuntimeIsUnavailableAndOneThatCannotStartFailed) {
  // Nothing is written at this path. A missing file has to be told apart from commands that fail:
  // the status is unavailable, not failed.
  const auto missing = node_test::run_async(runtime_inventory(runtime::Runtime::pinned(dir_ / "no-ostrel")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            (RuntimeInventory{{}, std::nullopt, ModelInventoryStatus::unavailable, RuntimeDiagnostic::ostrel_not_found}));

  // Present but not executable: the starts fail, but not for want of the file.
  node_test::write_text(dir_ / "not-executable", "#!/bin/sh\n");
  ::chmod((dir_ / "not-executable").c_str(), 0644);
  // No version was obtained here either, but the record holds a single diagnostic, and the failure
  // of the model commands takes precedence over version_command_failed.
  const auto refused = node_test::run_async(runtime_inventory(runtime::Runtime::pinned(dir_ / "not-executable")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (RuntimeInventory{{}, std::nullopt, ModelInventoryStatus::failed,
                                        RuntimeDiagnostic::inventory_commands_failed}));
}

// The configured list stands in for installed models per capability, not as a whole: image-mine
// displaces image-x, yet the installed speech and OCR models still join because nothing configured
// covers them.
TEST_F(RuntimeInventoryProbe, CapabilityModelsConfiguredReplaceInstalledAndRequiredOnesJoin) {
  const std::string status =
      R"({"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"image-x\"},)"
      R"({\"id\":\"speech-tts-kokoro\"},{\"id\":\"vision-ocr-dots\"},{\"id\":\"llm-other\"}]}"})";
  const std::string help =
      R"({"args":["image","generate","--help"]},{"args":["speech","synthesize","--help"]},)"
      R"({"args":["vision","ocr","--help"]},{"args":["text","embed","--help"]})";
  struct Case {
    std::string name;
    Ids configured;
    Ids want;
  };
  // " image-mine " and "image-mine" trim to the same id and appear once. flux and llm-other are in
  // neither result, so a list holding only flux counts as nothing configured and image-x comes
  // back.
  const std::vector<Case> cases = {
      {"configured replace installed", {" image-mine ", "flux", "image-mine"},
       {"image-mine", "speech-tts-kokoro", "vision-ocr-dots", "image", "talk-nano", "ocr", "embed",
        "text-embed-qwen3-0.6b"}},
      {"none configured: the installed ones", {"flux"},
       {"image-x", "speech-tts-kokoro", "vision-ocr-dots", "image", "talk-nano", "ocr", "embed",
        "text-embed-qwen3-0.6b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules("[" + status + "," + help + "]");
    const auto got = node_test::run_async(capability_models(runtime(), c.configured));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Unlike the inventory, which stops at an empty status, this search goes on to the table. The
// table here is a dashed list without a header, and its line still yields music-ace.
TEST_F(RuntimeInventoryProbe, CapabilityModelsGoOnToTheTableAfterAnEmptyStatusAndSkipSpeechSynthesis) {
  rules(R"([{"args":["status","--json"],"stdout":"{\"installedModels\":[]}"},)"
        R"({"args":["model","list"],"stdout":"- music-ace\n"},{"args":["music","generate","--help"]}])");
  const auto got = node_test::run_async(capability_models(runtime(), {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Ids{"music-ace", "music"}));
  EXPECT_TRUE(ran({"model", "list"}));
  // The help commands for speech and OCR are tied to an installed model of that kind, so without
  // one they must not be started at all.
  EXPECT_FALSE(ran({"speech", "synthesize", "--help"})) << "no speech-tts- model";
  EXPECT_FALSE(ran({"vision", "ocr", "--help"})) << "no vision-ocr- model";
}

TEST_F(RuntimeInventoryProbe, LiveTranscriptionFromTheStatusOrNothing) {
  const std::string declared =
      R"({"args":["status","--json"],"stdout":"{\"installedModels\":[{\"id\":\"speech-asr-parakeet\"}],)"
      R"(\"capabilities\":{\"asrStreamingProtocols\":[1],\"asrStreamingInputFormats\":[\"pcm-s16le/16000/mono\"],)"
      R"(\"asrStreamingBackends\":[\"auto\",\"parakeet\",\"qwen\"]}}"})";
  rules("[" + declared + "]");
  const auto got = node_test::run_async(asr_streaming_capabilities(runtime()));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  // The status declares three backends, but with a parakeet model as the sole installed one, qwen
  // is expected to be left out.
  EXPECT_EQ(**got, (protocol::AsrStreamingCapabilities{{1}, {"pcm-s16le/16000/mono"}, 1,
                                                         {protocol::AsrBackend::auto_, protocol::AsrBackend::parakeet}}));

  rules(R"([{"args":["status","--json"],"exit":2}])");
  const auto failed = node_test::run_async(asr_streaming_capabilities(runtime()));
  ASSERT_TRUE(failed);
  // The outer optional says the coroutine finished; the inner one is empty because a failing
  // status is reported as no capability, not as an error.
  EXPECT_FALSE(*failed);
}

// run_deadline is a point in time, not a duration, so the same runtime value serves both halves:
// the first run reaches the deadline, the second starts after it.
TEST_F(RuntimeInventoryProbe, ARunPastTheRuntimesDeadlineIsKilledAndFails) {
  const fs::path pid_file = dir_ / "status.pid";
  rules(R"([{"args":["status","--json"],"pid_file":")" + pid_file.string() + R"(","hang":true}])");
  runtime::Runtime rt = runtime();
  rt.run_deadline = async::Clock::now() + 2s;  // room for the hung child to start under the sanitizers
  const auto got = node_test::run_async(ostrel_output(rt, {"status", "--json"}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "runtime command timed out");
  const int pid = node_test::wait_for_pid_file(pid_file, 5000ms);
  ASSERT_GT(pid, 0);
  // The error alone would not show that the child is gone, so its process is followed by the pid
  // it wrote.
  EXPECT_TRUE(node_test::process_ends_within(pid, 5000ms)) << "the child is killed at the deadline";

  // A passed deadline starts nothing.
  const auto before = log_runs().size();
  const auto late = node_test::run_async(ostrel_output(rt, {"status", "--json"}));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok());
  // The count was taken after the hung run, which is therefore in both numbers; equality means the
  // late call added no run.
  EXPECT_EQ(log_runs().size(), before);
}

TEST_F(RuntimeInventoryProbe, AnAbandonedBoundedRunHasItsChildKilled) {
  const fs::path pid_file = dir_ / "hang.pid";
  rules(R"([{"args":["status","--json"],"pid_file":")" + pid_file.string() + R"(","hang":true}])");
  runtime::Runtime rt = runtime();
  // Far beyond the waits below, so the child's end within five seconds must come from the
  // abandonment and not from the deadline.
  rt.run_deadline = async::Clock::now() + 60s;
  // Abandoned once the child is running (a fixed cut can come before it starts on a loaded machine).
  auto race = [](runtime::Runtime r, fs::path started) -> async::Awaitable<bool> {
    auto running = ostrel_output(std::move(r), {"status", "--json"});
    auto cut = node_test::after_file_exists(std::move(started), 100ms);
    // Without a value the cut came first and the run was dropped unfinished. That is the outcome
    // wanted here, hence the expected false.
    auto out = co_await async::value_unless(std::move(running), std::move(cut));
    co_return out.has_value();
  };
  const auto finished = node_test::run_async(race(rt, pid_file));
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  const int pid = node_test::wait_for_pid_file(pid_file, 5000ms);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5000ms));
}

}  // namespace
}  // namespace node_lib::ostrel
