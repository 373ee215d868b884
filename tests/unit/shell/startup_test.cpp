// Start-up without the toolkit: the setup hook's order and outcomes, the launch task's device name and
// failure log, and the close and second-launch rules.
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/recording_events.hpp"
#include "support/timer.hpp"
#include "testing/async_test.hpp"
#include "testing/bind_mount.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib::shell {
namespace {

using node_test::run_async;

// Appends the name of each window call to a list the test owns, so window calls and other steps
// that write to the same list show their order relative to each other.
class FakeWindow final : public MainWindow {
 public:
  explicit FakeWindow(std::vector<std::string>& calls) : calls_(calls) {}
  void show() override { calls_.push_back("show"); }
  void hide() override { calls_.push_back("hide"); }
  void focus() override { calls_.push_back("focus"); }

 private:
  // A reference, so the list must outlive the window. run_hook passes run.calls, which is how
  // "hide" ends up between "legacy" and "settings".
  std::vector<std::string>& calls_;
};

TEST(Startup, OnlyAWholeBackgroundArgumentCounts) {
  struct Case {
    std::vector<std::string> arguments;
    bool background;
  };
  // "--backgrounds" and "--background=1" both begin with the flag, so a prefix comparison would
  // wrongly accept them. A repeated flag still counts as one yes, and an empty list is a plain no.
  const std::vector<Case> cases{
      {{"/opt/ostrel-node"}, false},
      {{"/opt/ostrel-node", "--background"}, true},
      {{"/opt/ostrel-node", "--backgrounds"}, false},
      {{"/opt/ostrel-node", "--background=1"}, false},
      {{"/opt/ostrel-node", "-x", "--background", "--background"}, true},
      {{"--background"}, true},  // the program path is scanned too
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_background(c.arguments), c.background) << testing::PrintToString(c.arguments);
  }
}

// What one run of the hook leaves behind. The hook's lambdas hold references to it, so it has to
// outlive the run_hook call.
struct HookRun {
  std::vector<std::string> calls;
  std::vector<LaunchParameters> launches;
  // Shared with the AppHandle inside run_hook. The test keeps its own reference to read the lines
  // after that handle is gone.
  std::shared_ptr<node_test::RecordingEvents> events = std::make_shared<node_test::RecordingEvents>();
};

// Runs the hook with steps that only write their name to run.calls and return the given status.
// The window lives on this frame, so nothing may use it after the return; the launch step
// therefore only stores its parameters.
Status run_hook(HookRun& run, Status updates, Status legacy, std::vector<std::string> arguments, bool window) {
  FakeWindow fake(run.calls);
  app::AppHandle app;
  app.events = run.events;
  SetupHook hook{
      .install_updates =
          [&run, updates] {
            run.calls.push_back("updates");
            return updates;
          },
      .remove_legacy_state =
          [&run, legacy] {
            run.calls.push_back("legacy");
            return legacy;
          },
      .arguments = std::move(arguments),
      .main_window = window ? &fake : nullptr,
      .load_preferences =
          [&run] {
            // The values differ from one another, so a test that finds them in the launch
            // parameters knows that each was carried to its own field.
            run.calls.push_back("settings");
            config::NodePreferences p;
            p.device_name = "Studio";
            p.models = {"flux", "sdxl"};
            p.relay_url = "wss://relay.test/agent";
            return p;
          },
      .start_launch_task =
          [&run](LaunchParameters p) {
            run.calls.push_back("launch");
            run.launches.push_back(std::move(p));
          },
  };
  return run_setup_hook(app, hook);
}

TEST(Startup, TheSetupHookRunsItsStepsInOrder) {
  HookRun run;
  EXPECT_TRUE(run_hook(run, Status{}, Status{}, {"/opt/ostrel-node", "--background"}, true));
  // Comparing the whole list checks the order and also that no further step ran, such as a "show"
  // in a background start.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"updates", "legacy", "hide", "settings", "launch"}));
  ASSERT_EQ(run.launches.size(), 1u);
  EXPECT_EQ(run.launches[0].device_name, "Studio");
  EXPECT_EQ(run.launches[0].models, (std::vector<std::string>{"flux", "sdxl"}));
  EXPECT_EQ(run.launches[0].relay_url, "wss://relay.test/agent");
  EXPECT_TRUE(run.events->lines().empty());
}

TEST(Startup, AFailedCleanUpIsOneWarningAndAFailedUpdateStartStopsEverything) {
  HookRun warned;
  // There is neither the background argument nor a window here, so no "hide" is expected. The
  // failed clean-up still lets the hook load the settings, launch and return success.
  EXPECT_TRUE(run_hook(warned, Status{}, make_error("cannot remove runtime: busy"), {"/opt/ostrel-node"}, false));
  EXPECT_EQ(warned.calls, (std::vector<std::string>{"updates", "legacy", "settings", "launch"}));
  EXPECT_EQ(warned.events->lines(),
            (std::vector<std::string>{
                R"(node:log {"level":"warning","message":"legacy executor cleanup failed: cannot remove runtime: busy"})"}));

  HookRun failed;
  // The background argument and a window are both given, so "hide" would show up if the hook went
  // on after the failed update start. Only "updates" is recorded.
  const Status status = run_hook(failed, make_error("updater refused"), Status{}, {"--background"}, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "updater refused");
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"updates"}));
}

// A session loop that records the configuration it was started with and ends at once.
struct LoopRecord {
  // One entry for each session loop that ran: an empty list means the start failed before it got
  // that far.
  std::vector<app::NodeConfig> configs;
};

// Gives each test its own configuration directory, state, gate and recorders. launch() runs the
// task to its end, after which the test reads events_, said_ and record_.
class LaunchTask : public node_test::TempDirTest {
 protected:
  // Reads events_ at the time of the call, so a test that replaces the recorder gets the new one
  // in the next handle.
  app::AppHandle handle(async::Executor ex) {
    app::AppHandle app;
    app.config_dir = platform::ConfigDir::at(config_dir_);
    app.events = events_;
    app.executor = std::move(ex);
    // The lambda holds its own shared pointer instead of the fixture, so the record lives as long
    // as the loop function does.
    auto record = record_;
    app.session_loop = [record](app::AppHandle, app::NodeConfig c, async::WatchReceiver<bool>,
                                work_gate::DeviceWorkGate) -> async::Awaitable<void> {
      record->configs.push_back(std::move(c));
      co_return;
    };
    return app;
  }

  // Returns once the launch task has finished, so the recorders are complete by then. A failed
  // ASSERT in here leaves only this helper, not the calling test.
  void launch(LaunchParameters parameters) {
    // A coroutine lambda reaches its captures through the closure object, so the body is a local
    // that lasts until run_async is done with it.
    const auto body = [&]() -> async::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto task = launch_task(handle(ex), state_, gate_, std::move(parameters),
                              [this](const std::string& line) { said_.push_back(line); });
      co_await std::move(task);
    };
    ASSERT_TRUE(run_async(body()));
  }

  // Keeps the order of the lines and leaves out other events, so that callers can compare the
  // result exactly.
  std::vector<std::string> logs_and_statuses() const {
    std::vector<std::string> out;
    for (const std::string& line : events_->lines()) {
      if (line.starts_with("node:log") || line.starts_with("node:status")) out.push_back(line);
    }
    return out;
  }

  // Below the test's directory, so that what is mounted there goes with the test.
  std::filesystem::path config_dir_ = [this] {
    std::filesystem::create_directories(dir_.path() / "config");
    return dir_.path() / "config";
  }();
  // What the task hands to its callback, kept apart from events_ so that a test can tell which of
  // the two a text reached.
  std::vector<std::string> said_;

  std::shared_ptr<node_test::RecordingEvents> events_ = std::make_shared<node_test::RecordingEvents>();
  std::shared_ptr<LoopRecord> record_ = std::make_shared<LoopRecord>();
  lib::NodeState state_;
  work_gate::DeviceWorkGate gate_;
};

TEST_F(LaunchTask, AnEmptyDeviceNameStartsTheNodeAsOstrelNode) {
  // Needed before the launch: without a sign-in the start fails before any session loop runs, as
  // the next test shows.
  node_test::write_fresh_sign_in(config_dir_);
  launch(LaunchParameters{.device_name = "", .models = {"sdxl"}, .relay_url = "wss://relay.test/agent"});
  ASSERT_EQ(record_->configs.size(), 1u);
  EXPECT_EQ(record_->configs[0].device_name, "ostrel node");
  EXPECT_EQ(record_->configs[0].relay_url, "wss://relay.test/agent");
  EXPECT_EQ(record_->configs[0].models, (std::vector<std::string>{"sdxl"}));
  for (const std::string& line : events_->lines()) EXPECT_EQ(line.find("node:log"), std::string::npos) << line;
}

TEST_F(LaunchTask, NotSignedInIsOneErrorLogWithoutItsPrefix) {
  launch(LaunchParameters{.device_name = "Studio", .models = {}, .relay_url = "wss://relay.test/agent"});
  EXPECT_TRUE(record_->configs.empty());
  std::vector<std::string> logs;
  for (const std::string& line : events_->lines()) {
    if (line.starts_with("node:log")) logs.push_back(line);
  }
  EXPECT_EQ(logs, (std::vector<std::string>{R"(node:log {"level":"error","message":"sign in with pellmark first"})"}));
  EXPECT_FALSE(state_.running());
}

// The same failure as above, seen from the callback. Settings that cannot be saved, in the test
// below, reach both places.
TEST_F(LaunchTask, NotSignedInIsSaidOnlyToThePage) {
  launch(LaunchParameters{.device_name = "Studio", .models = {}, .relay_url = "wss://relay.test/agent"});
  EXPECT_TRUE(said_.empty());
}

// A configuration directory that takes no file (read-only, or on a full file system): the start fails
// with the writer's text, which names the file, said once to the page's log and once on the program's
// standard error, and no status; a Start once the cause is gone starts the node.
TEST_F(LaunchTask, SettingsThatCannotBeSavedAreSaidOnceOnStandardErrorAndAStartAfterTheCauseWorks) {
  namespace fs = std::filesystem;
  // Permission bits do not stop root from writing, so root needs a read-only mount where another
  // user only loses the write permission. The error text differs accordingly.
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<bool(node_test::BindMounts&)> plant;  // false: this user cannot make it
    std::function<void(node_test::BindMounts&)> cure;
    std::string reason;
  };
  const fs::path dir = config_dir_;
  const Case cases[] = {
      {"a read-only directory",
       [&](node_test::BindMounts& mounts) {
         // The sign-in goes in first: once the directory takes no more files it could not be
         // written, and the start would fail for the wrong reason.
         node_test::write_fresh_sign_in(dir);
         if (root_user) return mounts.make_read_only(dir);
         // Read and execute let the start find and read the sign-in, while creating a file fails.
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       [&](node_test::BindMounts& mounts) {
         // The mount has to go before the permissions are set, because changing them on a
         // read-only file system fails too.
         if (root_user) mounts.detach_all();
         fs::permissions(dir, fs::perms::owner_all);
       },
       root_user ? "Read-only file system" : "Permission denied"},
      {"a full file system",
       [&](node_test::BindMounts& mounts) { return mounts.make_full(dir, [&] { node_test::write_fresh_sign_in(dir); }); },
       [&](node_test::BindMounts&) { fs::remove(dir / "filler"); }, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<node_test::RecordingEvents>();
    said_.clear();
    state_ = lib::NodeState();
    fs::remove_all(dir);
    fs::create_directories(dir);
    node_test::BindMounts mounts(dir_.path());
    if (!c.plant(mounts)) {
      std::cerr << "skipped " << c.name << ": this user cannot make it\n";
      continue;
    }
    // The start gets as far as writing the settings and fails there, so no session loop runs and
    // the state is not left running.
    launch(LaunchParameters{.device_name = "Studio", .models = {"sdxl"}, .relay_url = "wss://relay.test/agent"});
    EXPECT_TRUE(record_->configs.empty());
    EXPECT_FALSE(state_.running());
    ASSERT_EQ(said_.size(), 1u);
    const std::string& text = said_[0];
    EXPECT_TRUE(text.starts_with("failed to ")) << text;
    // Only the beginning of the temporary file's name is looked for; what follows the dash is not
    // fixed here.
    EXPECT_NE(text.find((dir / "node-config.tmp-").string()), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.reason)) << text;
    // dump() escapes the path just as a log line needs it. The exact comparison also shows that no
    // status line was sent.
    EXPECT_EQ(logs_and_statuses(),
              (std::vector<std::string>{"node:log " + nlohmann::json{{"level", "error"}, {"message", text}}.dump()}));

    c.cure(mounts);
    // Calls start_node directly instead of the launch task, with the same state and gate, to show
    // that the failed start left nothing behind that blocks a new one.
    const auto starting = [&]() -> async::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto start = lib::start_node(handle(ex), state_, gate_, "Studio", {"sdxl"}, std::string("wss://relay.test/agent"));
      const Status started = co_await std::move(start);
      EXPECT_TRUE(started) << started.error().message();
      // The session loop may run only after start_node has returned, so this waits for its record,
      // at most 200 times 10 ms, or 2 seconds.
      for (int i = 0; i < 200 && record_->configs.empty(); ++i) {
        auto waiting = async::sleep_for(std::chrono::milliseconds(10));
        co_await std::move(waiting);
      }
    };
    ASSERT_TRUE(run_async(starting()));
    EXPECT_EQ(record_->configs.size(), 1u) << "the session was started";
    EXPECT_TRUE(fs::exists(dir / "node-config.json"));
    EXPECT_EQ(said_.size(), 1u);
    // record_ is shared by the cases, and the next one expects it to be empty after its failed
    // start.
    record_->configs.clear();
  }
}

TEST(Startup, ACloseWhileRunningHidesAndASecondLaunchShowsAndFocuses) {
  std::vector<std::string> calls;
  FakeWindow window(calls);
  lib::NodeState state;
  EXPECT_FALSE(veto_close(state, window)) << "stopped: the close proceeds";
  EXPECT_TRUE(calls.empty());
  // The start is claimed before it is marked as running; from then on a close is vetoed and hides
  // the window instead.
  ASSERT_TRUE(state.try_claim_start());
  state.mark_running();
  EXPECT_TRUE(veto_close(state, window));
  EXPECT_EQ(calls, (std::vector<std::string>{"hide"}));
  second_launch(&window);
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "show", "focus"}));
  second_launch(nullptr);  // no window: nothing
}

TEST(Startup, TheContextThreadHasItsLargeStackAndIsJoined) {
  std::size_t stack = 0;
  bool ran = false;
  // A failed ASSERT in here ends only the lambda, so `ran` stays false and the check below reports
  // it. Reading both locals afterwards relies on the thread having been joined.
  const Status status = run_on_context_thread([&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    ran = true;
  });
  EXPECT_TRUE(status);
  EXPECT_TRUE(ran);
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_TRUE(build_application_context()) << "the command table is whole";
}

}  // namespace
}  // namespace node_lib::shell
