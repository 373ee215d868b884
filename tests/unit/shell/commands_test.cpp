// The command table without a display: names, threads, argument reading, answers and errors, against
// real files, the real lifecycle, the fake account service and the fake runtime. Task commands run on
// a node executor of their own; every wait for an answer is bounded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/fake_ostrel.hpp"
#include "fakes/recording_events.hpp"
#include "plugins/capability_packs.hpp"
#include "runtime/model_discovery.hpp"
#include "shell/commands.hpp"
#include "support/executor.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace node_lib;
using namespace std::chrono_literals;
using commands::Dispatch;
using commands::Responder;
using commands::Runs;
using work_gate::DeviceWorkGate;
namespace fs = std::filesystem;
using nlohmann::json;

// Sends commands through the command table and compares the exact JSON text each one answers with.
// A responder made by Answers records into a shared list; the fixture builds a context over a
// temporary directory, one node state, one gate and the fakes, then dispatches and waits.
// Main-thread commands have answered when dispatch returns, while task commands answer from
// whichever executor the context carries. State, gate and events last for a whole test, so a
// session that one call starts must be stopped and waited for before the next start.
constexpr auto kAnswerLimit = 20s;

// One delivered answer; `ok` tells which of the responder's two callbacks ran. Equality compares
// the JSON as text, so key order and spacing count as well as the values.
struct Reply {
  bool ok = false;
  std::string json;  // as the responder handed it over
  friend bool operator==(const Reply&, const Reply&) = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the text of a failing reply with
// it.
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << (r.ok ? "resolved " : "rejected ") << r.json; }

Reply resolved(std::string text) { return Reply{true, std::move(text)}; }
// A rejection carries the text as a JSON string.
Reply rejected(std::string_view text) { return Reply{false, json(text).dump()}; }

// Every answer a responder gave, from whichever thread gave it.
class Answers {
 public:
  // Both callbacks hold the shared state, not this object, so a task that answers after the
  // Answers is gone still writes to living memory. Several responders may come from one Answers;
  // their replies then stand in one list in the order of arrival.
  Responder responder() {
    auto self = state_;
    return Responder([self](std::string j) { self->add({true, std::move(j)}); },
                     [self](std::string j) { self->add({false, std::move(j)}); });
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread is still
  // adding.
  std::vector<Reply> all() const {
    std::lock_guard lock(state_->m);
    return state_->replies;
  }
  // Waits (bounded) until `count` answers have come.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(state_->m);
    // The predicate is tested before the first sleep, so an answer that came earlier is not
    // missed. It also accepts more than `count` answers; a caller that needs an exact number
    // checks the list afterwards.
    return state_->cv.wait_for(lock, kAnswerLimit, [&] { return state_->replies.size() >= count; });
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Reply> replies;
    void add(Reply r) {
      {
        std::lock_guard lock(m);
        replies.push_back(std::move(r));
      }
      // Notified after the inner block has released the mutex, so a woken waiter can take it at
      // once.
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The session loop of these tests: runs until its stop signal is set.
async::Awaitable<void> until_stopped(async::WatchReceiver<bool> stop) {
  // The predicate and the awaitable are named locals, and `stop` is taken by value, so all three
  // live in the coroutine frame while it is suspended.
  auto is_set = [](bool v) { return v; };
  auto stopped = stop.wait_for(is_set);
  co_await std::move(stopped);
}

// Members outlive the single call: each call builds a new context over the same state, gate,
// events and directory, so a later call sees what an earlier one did. The config directory is the
// test's temporary one, which lets tests check or plant files there directly.
class Commands : public node_test::TempDirTest {
 protected:
  // Each test begins signed in. Tests of the signed-out case remove auth.json themselves.
  void SetUp() override { node_test::write_fresh_sign_in(dir_.path()); }

  // The executor is a parameter so that a test can pass an io_context it runs itself, one that
  // nobody runs, or an empty executor.
  commands::CommandContext context(async::Executor ex) {
    commands::CommandContext c;
    c.app.config_dir = platform::ConfigDir::at(dir_.path());
    c.app.events = events_;
    c.app.executor = std::move(ex);
    // Stands in for the relay session: it ignores the handle, the configuration and the gate,
    // makes no connection and ends only by the stop signal. A successful start_node therefore
    // stays running until stop_node or sign_out.
    c.app.session_loop = [](app::AppHandle, app::NodeConfig, async::WatchReceiver<bool> stop, DeviceWorkGate) {
      return until_stopped(std::move(stop));
    };
    c.state = state_;
    c.gate = gate_;
    c.runtime = fake_.runtime();
    // The search path names a directory the tests do not create, and the fixed directories are
    // cleared below, so plugins installed on the machine cannot change an answer.
    c.plugins.env = env::Env::from({{"PATH", (dir_ / "no-plugins").string()}, {"HOME", (dir_ / "home").string()}});
    c.plugins.fixed_dirs.clear();
    c.account = account_.service();
    return c;
  }
  commands::CommandContext context() { return context(node_.executor()); }

  // Dispatches on a fresh responder and waits (bounded) for its one answer.
  Reply call(std::string_view name, json args = json::object()) {
    return call_with(context(), name, std::move(args));
  }
  // Serves both kinds of command, so it takes `answered` and `started` alike. The local responder
  // counts as answered in both cases: either it has delivered, or the task has taken it over. For
  // a foreign name it would stay unanswered here, and the wait would run to its limit before
  // failing.
  Reply call_with(const commands::CommandContext& c, std::string_view name, json args) {
    Answers answers;
    Responder r = answers.responder();
    const Dispatch d = commands::dispatch_command(c, name, std::move(args), r);
    EXPECT_NE(d, Dispatch::not_ours) << name;
    EXPECT_TRUE(r.answered()) << name;
    // Returns an empty reply on a timeout, because front() on the empty list below would be
    // undefined.
    if (!answers.wait_for(1)) {
      ADD_FAILURE() << name << ": no answer";
      return {};
    }
    std::this_thread::sleep_for(5ms);  // a second answer would arrive now
    const std::vector<Reply> all = answers.all();
    EXPECT_EQ(all.size(), 1u) << name;
    return all.front();
  }

  // Waits (bounded) until the session loop has ended.
  void until_not_running() {
    // Polls, because a stop's answer is not taken as proof that its session has ended. The steady
    // clock keeps the limit right when the system time is changed.
    const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
    while (state_.running() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    // The loop leaves on success and on timeout alike; this check tells them apart.
    EXPECT_FALSE(state_.running());
  }

  // Waits (bounded) until the last control status is `payload`: the session task reports a stop's end
  // after it has cleared the running flag.
  void until_last_control_status(const std::string& payload) {
    const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
    // The emptiness test must come first, since back() on an empty vector is undefined.
    const auto last_is = [&] { return !control_statuses().empty() && control_statuses().back() == payload; };
    while (!last_is() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(last_is());
  }

  // Keeps only the control status events, in the order they were recorded. dump() writes the keys
  // in alphabetical order without spaces, and the expected strings below are written the same way.
  std::vector<std::string> control_statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      if (e.name == event_sink::kNodeControlStatus) out.push_back(e.payload.dump());
    }
    return out;
  }

  // Reads the file again on each call, so it shows what a command really wrote and not what it
  // holds in memory.
  config::NodePreferences saved_settings() const {
    return config::load_preferences(node_files::NodeFiles(platform::ConfigDir::at(dir_.path())));
  }

  std::shared_ptr<node_test::RecordingEvents> events_ = std::make_shared<node_test::RecordingEvents>();
  lib::NodeState state_;
  DeviceWorkGate gate_;
  node_test::FakeAccountService account_;
  node_test::PinnedFakeOstrel fake_;
  async::NodeExecutor node_;  // last: stopped before what its tasks use
};

// The payloads for drain, stop and sign-out differ only in their message: all three say draining,
// not accepting and still running. Only the stop's end has `running` false.
const std::string kDrain =
    R"({"accepting":false,"message":"Finishing active work; no new jobs will be claimed","phase":"draining","running":true})";
const std::string kResume = R"({"accepting":true,"message":"Waiting for work","phase":"idle","running":true})";
const std::string kStop = R"({"accepting":false,"message":"Stopping after current work","phase":"draining","running":true})";
const std::string kSignOut =
    R"({"accepting":false,"message":"Canceling active work and signing out","phase":"draining","running":true})";
const std::string kStopDone = R"({"accepting":false,"message":"stopped","phase":"stopped","running":false})";

// Compares position as well as content. The rows run from the shortest name to the longest, from
// `sign_out` with 8 characters to `inspect_runtime_binaries` with 24, so a new command needs its
// row here at the same place as in the table.
TEST(CommandTable, SixteenNamesInTableOrderWithTheirThreads) {
  struct Row {
    std::string name;
    Runs runs;
  };
  const std::vector<Row> expected = {
      {"sign_out", Runs::task},
      {"stop_node", Runs::task},
      {"start_node", Runs::task},
      {"drain_node", Runs::main_thread},
      {"auth_status", Runs::main_thread},
      {"resume_node", Runs::main_thread},
      {"node_running", Runs::main_thread},
      {"discover_models", Runs::task},
      {"device_auth_poll", Runs::task},
      {"load_node_config", Runs::main_thread},
      {"save_node_config", Runs::main_thread},
      {"device_auth_start", Runs::task},
      {"list_relay_activity", Runs::task},
      {"list_capability_packs", Runs::task},
      {"install_capability_pack", Runs::task},
      {"inspect_runtime_binaries", Runs::task},
  };
  const auto table = commands::node_commands();
  // Must stop the test on a mismatch, because the loop indexes the table by the length of the
  // expected list.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name) << i;
    EXPECT_EQ(table[i].runs, expected[i].runs) << expected[i].name;
    const commands::NodeCommand* found = commands::find_command(expected[i].name);
    ASSERT_NE(found, nullptr) << expected[i].name;
    EXPECT_EQ(found->name, expected[i].name);
  }
}

TEST_F(Commands, NamesAreComparedExactlyAndForeignOnesAreLeftToTheShell) {
  // Variants in case, spaces and separators show that a name is neither folded nor trimmed before
  // it is compared.
  const std::string names[] = {"Start_node", "START_NODE", "start_Node", "startNode", "start_node ",
                               " start_node", "start-node", "", "plugin:event|listen", "Node_running"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commands::find_command(name), nullptr);
    Answers answers;
    Responder r = answers.responder();
    // For a foreign name, dispatch leaves the responder unused, so the caller can still answer
    // through it. Had dispatch rejected it first, the text below would be dropped as a second
    // answer.
    EXPECT_EQ(commands::dispatch_command(context(), name, json::object(), r), Dispatch::not_ours);
    EXPECT_FALSE(r.answered());
    // The shell answers in its own words through the responder it still holds.
    r.reject("unknown command " + name);
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.all(), (std::vector<Reply>{rejected("unknown command " + name)}));
  }
  EXPECT_TRUE(events_->events().empty());
  EXPECT_FALSE(state_.running());
}

// Works in stages: main-thread commands on the calling thread, task commands queued on a context
// that is never run, the destruction of that context, and last a task that does run. This
// separates what dispatch does itself from what it leaves to the task.
TEST_F(Commands, MainThreadCommandsAnswerBeforeReturningAndTaskCommandsLater) {
  struct Main {
    std::string name;
    json args;
    Reply answer;
  };
  // The rows share one state and run in this order. Loading comes before saving, so it answers
  // with the default settings. Saving shows the clean-up: " Studio " loses its spaces, and the
  // models b, a, b become a, b.
  const Main mains[] = {
      {"node_running", json::object(), resolved("false")},
      {"auth_status", json::object(), resolved(R"({"signed_in":true})")},
      {"drain_node", json::object(), resolved("null")},
      {"resume_node", json::object(), resolved("null")},
      {"load_node_config", json::object(), resolved(config::encode_preferences({}, node_lib::json::Style::compact))},
      {"save_node_config", json{{"config", {{"deviceName", " Studio "}, {"models", {"b", "a", "b"}}}}},
       resolved(R"({"schema":"ostrel.node.config.v1","relayUrl":"wss://relay.ostrel.example/agent",)"
                R"("deviceName":"Studio","models":["a","b"],"installedModels":[],"launchAtLogin":false})")},
  };
  const std::string tasks[] = {"sign_out", "stop_node", "start_node", "discover_models", "device_auth_poll",
                               "device_auth_start", "list_relay_activity", "list_capability_packs",
                               "install_capability_pack", "inspect_runtime_binaries"};
  // Declared outside the block so that it outlives the executor and can collect the answers given
  // while the queued tasks are destroyed.
  std::vector<Answers> pending(std::size(tasks));
  {
    // An executor nobody runs: a task command can only have started, not answered.
    boost::asio::io_context idle;
    const commands::CommandContext c = context(idle.get_executor());
    const std::thread::id caller = std::this_thread::get_id();
    for (const Main& m : mains) {
      SCOPED_TRACE(m.name);
      std::vector<std::thread::id> answered_on;
      Answers answers;
      Responder inner = answers.responder();
      // Passes each answer on to the inner responder and notes the thread that delivered it.
      Responder r(
          [&](std::string j) {
            answered_on.push_back(std::this_thread::get_id());
            inner.resolve(std::move(j));
          },
          [&](std::string j) {
            answered_on.push_back(std::this_thread::get_id());
            // The callback receives a rejection already written as a JSON string. It is parsed
            // back to plain text because inner.reject() quotes it again; without this the text
            // would be quoted twice.
            inner.reject(json::parse(j).get<std::string>());
          });
      EXPECT_EQ(commands::dispatch_command(c, m.name, m.args, r), Dispatch::answered);
      EXPECT_TRUE(r.answered());
      // One entry equal to the caller proves two things: the answer came once, and it came on the
      // dispatching thread.
      EXPECT_EQ(answered_on, (std::vector<std::thread::id>{caller}));
      EXPECT_EQ(answers.all(), (std::vector<Reply>{m.answer}));
    }
    // Of the six commands only drain and resume report a control status.
    EXPECT_EQ(control_statuses(), (std::vector<std::string>{kDrain, kResume}));
    EXPECT_EQ(saved_settings().device_name, "Studio");

    for (std::size_t i = 0; i < std::size(tasks); ++i) {
      Responder r = pending[i].responder();
      // Each task gets an empty object, even those with required arguments. They still count as
      // started, because the arguments are read only when the task runs.
      EXPECT_EQ(commands::dispatch_command(c, tasks[i], json::object(), r), Dispatch::started) << tasks[i];
      EXPECT_TRUE(r.answered()) << "the task took the responder";
      EXPECT_TRUE(pending[i].all().empty()) << tasks[i];
    }
    // sign_out is among the queued tasks and would have deleted this file.
    EXPECT_TRUE(fs::exists(dir_ / "auth.json"));  // nothing ran
    EXPECT_EQ(control_statuses().size(), 2u);
  }
  // Destroyed with their executor before they ran, each still answered once.
  for (std::size_t i = 0; i < std::size(tasks); ++i) {
    // Destroying the io_context destroys its queued tasks with the responders they own, and a
    // responder destroyed unanswered rejects with this text. A page waiting for a reply is
    // therefore not left hanging when the executor goes away.
    EXPECT_EQ(pending[i].all(), (std::vector<Reply>{rejected(commands::kAbandoned)})) << tasks[i];
  }

  // A task's arguments are read inside the task: a missing one is reported once the task runs.
  boost::asio::io_context later;
  Answers start;
  Responder r = start.responder();
  EXPECT_EQ(commands::dispatch_command(context(later.get_executor()), "start_node", json::object(), r),
            Dispatch::started);
  EXPECT_TRUE(start.all().empty());
  // Returns as soon as no work is left, so five seconds is a limit and not a delay. The task runs
  // on this thread, so its answer can be read right after.
  later.run_for(5s);
  EXPECT_EQ(start.all(), (std::vector<Reply>{rejected("command `start_node`: missing argument `deviceName`")}));
}

// `answered` says that a reply was delivered, not that the command succeeded: here it is a
// rejection. The last check shows that a main-thread command needs no executor.
TEST_F(Commands, WithoutAnExecutorTaskCommandsAreRefusedAtOnce) {
  const commands::CommandContext c = context(async::Executor{});
  Answers answers;
  Responder r = answers.responder();
  EXPECT_EQ(commands::dispatch_command(c, "start_node", json::object(), r), Dispatch::answered);
  EXPECT_EQ(answers.all(),
            (std::vector<Reply>{rejected("command `start_node` needs the node executor, which is not set")}));
  EXPECT_EQ(call_with(c, "node_running", json::object()), resolved("false"));
}

// The blocks share one list, so their order gives the order of the four expected answers. The
// throwing responder records nothing there.
TEST(CommandResponder, AnswersExactlyOnce) {
  Answers answers;
  {
    Responder r = answers.responder();
    r.resolve("1");
    // The first answer wins; this one and the rejection after it are dropped silently.
    r.resolve("2");
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  {
    Responder r = answers.responder();
    // Moving hands over the duty to answer. If `r` kept it, its destructor would add an abandoned
    // rejection to the list.
    Responder moved = std::move(r);
    EXPECT_TRUE(r.answered());  // NOLINT: a moved-from responder owes nothing
    moved.reject("refused \"here\"\n");
  }
  { Responder dropped = answers.responder(); }
  {
    // Both callbacks throw, so the test passes only if resolve() keeps the exception inside and
    // the responder still counts as answered.
    Responder thrower([](std::string) { throw std::runtime_error("delivery failed"); },
                      [](std::string) { throw std::runtime_error("delivery failed"); });
    thrower.resolve("null");
    EXPECT_TRUE(thrower.answered());
  }
  {
    // Ill-formed UTF-8 in an error text still makes a JSON string.
    Responder r = answers.responder();
    // The byte 0xFF cannot occur in UTF-8, and dump() throws on it by default. The expected text
    // holds the replacement character U+FFFD, whose UTF-8 form is EF BF BD.
    r.reject("bad \xff byte");
  }
  EXPECT_EQ(answers.all(), (std::vector<Reply>{resolved("1"), rejected("refused \"here\"\n"),
                                               rejected(commands::kAbandoned), rejected("bad \xEF\xBF\xBD byte")}));
}

// Arguments are read in the command's own order and the first fault ends the reading. With
// `models` given, `relayUrl` set to 5 and no `deviceName`, the error names `deviceName` and not
// the bad URL.
TEST_F(Commands, ArgumentsAreCheckedInTableOrderBeforeTheBodyRuns) {
  struct Case {
    std::string name;
    // Kept as text so that the spelling of a number reaches the parser: `5` is read as an integer,
    // but `5.0` and `5e0` as floating point.
    std::string args;  // as the page sent them
    std::string error;
  };
  // An absent argument is "missing", while an explicit null is an "invalid type". For the unsigned
  // arguments, -1 is an "invalid value", since it is an integer out of range, but 5.0 is an
  // "invalid type" although it is whole. Arguments sent as plain null are treated like an empty
  // object.
  const Case cases[] = {
      {"start_node", "{}", "command `start_node`: missing argument `deviceName`"},
      {"start_node", "null", "command `start_node`: missing argument `deviceName`"},
      {"start_node", R"({"models":[],"relayUrl":5})", "command `start_node`: missing argument `deviceName`"},
      {"start_node", R"({"deviceName":"Mac"})", "command `start_node`: missing argument `models`"},
      {"start_node", R"({"deviceName":null,"models":[]})",
       "command `start_node`: invalid argument `deviceName`: invalid type: null, expected a string"},
      {"start_node", R"({"deviceName":5,"models":[]})",
       "command `start_node`: invalid argument `deviceName`: invalid type: integer `5`, expected a string"},
      {"start_node", R"({"deviceName":"Mac","models":"sdxl"})",
       "command `start_node`: invalid argument `models`: invalid type: string \"sdxl\", expected a sequence"},
      {"start_node", R"({"deviceName":"Mac","models":["a",1]})",
       "command `start_node`: invalid argument `models`: invalid type: integer `1`, expected a string"},
      {"start_node", R"({"deviceName":"Mac","models":[],"relayUrl":false})",
       "command `start_node`: invalid argument `relayUrl`: invalid type: boolean `false`, expected a string"},
      {"device_auth_poll", R"({"interval":5,"expiresIn":600})", "command `device_auth_poll`: missing argument `deviceCode`"},
      {"device_auth_poll", R"({"deviceCode":"dc","expiresIn":600})",
       "command `device_auth_poll`: missing argument `interval`"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":-1,"expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid value: integer `-1`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":1.5,"expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid type: floating point `1.5`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":5.0,"expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid type: floating point `5.0`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":5e0,"expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid type: floating point `5.0`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":1E3,"expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid type: floating point `1000.0`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":"5","expiresIn":600})",
       "command `device_auth_poll`: invalid argument `interval`: invalid type: string \"5\", expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":5})", "command `device_auth_poll`: missing argument `expiresIn`"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":5,"expiresIn":-600})",
       "command `device_auth_poll`: invalid argument `expiresIn`: invalid value: integer `-600`, expected u64"},
      {"device_auth_poll", R"({"deviceCode":"dc","interval":5,"expiresIn":6e2})",
       "command `device_auth_poll`: invalid argument `expiresIn`: invalid type: floating point `600.0`, expected u64"},
      {"install_capability_pack", "{}", "command `install_capability_pack`: missing argument `packId`"},
      {"install_capability_pack", R"({"packId":["fablet-tools"]})",
       "command `install_capability_pack`: invalid argument `packId`: invalid type: sequence, expected a string"},
      {"save_node_config", "{}", "command `save_node_config`: missing argument `config`"},
      {"save_node_config", R"({"config":"x"})",
       "command `save_node_config`: invalid argument `config`: invalid type: string \"x\", expected struct NodePreferences"},
      {"save_node_config", R"({"config":{"models":"sdxl"}})",
       "command `save_node_config`: invalid argument `config`: invalid type: string \"sdxl\", expected a sequence"},
      {"inspect_runtime_binaries", R"({"refresh":"yes"})",
       "command `inspect_runtime_binaries`: invalid argument `refresh`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const Reply answer = call(c.name, json::parse(c.args));
    EXPECT_EQ(answer, rejected(c.error));
    EXPECT_TRUE(json::parse(answer.json).is_string());
  }
  // No body ran: nothing was asked, saved, started or probed.
  EXPECT_TRUE(account_.token_requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "node-config.json"));
  EXPECT_FALSE(fs::exists(dir_ / "device-id"));
  EXPECT_FALSE(state_.running());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(Commands, StartNodePassesTheRelayUrlAsThePageSentIt) {
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> error;  // else the URL saved
    std::string saved;
  };
  const json base = {{"deviceName", "Studio"}, {"models", {"sdxl"}}};
  // Copies the base arguments, so no row changes another.
  const auto with = [&](json url) {
    json a = base;
    a["relayUrl"] = std::move(url);
    return a;
  };
  const Case cases[] = {
      {"absent: the built-in relay", base, std::nullopt, config::default_relay_url()},
      {"null: the built-in relay", with(nullptr), std::nullopt, config::default_relay_url()},
      {"a URL", with("wss://relay.test/agent/"), std::nullopt, "wss://relay.test/agent"},
      {"empty: a present text the body refuses", with(""), "Relay URL must use ws or wss", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A saved relay URL that only an absent argument could have kept.
    config::NodePreferences old;
    old.relay_url = "wss://old.test/agent";
    ASSERT_TRUE(config::save_preferences(node_files::NodeFiles(platform::ConfigDir::at(dir_.path())), old, nullptr).ok());

    const Reply answer = call("start_node", c.args);
    // A refused start must leave no trace: no session runs, and the file keeps the URL saved
    // before the call. There is nothing to stop, so the row ends here.
    if (c.error) {
      EXPECT_EQ(answer, rejected(*c.error));
      EXPECT_FALSE(state_.running());
      EXPECT_EQ(saved_settings().relay_url, "wss://old.test/agent");
      continue;
    }
    EXPECT_EQ(answer, resolved("null"));
    EXPECT_TRUE(state_.running());
    EXPECT_EQ(saved_settings().relay_url, c.saved);
    EXPECT_EQ(saved_settings().device_name, "Studio");
    // The rows share one node state. Without the stop and the wait, the next start would be
    // rejected as already running.
    EXPECT_EQ(call("stop_node"), resolved("null"));
    until_not_running();
  }
}

// Both commands that save the settings set aside a file of another schema before replacing it, and
// the page's log hears of it.
TEST_F(Commands, SavingCommandsSetAsideAnotherSchemasFileWithOneWarningInTheLog) {
  const std::string v2 = R"({"schema":"ostrel.node.config.v2","relayUrl":"wss://mine.example/agent"})";
  const json config = {{"deviceName", "Studio"}, {"models", {"sdxl"}}};
  for (const char* command : {"save_node_config", "start_node"}) {
    SCOPED_TRACE(command);
    // Written anew for each command, because the previous pass replaced it with settings of the
    // current schema.
    node_test::write_text(dir_ / "node-config.json", v2);
    // Events pile up over both passes, so the new warning is counted from here.
    const std::size_t before = events_->payloads(event_sink::kNodeLog).size();
    ::testing::internal::CaptureStderr();
    // start_node takes the settings as top-level arguments, save_node_config as one object under
    // `config`.
    const Reply answer = call(command, std::string_view(command) == "start_node" ? config : json{{"config", config}});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.ok) << answer;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // Matched by prefix, because the end of the name is not fixed.
      if (entry.path().filename().string().starts_with("node-config.json.other-schema-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(node_test::read_text(aside[0]), v2);
    EXPECT_EQ(saved_settings().device_name, "Studio");
    const std::vector<json> logs = events_->payloads(event_sink::kNodeLog);
    ASSERT_EQ(logs.size(), before + 1);
    const std::string line = "the settings file " + (dir_ / "node-config.json").string() +
                             R"( is of another schema ("ostrel.node.config.v2"); it is set aside as )" +
                             aside[0].string();
    EXPECT_EQ(logs.back(), (json{{"level", "warning"}, {"message", line}}));
    // Compared as a whole, so a second line on standard error would fail as well.
    EXPECT_EQ(said, "ostrel-node: " + line + "\n");
    // Only start_node leaves a session behind.
    if (state_.running()) {
      EXPECT_EQ(call("stop_node"), resolved("null"));
      until_not_running();
    }
    // Removed so that the next pass finds exactly one file, its own.
    fs::remove(aside[0]);
  }
}

// Traces every control status in order. A drain closes the gate, and a successful start opens it
// and reports the same payload as a resume. The rejected second start reports nothing. Each stop
// or sign-out gives two events, one when it is asked for and one when the session has ended. In
// all that makes eleven events.
TEST_F(Commands, ControlStatusAfterStopAndStartAndSignOutAndSignIn) {
  const json start = {{"deviceName", "Studio"}, {"models", json::array()}};
  EXPECT_EQ(call("drain_node"), resolved("null"));
  EXPECT_EQ(call("start_node", start), resolved("null"));
  EXPECT_EQ(call("node_running"), resolved("true"));
  EXPECT_EQ(gate_.current().accepting, true);
  // A second start while running and signed in.
  EXPECT_EQ(call("start_node", start), rejected("node already running"));

  EXPECT_EQ(call("stop_node"), resolved("null"));
  until_not_running();
  EXPECT_EQ(call("node_running"), resolved("false"));
  EXPECT_EQ(call("start_node", start), resolved("null"));
  EXPECT_EQ(gate_.current().accepting, true);

  EXPECT_EQ(call("sign_out"), resolved("null"));
  until_not_running();
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_EQ(call("auth_status"), resolved(R"({"signed_in":false})"));
  // The sign-out deleted the saved sign-in, and without a new one the next start would be refused.
  node_test::write_fresh_sign_in(dir_.path());
  EXPECT_EQ(call("start_node", start), resolved("null"));
  EXPECT_EQ(call("stop_node"), resolved("null"));
  until_not_running();
  // The stop's end is reported by the session task. Without this wait the resume below could be
  // recorded before it, and the order checked at the end would vary.
  until_last_control_status(kStopDone);
  // Drain and resume while stopped: their events still say running.
  EXPECT_EQ(call("resume_node"), resolved("null"));

  // Each stop and sign-out is reported done once its session has ended.
  EXPECT_EQ(control_statuses(), (std::vector<std::string>{kDrain, kResume, kStop, kStopDone, kResume, kSignOut,
                                                          kStopDone, kResume, kStop, kStopDone, kResume}));
}

TEST_F(Commands, OnlyTheCoreStripsSignInPrefixesAndTextsPassUnchanged) {
  // A saved sign-in that has expired and cannot be refreshed: no request is made, the file goes.
  const auto expired = [&] {
    deviceauth::TokenSet set;
    // The token expired 1000 seconds after the epoch, and the set is given no refresh token, so
    // there is nothing to renew it with.
    set.access_token = node_test::jwt_expiring_at(1'000);
    node_test::write_text(dir_ / "auth.json", deviceauth::write_token_set(set));
  };
  const json start = {{"deviceName", "Studio"}, {"models", json::array()}};

  fs::remove(dir_ / "auth.json");
  EXPECT_EQ(call("start_node", start), rejected("sign in with pellmark first"));
  EXPECT_EQ(call("list_relay_activity"), rejected("sign in with pellmark first"));
  expired();
  EXPECT_EQ(call("start_node", start), rejected("saved session expired; sign in with pellmark again"));
  // Written again because the failed start removed the file. Otherwise this call would get the
  // text for a missing sign-in instead of the one for an expired session.
  expired();
  EXPECT_EQ(call("list_relay_activity"), rejected("saved session expired; sign in with pellmark again"));
  EXPECT_FALSE(state_.running());

  // A body's own text, unchanged.
  const plugins::ManagedCapabilityPack* builtin = plugins::find_managed_pack("ostrel-subject-video");
  // Must hold before the title is read through the pointer below.
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(call("install_capability_pack", {{"packId", "nope"}}), rejected("unknown managed capability pack: nope"));
  EXPECT_EQ(call("install_capability_pack", {{"packId", "ostrel-subject-video"}}),
            rejected(builtin->title + " ships with the Node and cannot be installed separately"));
  // Covers the whole test: the expired sign-ins did not lead to a token request either.
  EXPECT_TRUE(account_.token_requests().empty());
}

TEST_F(Commands, DeviceSignInThroughTheAccountService) {
  account_.on_device_authorization(node_test::scripted({node_test::json_reply(
      200, R"({"user_code":"ABCD-EFGH","device_code":"dc-1","verification_uri":"https://accounts.test/device"})")}));
  // The replies are used in order, so the first poll is refused and the second is granted.
  account_.on_token(node_test::scripted(
      {node_test::json_reply(400, R"({"error":"access_denied","error_description":"The user refused"})"),
       node_test::json_reply(200, R"({"access_token":"at-2","refresh_token":"rt-2","token_type":"Bearer"})")}));
  fs::remove(dir_ / "auth.json");

  // Keys in the record's order, defaults and null filled in.
  EXPECT_EQ(call("device_auth_start"),
            resolved(R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"https://accounts.test/device",)"
                     R"("verification_uri_complete":null,"interval":5,"expires_in":600})"));
  const json poll = {{"deviceCode", "dc-1"}, {"interval", 0}, {"expiresIn", 600}};
  // The service's error code and its description are joined into one text, and the check after it
  // shows that a refusal saves no sign-in.
  EXPECT_EQ(call("device_auth_poll", poll), rejected("device authorization failed: access_denied The user refused"));
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_EQ(call("device_auth_poll", poll), resolved("null"));
  // Reads the file back to show that the token of the second reply was stored.
  const auto saved = deviceauth::load(dir_ / "auth.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "at-2");
  EXPECT_EQ(call("auth_status"), resolved(R"({"signed_in":true})"));
}

// The expected text comes from calling the library function directly with the same runtime and
// plugin settings. This checks that the command passes the record on unchanged; the checks on the
// parsed list then pin some of its content.
TEST_F(Commands, RuntimeAndPluginCommandsResolveWithTheBodysRecords) {
  fake_.pin(dir_ / "fake", node_test::runtime_scenario("ostrel 1.2.3", R"({"installedModels":[]})"));
  const commands::CommandContext c = context();

  const auto discovered = node_test::run_async(lib::discover_models(c.runtime));
  ASSERT_TRUE(discovered);
  EXPECT_EQ(call("discover_models"), resolved(lib::to_json(*discovered)));

  const auto packs = node_test::run_async(plugins::capability_packs(c.plugins));
  ASSERT_TRUE(packs);
  const Reply listed = call("list_capability_packs");
  EXPECT_EQ(listed, resolved(plugins::write_capability_packs(*packs)));
  const json list = json::parse(listed.json);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "fablet-tools");
}

TEST_F(Commands, InspectRuntimeBinariesRefreshesOnlyWhenAsked) {
  auto& rt = fake_.pin(dir_ / "fake", node_test::runtime_scenario("ostrel 1.2.3", R"({"installedModels":[]})"));
  // Parsing into `json` sorts the keys, so their order is checked on the raw text first: rfind()
  // from position 0 matches only at the very start.
  const auto version_of = [&](json args) {
    const Reply r = call("inspect_runtime_binaries", std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
    const json j = json::parse(r.json);
    // The text keeps the record's key order.
    EXPECT_EQ(r.json.rfind(R"({"selectedPath":)", 0), 0u) << r.json;
    return j["selectedVersion"];
  };
  EXPECT_EQ(version_of(json::object()), "1.2.3");
  // The number of runtime runs that one inspection needs is measured, not assumed, so the later
  // checks hold whatever it is.
  const std::size_t probes = rt.runs().size();
  EXPECT_GT(probes, 0u);

  // From here the runtime would report 2.0.0, so an answer of 1.2.3 can only be the remembered
  // one. An absent, null or false `refresh` keeps it, although each call builds a new context.
  rt.set_scenario(node_test::runtime_scenario("ostrel 2.0.0", R"({"installedModels":[]})"));
  EXPECT_EQ(version_of(json::object()), "1.2.3");
  EXPECT_EQ(version_of({{"refresh", nullptr}}), "1.2.3");
  EXPECT_EQ(version_of({{"refresh", false}}), "1.2.3");
  EXPECT_EQ(rt.runs().size(), probes);
  EXPECT_EQ(version_of({{"refresh", true}}), "2.0.0");
  // A refresh repeats the full inspection once: had the first needed 3 runs, the total would now
  // be 6.
  EXPECT_EQ(rt.runs().size(), 2 * probes);
}

}  // namespace
