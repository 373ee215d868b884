/*
 * Checks the preflight that a video job has to pass before generation starts. The first test gives
 * report texts straight to validate_report; the others let run_preflight start a fake runtime
 * whose rule sets what it prints, how it ends and which processes it leaves behind. The verdict
 * depends on the size of the output, on how the child ended and on the content of the report, with
 * a separate error for each. The process tests also follow the child's group: it survives a passed
 * preflight and is killed after a failed or dropped one.
 */
#include "runtime/video_controls.hpp"

#include "fakes/fake_ostrel.hpp"
#include "support/json_write.hpp"
#include "support/race.hpp"
#include "testing/async_result.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::ostrel::video_controls {
namespace {

using namespace std::chrono_literals;

// For output that is not exactly one JSON value: blank, cut short, or followed by more text. Valid
// JSON of the wrong kind, such as 7 or [], gets kUnresolved.
constexpr const char* kNotStructured = "VIDEO_PREFLIGHT_INVALID: expected a structured report";
constexpr const char* kUnresolved =
    "VIDEO_PREFLIGHT_BLOCKED: resolve preflight warnings or blockers before generation";
constexpr const char* kTooLarge = "VIDEO_PREFLIGHT_INVALID: report exceeds limit; generation was not started";
// For a child that exits with a failure or dies from a signal, even if it printed a good report.
constexpr const char* kExitBlocked = "VIDEO_PREFLIGHT_BLOCKED: generation was not started";

// A report that clears the job, with `extra` members added at its end.
std::string report(std::string_view extra = "", std::string_view diagnostics = "[]") {
  // `extra` has to start with its own comma. As it comes last and the last duplicate counts, a
  // member repeated there overrides the good one: ,"status":"OK" replaces "ok". That lets a table
  // row spoil a single member of a valid report.
  return R"({"schema_version":1,"command":["video","generate"],"mode":"preflight","status":"ok","diagnostics":)" +
         std::string(diagnostics) + std::string(extra) + "}";
}

// A status of "ok" is not enough. Diagnostics must be present as an array whose entries have
// severity "note" or "estimate", spelled exactly so. Warnings may be missing, but if present they
// must be an empty array; null or {} blocks the job. Unrelated members such as "runtime" do no
// harm.
TEST(VideoPreflightReport, AcceptsOnlyAnOkReportWithNothingButNotesAndEstimates) {
  struct Case {
    std::string report;
    std::optional<std::string> error;
  };
  // Left without its closing brace, so that a row can end the report before any diagnostics.
  const std::string ok = R"({"schema_version":1,"command":["video","generate"],"mode":"preflight","status":"ok")";
  // The schema version must be written as the integer 1: 1.0 and 1e0 are refused although their
  // value is equal. The command must match in length and order as well as in its words.
  const std::vector<Case> cases = {
      {report(), std::nullopt},
      {report(R"(,"warnings":[])"), std::nullopt},
      {report("", R"([{"severity":"note","message":"m"},{"severity":"estimate","seconds":40}])"), std::nullopt},
      {report(R"(,"runtime":{"version":"1"},"blockers":[])"), std::nullopt},
      {"\n\t " + report() + " \r\n", std::nullopt},
      {report(R"(,"mode":"generate","mode":"preflight")"), std::nullopt},  // the last duplicate counts
      {report(R"(,"warnings":["low memory"])"), kUnresolved},
      {report(R"(,"warnings":null)"), kUnresolved},
      {report(R"(,"warnings":{})"), kUnresolved},
      {ok + "}", kUnresolved},  // no diagnostics
      {report("", "{}"), kUnresolved},
      {report("", "null"), kUnresolved},
      {report("", R"([{"severity":"warning"}])"), kUnresolved},
      {report("", R"([{"severity":"note"},{"severity":"blocker"}])"), kUnresolved},
      {report("", R"([{"message":"no severity"}])"), kUnresolved},
      {report("", R"([{"severity":"Note"}])"), kUnresolved},
      {report("", R"([{"severity":null}])"), kUnresolved},
      {report("", R"(["note"])"), kUnresolved},
      {report(R"(,"schema_version":1.0)"), kUnresolved},
      {report(R"(,"schema_version":"1")"), kUnresolved},
      {report(R"(,"schema_version":2)"), kUnresolved},
      {report(R"(,"schema_version":-1)"), kUnresolved},
      {report(R"(,"schema_version":1e0)"), kUnresolved},
      {report(R"(,"command":["video","generate","extra"])"), kUnresolved},
      {report(R"(,"command":["generate","video"])"), kUnresolved},
      {report(R"(,"command":["video"])"), kUnresolved},
      {report(R"(,"command":"video generate")"), kUnresolved},
      {report(R"(,"mode":"Preflight")"), kUnresolved},
      {report(R"(,"status":"OK")"), kUnresolved},
      {report(R"(,"status":"blocked")"), kUnresolved},
      {R"({"schema_version":1,"command":["video","generate"],"mode":"preflight","diagnostics":[]})", kUnresolved},
      {"[]", kUnresolved},
      {"[" + report() + "]", kUnresolved},
      {"7", kUnresolved},
      {"null", kUnresolved},
      {"\"ok\"", kUnresolved},
      {"preflight ok", kNotStructured},
      {"", kNotStructured},
      {" \n", kNotStructured},
      {report() + " trailing", kNotStructured},
      {report() + report(), kNotStructured},
      {report().substr(0, 40), kNotStructured},
  };
  for (const auto& c : cases) {
    const Status valid = validate_report(c.report);
    if (c.error) {
      ASSERT_FALSE(valid.ok()) << c.report;
      EXPECT_EQ(valid.error().message(), *c.error) << c.report;
    } else {
      EXPECT_TRUE(valid.ok()) << c.report << ": " << valid.error().message();
    }
  }
}

// Quotes and escapes a text, so that a file path can stand as a value inside a rule.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Gives each test a temporary directory and a fake runtime that can be replaced as often as a
// table needs.
class VideoPreflight : public node_test::TempDirTest {
 protected:
  // A fake runtime whose every run follows `rule` (a JSON object's members, without braces).
  std::string runtime(std::string_view rule) {
    // emplace destroys the previous fake before it makes the new one, so fake_->runs() speaks for
    // the latest rule alone.
    fake_.emplace(dir_.path(), "ostrel", "{\"default\":{" + std::string(rule) + "}}");
    return fake_->launcher().string();
  }
  // A rule that prints `text` (kept in a file, so that it may be large) on standard output.
  std::string printing(std::string_view text, std::string_view more = "") {
    // The same file is overwritten on each call, so a rule made here holds its text just until the
    // next call. `more` is appended after a member and has to start with a comma.
    node_test::write_text(dir_ / "report.json", text);
    return "\"stdout_file\":" + json_text((dir_ / "report.json").string()) + std::string(more);
  }
  // `args` is a local that lives until run_result has returned, so it covers the whole preflight.
  Status preflight(std::string exe) {
    const std::vector<std::string> args{"video", "generate", "a cat", "--model", "m", "--quiet"};
    return node_test::run_result(run_preflight(std::move(exe), args));
  }
  std::string pid_file(std::string_view name) const { return (dir_ / name).string(); }
  int pid_of(std::string_view name) const { return node_test::wait_for_pid_file(dir_ / name, 5s); }
  std::optional<node_test::FakeOstrel> fake_;
};

// Judges the exit of the child as well as its report, and shows that the two options are appended
// after the caller's own arguments.
TEST_F(VideoPreflight, RunsTheVideoCommandWithPreflightAndJsonAndJudgesItsReport) {
  const Status ok = preflight(runtime(printing(report())));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(fake_->runs().back(), (std::vector<std::string>{"video", "generate", "a cat", "--model", "m", "--quiet",
                                                            "--preflight", "--json"}));
  struct Case {
    // With no text the rule is `more` alone, which is why that row has no leading comma.
    std::optional<std::string> stdout_text;  // none: the child prints nothing
    std::string more;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {report(R"(,"warnings":["slow"])"), "", kUnresolved},
      {"[]", "", kUnresolved},
      {"all good\n", "", kNotStructured},
      {std::nullopt, "\"exit\":0", kNotStructured},
      // A good report from a failing preflight blocks the job all the same.
      {report(), ",\"exit\":1", kExitBlocked},
      {report(), ",\"signal\":9", kExitBlocked},
      // Standard error is never read: a flood of it neither stalls the child nor shows.
      {report(), ",\"stderr_bytes\":4194304", std::nullopt},
      {"[]", ",\"stderr\":\"runtime says: secret detail\\n\"", kUnresolved},
  };
  for (const auto& c : cases) {
    const std::string rule = c.stdout_text ? printing(*c.stdout_text, c.more) : c.more;
    const Status result = preflight(runtime(rule));
    if (c.error) {
      ASSERT_FALSE(result.ok()) << rule;
      EXPECT_EQ(result.error().message(), *c.error) << rule;
    } else {
      EXPECT_TRUE(result.ok()) << rule << ": " << result.error().message();
    }
  }
  // A program that cannot be started gives the system's error and not one of the preflight texts.
  const Status missing = preflight((dir_ / "no-ostrel").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(VideoPreflight, AReportOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  const std::string body = report();
  // Trailing spaces are legal JSON whitespace, so the padding changes the size of the report and
  // not its verdict.
  const std::string exact = body + std::string(kReportLimit - body.size(), ' ');
  // Pins the limit to 1048576 bytes, that is 1024 * 1024, so a change of the constant shows up
  // here.
  ASSERT_EQ(exact.size(), 1048576u);
  const Status at_limit = preflight(runtime(printing(exact)));
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().message();

  // One more space is still valid JSON, so the refusal can come from the size alone.
  const Status over = preflight(runtime(printing(exact + " ")));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), kTooLarge);

  // The limit does not wait for the child to end: one that stays is killed with its group.
  const Status staying = preflight(runtime(printing(exact + " ", ",\"pid_file\":" + json_text(pid_file("child")) +
                                                                     ",\"grandchild_pid_file\":" +
                                                                     json_text(pid_file("grandchild")) + ",\"hang\":true")));
  ASSERT_FALSE(staying.ok());
  EXPECT_EQ(staying.error().message(), kTooLarge);
  EXPECT_TRUE(node_test::process_ends_within(pid_of("child"), 10s));
  // The grandchild was not started by run_preflight itself, so its end shows that the kill reaches
  // the whole group.
  EXPECT_TRUE(node_test::process_ends_within(pid_of("grandchild"), 10s));
}

// The grandchild outlives the child's normal exit, which makes it the witness: it must still run
// after a pass and must end after a refusal.
TEST_F(VideoPreflight, AFailedPreflightTakesItsGroupDownAndAPassedOneLeavesIt) {
  struct Case {
    std::string report;
    bool passes;
  };
  for (const auto& c : {Case{report(), true}, Case{"[]", false}, Case{"not json", false}}) {
    // Both failing cases have the flag 0, so the size tells them apart: "grandchild-0-2" for "[]"
    // and "grandchild-0-8" for "not json". A shared name could hand a case the pid of an earlier
    // one.
    const std::string name = "grandchild-" + std::to_string(c.passes) + "-" + std::to_string(c.report.size());
    const Status result = preflight(runtime(printing(c.report, ",\"grandchild_pid_file\":" + json_text(pid_file(name)))));
    EXPECT_EQ(result.ok(), c.passes) << c.report;
    const int grandchild = pid_of(name);
    // Guards the calls to kill below, where zero or a negative number would address a group of
    // processes and not a single one.
    ASSERT_GT(grandchild, 0);
    if (c.passes) {
      // Signal 0 delivers nothing and just tells whether the process exists. The survivor is then
      // killed by the test, so that it does not outlast it.
      EXPECT_EQ(::kill(grandchild, 0), 0);
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(node_test::process_ends_within(grandchild, 10s)) << c.report;
    }
  }
}

// The cleanup has to come from dropping the operation itself, because this child neither ends nor
// prints a report to judge.
TEST_F(VideoPreflight, DroppingAPreflightThatNeverEndsKillsItsGroup) {
  // Stands in for the caller's time limit: the preflight is dropped once its group is complete.
  const std::string exe = runtime("\"pid_file\":" + json_text(pid_file("child")) + ",\"grandchild_pid_file\":" +
                                  json_text(pid_file("grandchild")) + ",\"hang\":true");
  const std::vector<std::string> args{"video", "generate", "a cat"};
  auto running = run_preflight(exe, args);
  auto limit = node_test::until_file_exists(dir_ / "grandchild");
  // Races the preflight against the appearance of the grandchild's pid file. The file wins, since
  // the child hangs, and the losing preflight is dropped.
  auto finished = node_test::run_async(async::value_unless(std::move(running), std::move(limit)));
  // The outer value says that the race finished; the empty inner one says that it finished without
  // a result from the preflight.
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->has_value());
  EXPECT_TRUE(node_test::process_ends_within(pid_of("child"), 10s));
  EXPECT_TRUE(node_test::process_ends_within(pid_of("grandchild"), 10s));
}

}  // namespace
}  // namespace node_lib::ostrel::video_controls
