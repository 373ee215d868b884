#include "runtime/model_plan.hpp"

#include "fakes/fake_ostrel.hpp"
#include "testing/async_test.hpp"
#include "support/task.hpp"
#include "testing/temp_dir.hpp"
#include "support/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

namespace node_lib::model_plan {

// GoogleTest finds these printers by argument-dependent lookup, which does not search an unnamed
// namespace, so they must stay beside the types they print.
void PrintTo(const ModelPlanProgress& p, std::ostream* os) {
  *os << "{" << p.status << ", " << p.model.value_or("-") << ", " << p.detail.value_or("-") << "}";
}
void PrintTo(const ModelPlanApplyResult& r, std::ostream* os) {
  *os << "{" << r.model_id << ", " << r.state << ", " << r.error.value_or("-") << "}";
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Progress = std::vector<ModelPlanProgress>;
using Results = std::vector<ModelPlanApplyResult>;

ModelPlanProgress step(std::string_view status, std::string model, std::optional<std::string> detail = {}) {
  return ModelPlanProgress{.status = std::string(status), .model = std::move(model), .detail = std::move(detail)};
}

// Builds a preflight report with one model: `report("m", true)` gives
// `{"result":{"models":[{"id":"m","installed":true}]}}`. The id goes in unescaped, so it must hold
// no quote or backslash.
std::string report(std::string_view id, bool installed) {
  return std::string(R"({"result":{"models":[{"id":")") + std::string(id) + R"(","installed":)" +
         (installed ? "true" : "false") + "}]}}";
}

// Turns text into a JSON string literal so that one document can travel inside another: `{"a":1}`
// becomes `"{\"a\":1}"`. Control characters are not escaped, so the text must contain none.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every record until the channel closes (the plan has ended).
Awaitable<Progress> drain(async::QueueReceiver<ModelPlanProgress> rx) {
  Progress out;
  // The loop ends on an empty receive, so the sender must already be given up, or about to be,
  // before this is awaited.
  for (;;) {
    auto p = co_await rx.receive();
    if (!p) break;
    out.push_back(std::move(*p));
  }
  co_return out;
}

struct Plan {
  Results results;
  Progress progress;
};

// Runs a plan to its end with a flag nobody raises; collects every progress record.
Awaitable<Plan> run_plan(runtime::Runtime rt, std::vector<std::string> ids, bool accept) {
  async::CancelFlag flag;
  auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
  Plan plan;
  // The sender is moved into `execute` so that this function holds no sender that would keep
  // `drain` waiting. Reading can wait until the plan is over because the queue is unbounded and
  // sending never needs a reader.
  plan.results = co_await execute(std::move(rt), std::move(ids), accept, flag.subscribe(), std::move(tx));
  plan.progress = co_await drain(std::move(rx));
  co_return plan;
}

class ModelPlanTest : public node_test::TempDirTest {
 protected:
  // Call this before `plan`, which takes its runtime from the same `fake_`.
  node_test::FakeOstrel& runtime(std::string_view scenario) { return fake_.pin(dir_.path(), scenario); }
  Plan plan(std::vector<std::string> ids, bool accept = false) { return plan_on(fake_.runtime(), std::move(ids), accept); }
  Plan plan_on(runtime::Runtime rt, std::vector<std::string> ids, bool accept = false) {
    auto p = node_test::run_async(run_plan(std::move(rt), std::move(ids), accept), 30s);
    // A run that gave no result in time becomes an empty Plan, which then differs from a non-empty
    // expectation.
    return p ? std::move(*p) : Plan{};
  }
  node_test::PinnedFakeOstrel fake_;
};

TEST_F(ModelPlanTest, EveryOutcomeWithItsProgress) {
  // The preflight rule for "vanish" overwrites this file with plain text, so the pull that follows
  // cannot be started. That model has to come last in the plan, since nothing after it could run.
  const std::string launcher = (dir_ / "ostrel").string();
  // Rules naming a model stand before the "*" rules, which take what is left. The "*" preflight
  // reports a different model as installed, so "fresh", "no-room" and "silent" go on to their
  // pull.
  auto& rt = runtime(
      R"({"rules":[)"
      R"({"args":["model","pull","have-it","--preflight"],"stdout":)" + json_text(report("have-it", true)) + "},"
      R"({"args":["model","pull","refused","--preflight"],"exit":2,"stderr":"  \n","stdout":"{\"summary\":\"licence not accepted\"}"},)"
      R"({"args":["model","pull","broken","--preflight"],"exit":1,"stdout":"not json"},)"
      R"({"args":["model","pull","no-room","--quiet"],"exit":1,"stderr":"\n disk full \n"},)"
      R"({"args":["model","pull","silent","--quiet"],"signal":9},)"
      R"({"args":["model","pull","vanish","--quiet"]},)"
      R"({"args":["model","pull","vanish","--preflight"],"stdout":"{}","files":[{"path":)" + json_text(launcher) +
      R"(,"content":"no longer a program"}]},)"
      R"({"args":["model","pull","*","--preflight"],"stdout":)" + json_text(report("other", true)) + "},"
      R"({"args":["model","pull","*","--quiet"],"stdout":"ok"}]})");
  auto p = plan({"have-it", "Bad/Id", "fresh", "refused", "broken", "no-room", "silent", "vanish"});
  // The error text depends on what the child left behind. "refused" has blank stderr, so the
  // summary in stdout is used; "no-room" gets its stderr trimmed to "disk full"; "broken" and
  // "silent" offer neither and get the fixed text. A failure does not stop the models after it.
  const Results expected = {
      {"have-it", "already_installed", std::nullopt},
      {"Bad/Id", "failed", "Invalid model id"},
      {"fresh", "installed", std::nullopt},
      {"refused", "failed", "licence not accepted"},
      {"broken", "failed", "Model pull preflight failed"},
      {"no-room", "failed", "disk full"},
      {"silent", "failed", "Model pull failed"},
      {"vanish", "failed", "failed to start ostrel model pull"},
  };
  EXPECT_EQ(p.results, expected);
  // "Bad/Id" has a result but no progress record, because it is turned down before its preflight.
  // "have-it" goes straight from preflight to its final state without "pulling".
  const Progress steps = {
      step("preflighting", "have-it"), step("already_installed", "have-it"),
      step("preflighting", "fresh"),   step("pulling", "fresh"),
      step("installed", "fresh"),      step("preflighting", "refused"),
      step("failed", "refused", "licence not accepted"),
      step("preflighting", "broken"),  step("failed", "broken", "Model pull preflight failed"),
      step("preflighting", "no-room"), step("pulling", "no-room"),
      step("failed", "no-room", "disk full"),
      step("preflighting", "silent"),  step("pulling", "silent"),
      step("failed", "silent", "Model pull failed"),
      step("preflighting", "vanish"),  step("pulling", "vanish"),
      step("failed", "vanish", "failed to start ostrel model pull"),
  };
  EXPECT_EQ(p.progress, steps);
  // The invalid id started nothing; the others ran exactly these command lines.
  using Argv = std::vector<std::string>;
  // "vanish" has no pull line: the overwritten launcher never ran, so it recorded nothing.
  const std::vector<Argv> runs = {
      {"model", "pull", "have-it", "--preflight", "--json"},
      {"model", "pull", "fresh", "--preflight", "--json"},
      {"model", "pull", "fresh", "--quiet"},
      {"model", "pull", "refused", "--preflight", "--json"},
      {"model", "pull", "broken", "--preflight", "--json"},
      {"model", "pull", "no-room", "--preflight", "--json"},
      {"model", "pull", "no-room", "--quiet"},
      {"model", "pull", "silent", "--preflight", "--json"},
      {"model", "pull", "silent", "--quiet"},
      {"model", "pull", "vanish", "--preflight", "--json"},
  };
  EXPECT_EQ(rt.runs(), runs);
}

TEST_F(ModelPlanTest, LicenceAcceptanceIsPassedToBothCommands) {
  // The report "{}" names no installed model, so the pull follows, and the default rule lets it
  // succeed without output.
  auto& rt = runtime(R"({"rules":[{"args":["model","pull","*","--preflight"],"stdout":"{}"}],"default":{}})");
  auto p = plan({"m"}, true);
  EXPECT_EQ(p.results, (Results{{"m", "installed", std::nullopt}}));
  const std::vector<std::vector<std::string>> runs = {
      {"model", "pull", "m", "--preflight", "--json", "--accept-model-license"},
      {"model", "pull", "m", "--quiet", "--accept-model-license"},
  };
  EXPECT_EQ(rt.runs(), runs);
}

TEST_F(ModelPlanTest, PreflightReportDecidesWhetherToPull) {
  struct Case {
    std::string report;
    bool pulled;
  };
  // A pull is skipped when an entry under `result.models` has the requested id and a boolean true.
  // In the fourth row the first "m" has the string "true" and does not count, but the second does,
  // so the search goes past a non-matching duplicate. An unreadable report with exit code 0 leads
  // to a pull, unlike the non-zero exit of "broken" above.
  const std::vector<Case> cases = {
      {report("m", true), false},
      {report("m", false), true},
      {report("other", true), true},
      {R"({"result":{"models":[{"id":"m","installed":"true"},{"id":"m","installed":true}]}})", false},
      {R"({"result":{"models":[{"id":"m","installed":1}]}})", true},
      {R"({"result":{"models":{"id":"m","installed":true}}})", true},
      {R"({"models":[{"id":"m","installed":true}]})", true},
      {"garbage", true},
  };
  for (const auto& c : cases) {
    auto& rt = runtime(R"({"rules":[{"args":["model","pull","m","--preflight"],"stdout":)" + json_text(c.report) +
                       R"(}],"default":{}})");
    // The cases share one directory, so the log is removed to count this case's runs from zero.
    // Removing a log that does not exist yet is no error.
    fs::remove(rt.log());
    auto p = plan({"m"});
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_EQ(p.results[0].state, c.pulled ? "installed" : "already_installed") << c.report;
    EXPECT_EQ(rt.runs().size(), c.pulled ? 2u : 1u) << c.report;
  }
}

TEST_F(ModelPlanTest, ARuntimeThatCannotStartFailsEveryPreflight) {
  // No file exists at this path, so starting the process fails with the system's "no such file"
  // error, number 2. The plan still tries "b" after "a" has failed.
  auto p = plan_on(runtime::Runtime::pinned(dir_ / "missing-ostrel"), {"a", "b"});
  const std::string text = "Model pull preflight could not start: No such file or directory (os error 2)";
  EXPECT_EQ(p.results, (Results{{"a", "failed", text}, {"b", "failed", text}}));
  EXPECT_EQ(p.progress, (Progress{step("preflighting", "a"), step("failed", "a", text), step("preflighting", "b"),
                                  step("failed", "b", text)}));
}

TEST_F(ModelPlanTest, EmptyPlanReturnsNothingAndSendsNothing) {
  // The default rule would answer any command, so an empty run list shows that none was started.
  auto& rt = runtime(R"({"default":{}})");
  auto p = plan({});
  EXPECT_TRUE(p.results.empty());
  EXPECT_TRUE(p.progress.empty());
  EXPECT_TRUE(rt.runs().empty());
}

TEST_F(ModelPlanTest, CancelDuringTheSecondOfThreeModels) {
  const fs::path pid_file = dir_ / "pull.pid";
  // The pull of "two" writes its pid and then hangs, so it cannot finish by itself. The last rule
  // lets the pull of "one" succeed.
  auto& rt = runtime(R"({"rules":[{"args":["model","pull","*","--preflight"],"stdout":"{}"},)"
                     R"({"args":["model","pull","two","--quiet"],"pid_file":)" + json_text(pid_file.string()) +
                     R"(,"hang":true},{"args":["model","pull","*","--quiet"]}]})");
  // The inputs are parameters, which the coroutine frame copies, rather than captures, which would
  // live in the lambda object.
  auto task = [](fs::path pids, runtime::Runtime on) -> Awaitable<Plan> {
    async::CancelFlag flag;
    auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
    std::vector<std::string> ids{"one", "two", "three"};
    auto run = execute(on, ids, false, flag.subscribe(), std::move(tx));
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    while (!fs::exists(pids)) co_await async::sleep_for(10ms);
    // The pid file exists by now, so the flag is raised while the pull of "two" is running and not
    // during an earlier step.
    flag.cancel();
    Plan plan;
    auto joined = co_await handle.join();
    // Cancelling is an ordinary end of the plan: the task joins normally and returns a result for
    // every id.
    EXPECT_TRUE(joined.ok());
    if (joined) plan.results = std::move(*joined);
    plan.progress = co_await drain(std::move(rx));
    co_return plan;
  };
  auto p = node_test::run_async(task(pid_file, fake_.runtime()), 30s);
  ASSERT_TRUE(p);
  // The texts differ by one capital: "model plan cancelled" belongs to the model whose pull was
  // interrupted, "Model plan cancelled" to one that was never begun. "one" keeps its installed
  // state.
  EXPECT_EQ(p->results, (Results{{"one", "installed", std::nullopt},
                                 {"two", "cancelled", "model plan cancelled"},
                                 {"three", "cancelled", "Model plan cancelled"}}));
  // The "cancelled" record of "two" has no detail, although its result has a text, and "three"
  // sends no record.
  EXPECT_EQ(p->progress, (Progress{step("preflighting", "one"), step("pulling", "one"), step("installed", "one"),
                                   step("preflighting", "two"), step("pulling", "two"), step("cancelled", "two")}));
  // Returning from the plan is not enough; the hanging child must be gone as well.
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_EQ(rt.runs().size(), 4u);  // nothing ran for the third model
}

TEST_F(ModelPlanTest, CancelDuringAPreflightWaitsForItsEnd) {
  const fs::path pid_file = dir_ / "preflight.pid";
  // The preflight writes its pid and then sleeps for 300 ms, which leaves time to raise the flag
  // while it runs. The pull hangs, so a plan that ignored the flag would run into the 30 s limit.
  runtime(R"({"rules":[{"args":["model","pull","one","--preflight"],"pid_file":)" + json_text(pid_file.string()) +
          R"(,"sleep_ms":300,"stdout":"{}"},{"args":["model","pull","*","--quiet"],"hang":true}]})");
  auto task = [](fs::path pids, runtime::Runtime on) -> Awaitable<Results> {
    async::CancelFlag flag;
    auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
    std::vector<std::string> ids{"one", "two"};
    auto run = execute(on, ids, false, flag.subscribe(), std::move(tx));
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    while (!fs::exists(pids)) co_await async::sleep_for(10ms);
    flag.cancel();
    auto joined = co_await handle.join();
    co_return joined ? std::move(*joined) : Results{};
  };
  auto results = node_test::run_async(task(pid_file, fake_.runtime()), 30s);
  ASSERT_TRUE(results);
  // The preflight ran to its end; the pull that followed was cancelled at once.
  EXPECT_EQ(*results, (Results{{"one", "cancelled", "model plan cancelled"}, {"two", "cancelled", "Model plan cancelled"}}));
}

TEST_F(ModelPlanTest, AbandonedPreflightIsKilled) {
  const fs::path pid_file = dir_ / "preflight.pid";
  // The child hangs in its preflight, and the cancel flag is never raised in this test.
  runtime(R"({"default":{"pid_file":)" + json_text(pid_file.string()) + R"(,"hang":true}})");
  auto task = [](fs::path pids, runtime::Runtime on) -> Awaitable<void> {
    async::CancelFlag flag;
    auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
    std::vector<std::string> ids{"one"};
    auto run = execute(on, ids, false, flag.subscribe(), std::move(tx));
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    while (!fs::exists(pids)) co_await async::sleep_for(10ms);
    // Aborting drops the plan itself instead of asking it to stop, so the join reports a failure
    // and there are no results. The child must still end.
    handle.abort();
    auto joined = co_await handle.join();
    EXPECT_FALSE(joined.ok());
  };
  ASSERT_TRUE(node_test::run_async(task(pid_file, fake_.runtime()), 30s));
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

TEST_F(ModelPlanTest, CancelledBeforeTheFirstModel) {
  auto& rt = runtime(R"({"default":{}})");
  auto task = [](runtime::Runtime on) -> Awaitable<Plan> {
    async::CancelFlag flag;
    // The flag is raised before anyone subscribes, so the plan has to notice a state that is
    // already set and not just a later change.
    flag.cancel();
    auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
    Plan plan;
    // The second id breaks the id rule but is reported as cancelled, so the flag is checked before
    // the id.
    std::vector<std::string> ids{"a", "Not Valid"};
    plan.results = co_await execute(on, ids, false, flag.subscribe(), std::move(tx));
    plan.progress = co_await drain(std::move(rx));
    co_return plan;
  };
  auto p = node_test::run_async(task(fake_.runtime()));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->results, (Results{{"a", "cancelled", "Model plan cancelled"},
                                 {"Not Valid", "cancelled", "Model plan cancelled"}}));
  EXPECT_TRUE(p->progress.empty());
  EXPECT_TRUE(rt.runs().empty());
}

TEST(ModelPlan, ModelIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid ids have 1 to 128 characters and begin with a lower-case letter or a digit; dots, dashes
  // and underscores may follow. Upper case, slashes, spaces and non-ASCII bytes are refused.
  const std::vector<Case> cases = {
      {"flux-1.dev_q4", true}, {"0model", true},        {"a", true},
      {std::string(128, 'a'), true},                    {std::string(129, 'a'), false},
      {"", false},             {"Flux", false},         {"org/model", false},
      {".hidden", false},      {"-dash", false},        {"_under", false},
      {"a b", false},          {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_model_id(c.id), c.valid) << c.id;
}

TEST(ModelPlan, DiagnosticPrecedenceAndLimit) {
  // 2500 two-byte characters make 5000 bytes. That is over a limit of 4000 bytes but under one of
  // 4000 characters, so the test tells the two apart; the cut leaves 2000 whole characters.
  std::string e_acute;
  for (int i = 0; i < 2500; ++i) e_acute += "\xc3\xa9";
  std::string u_umlaut;
  for (int i = 0; i < 2500; ++i) u_umlaut += "\xc3\xbc";
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::string expected;
  };
  // Non-blank stderr comes first and is trimmed. Next comes a string `summary` from stdout, taken
  // as it is, even when empty or padded with spaces. The fallback is used when stdout is not
  // exactly one JSON object with such a string.
  const std::vector<Case> cases = {
      {"stderr wins", R"({"summary":"s"})", " boom \n", "boom"},
      {"blank stderr gives the summary", R"({"summary":" s "})", " \n\t", " s "},
      {"empty summary", R"({"summary":""})", "", ""},
      {"summary not a string", R"({"summary":3})", "", "fallback"},
      {"no summary", R"({"other":"x"})", "", "fallback"},
      {"not an object", R"(["summary"])", "", "fallback"},
      {"not one JSON value", R"({"summary":"a"} {"summary":"b"})", "", "fallback"},
      {"nothing at all", "", "", "fallback"},
      {"invalid UTF-8 in stderr is replaced", "", "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic(c.out, c.err, "fallback"), c.expected) << c.name;

  const std::string long_err = diagnostic("", e_acute, "fallback");
  EXPECT_EQ(long_err.size(), 4000u);
  EXPECT_EQ(long_err, e_acute.substr(0, 4000));
  const std::string long_summary = diagnostic(R"({"summary":")" + u_umlaut + "\"}", "", "fallback");
  EXPECT_EQ(long_summary, u_umlaut.substr(0, 4000));
}

TEST(ModelPlan, ProgressToAClosedChannelIsDropped) {
  auto [tx, rx] = async::make_unbounded_queue<ModelPlanProgress>();
  send_progress(tx, "m", kStatusFailed, "why");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(*rx.try_receive(), step("failed", "m", "why"));
  // After the close, sending must neither fail nor queue anything, so a plan can go on when its
  // reader has left.
  rx.close();
  send_progress(tx, std::nullopt, kStatusPulling, std::nullopt);
  EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
}  // namespace node_lib::model_plan
