// Start, stop, sign-out, drain and resume against real files, the real gate and a session loop of
// the tests' own that behaves as the relay agent's does: it holds the activity assertion, watches
// the stop signal, cancels running work when its session ends and reports "stopped".
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/recording_events.hpp"
#include "core/lifecycle.hpp"
#include "core/node_files.hpp"
#include "core/process_activity.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/task.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"
#include "testing/async_test.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/threads.hpp"

namespace {

using namespace node_lib;
using namespace std::chrono_literals;
using node_test::read_text;
using node_test::run_async;
using node_test::write_text;
using work_gate::DeviceWorkGate;
using work_gate::WorkGateState;
namespace fs = std::filesystem;

// Linux keeps at most 15 characters of a thread name, so the full name would never match a running
// thread.
const std::string kActivityThread = std::string(process_activity::kOwnerThreadName.substr(0, 15));

// Recorded lines are the event name, a space and the dumped payload. The JSON library sorts object
// keys, so the keys here must be in alphabetical order for the comparison to hold.
const std::string kStopPayload =
    R"(node:control-status {"accepting":false,"message":"Stopping after current work","phase":"draining","running":true})";
const std::string kSignOutPayload =
    R"(node:control-status {"accepting":false,"message":"Canceling active work and signing out","phase":"draining","running":true})";
// A start reopens the gate and says so, before its loop begins.
const std::string kResumePayload =
    R"(node:control-status {"accepting":true,"message":"Waiting for work","phase":"idle","running":true})";
const std::string kConnecting = R"(node:status {"connected":false,"message":"connecting","running":true})";
const std::string kStopped = R"(node:status {"connected":false,"message":"stopped","running":false})";
// Once a stop or sign-out has ended the session (or found none), the page learns that it is done.
const std::string kStopDonePayload =
    R"(node:control-status {"accepting":false,"message":"stopped","phase":"stopped","running":false})";

// What the test loop saw; shared with the loop, which may run on another thread.
struct LoopProbe {
  // The loop can wait for the stop signal, return straight after announcing itself, or fail before
  // it announces anything.
  enum class Mode { until_stopped, ends_by_itself, throws };
  Mode mode = Mode::until_stopped;

  // Guards configs and log. The mode is read without it, so a test sets the mode before it starts
  // a loop.
  std::mutex m;
  // One entry for each run of the loop, which is why its size serves as the number of runs.
  std::vector<app::NodeConfig> configs;
  std::vector<std::string> log;
  // Set when the session ends, as the agent cancels its running requests.
  async::CancelFlag requests_cancelled;

  void mark(std::string what) {
    std::lock_guard lock(m);
    log.push_back(std::move(what));
  }
  // Returns a copy, so the caller can compare it while the loop goes on writing.
  std::vector<std::string> marks() {
    std::lock_guard lock(m);
    return log;
  }
  std::size_t runs() {
    std::lock_guard lock(m);
    return configs.size();
  }
};

// The parameters are taken by value and so live in the coroutine's own frame; references could
// dangle once the caller returns and the loop is still suspended.
async::Awaitable<void> probe_loop(std::shared_ptr<LoopProbe> probe, app::AppHandle app,
                                  app::NodeConfig config, async::WatchReceiver<bool> stop,
                                  DeviceWorkGate) {
  // Held until the coroutine ends, by return or by exception. The tests look for its owner thread
  // by name to see that it was taken and given back.
  auto activity = process_activity::platform::begin_node_runtime_activity();
  {
    std::lock_guard lock(probe->m);
    probe->configs.push_back(config);
  }
  probe->mark("loop started");
  // Thrown after the run is recorded but before "connecting" is sent, so a failing run is counted
  // and yet leaves no status of its own.
  if (probe->mode == LoopProbe::Mode::throws) throw std::runtime_error("Could not start the native Node activity owner");
  app.emit(event_sink::kNodeStatus, nlohmann::json{{"connected", false}, {"message", "connecting"}, {"running", true}});
  if (probe->mode == LoopProbe::Mode::until_stopped) {
    auto is_set = [](bool v) { return v; };
    auto stopped = stop.wait_for(is_set);
    co_await std::move(stopped);
    // Marked before the requests are cancelled, so the log shows whether a request ended because
    // of the stop or before it.
    probe->mark("stop seen");
  }
  probe->requests_cancelled.cancel();
  app.emit(event_sink::kNodeStatus, nlohmann::json{{"connected", false}, {"message", "stopped"}, {"running", false}});
}

class NodeLifecycle : public node_test::TempDirTest {
 protected:
  // A fresh sign-in needs no refresh, so a start in these tests does not contact an account
  // service unless a test replaces the file.
  void SetUp() override { node_test::write_fresh_sign_in(dir_.path()); }

  app::AppHandle handle(async::Executor ex = {}) {
    app::AppHandle app;
    app.config_dir = platform::ConfigDir::at(dir_.path());
    app.events = events_;
    app.executor = std::move(ex);
    // The loop function captures the shared pointer and not the fixture, so the probe stays alive
    // as long as any handle or running loop uses it.
    auto probe = probe_;
    app.session_loop = [probe](app::AppHandle a, app::NodeConfig c, async::WatchReceiver<bool> s,
                               DeviceWorkGate g) {
      return probe_loop(probe, std::move(a), std::move(c), std::move(s), std::move(g));
    };
    return app;
  }

  // Starts the node with the defaults of these tests; the command's result.
  async::Awaitable<Status> start(std::optional<std::string> relay_url = std::nullopt) {
    // The session is given the caller's own executor, so the loop makes progress only while the
    // test's coroutine is suspended.
    auto ex = co_await boost::asio::this_coro::executor;
    // The duplicate and the blanks are deliberate: the loop must receive the list as it is, while
    // the settings file must hold it trimmed, sorted and without repeats.
    std::vector<std::string> models{"sdxl", " flux ", "sdxl"};
    auto starting = lib::start_node(handle(ex), state_, gate_, "Studio Mac", std::move(models), std::move(relay_url));
    co_return co_await std::move(starting);
  }

  // Waits until the events so far plus the two "stopped" statuses (loop, then task) and the stopped
  // control status have arrived.
  async::Awaitable<void> until_ended(std::size_t events_before_stops) {
    // The number counts all events since the fixture was made, not those since the last wait. A
    // test that runs several sessions has to pass the growing total.
    auto waiting = events_->wait_for_count(events_before_stops + 3);
    co_await std::move(waiting);
  }

  std::shared_ptr<node_test::RecordingEvents> events_ = std::make_shared<node_test::RecordingEvents>();
  std::shared_ptr<LoopProbe> probe_ = std::make_shared<LoopProbe>();
  lib::NodeState state_;
  // Copies share one state, so a session or an observer given a copy sees what happens to this
  // gate.
  DeviceWorkGate gate_;
};

WorkGateState gate_state(std::string source, std::string job, bool busy, bool accepting) {
  return WorkGateState{std::move(source), std::move(job), busy, accepting};
}
const WorkGateState kIdle = gate_state("", "", false, true);
// A drained gate with no job reports itself as busy under a source and job name of its own. While
// a request still runs, the state names that request instead, with accepting already false.
const WorkGateState kDraining = gate_state("node-control", "draining", true, false);

TEST_F(NodeLifecycle, StartSavesSettingsRunsTheLoopAndStopEndsItWithTwoStoppedStatuses) {
  struct Case {
    const char* name;
    std::optional<std::string> relay_url;
    std::string loop_url;   // what the loop is given
    std::string saved_url;  // what the settings file holds
  };
  const Case cases[] = {
      {"no relay URL: the built-in one replaces the saved one", std::nullopt, config::default_relay_url(),
       config::default_relay_url()},
      {"a relay URL is given to the loop unchanged", "wss://relay.test/agent/", "wss://relay.test/agent/",
       "wss://relay.test/agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::NodePreferences old;
    // Values that differ from those of the start, so that leftovers would be visible in the saved
    // file.
    old.relay_url = "wss://old.test/agent";
    old.device_name = "Old";
    ASSERT_TRUE(config::save_preferences(node_files::NodeFiles(platform::ConfigDir::at(dir_.path())), old, nullptr).ok());
    // Without the file the start has to create an identifier, and the second case cannot reuse the
    // one from the first.
    fs::remove(dir_ / "device-id");
    gate_.begin_drain();  // a start opens the gate again
    const std::size_t before = events_->events().size();
    const std::size_t runs_before = probe_->runs();

    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start(c.relay_url);
      const Status started = co_await std::move(starting);
      EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
      // True as soon as the start returns; the loop itself may not have run yet.
      EXPECT_TRUE(lib::node_running(state_));
      EXPECT_EQ(gate_.current(), kIdle);

      // Let the loop start; it announces "connecting" after the start's resume.
      auto connecting = events_->wait_for_count(before + 2);
      co_await std::move(connecting);
      // One owner thread proves that the loop holds the assertion while it runs; after the stop
      // the same name must be gone.
      EXPECT_EQ(node_test::count_threads_named(kActivityThread), 1u);

      auto ex = co_await boost::asio::this_coro::executor;
      auto stopping = lib::stop_node(handle(ex), state_, gate_);
      co_await std::move(stopping);
      // The three events before the stops are the resume, "connecting" and the stop announcement.
      auto ended = until_ended(before + 3);
      co_await std::move(ended);
    };
    ASSERT_TRUE(run_async(body()));

    EXPECT_FALSE(lib::node_running(state_));
    EXPECT_TRUE(node_test::no_thread_named(kActivityThread));
    // A finished stop leaves the gate closed; only a later start or resume opens it again.
    EXPECT_EQ(gate_.current(), kDraining);

    const config::NodePreferences saved = config::load_preferences(node_files::NodeFiles(platform::ConfigDir::at(dir_.path())));
    // The saved address loses its trailing slash while the loop gets the address as typed, which
    // is why the table has two columns.
    EXPECT_EQ(saved.relay_url, c.saved_url);
    EXPECT_EQ(saved.device_name, "Studio Mac");
    EXPECT_EQ(saved.models, (std::vector<std::string>{"flux", "sdxl"}));

    ASSERT_EQ(probe_->runs(), runs_before + 1);
    const app::NodeConfig& given = probe_->configs.back();
    // The device identifier is compared with the file, so the loop must have been given the same
    // one that was stored.
    const app::NodeConfig expected{c.loop_url, dir_ / "auth.json", "Studio Mac", read_text(dir_ / "device-id"),
                                     {"sdxl", " flux ", "sdxl"}};
    EXPECT_EQ(given, expected);
    EXPECT_TRUE(given.device_id.rfind("node-", 0) == 0) << given.device_id;

    auto lines = events_->lines();
    // Events pile up over the cases, so those of earlier cases are cut off before the comparison.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // "Stopped" comes twice, first from the loop and then from the task that ran it. The control
    // status follows last, when the stop has nothing left to wait for.
    EXPECT_EQ(lines, (std::vector<std::string>{kResumePayload, kConnecting, kStopPayload, kStopped, kStopped,
                                               kStopDonePayload}));
  }
}

TEST_F(NodeLifecycle, StartWhileRunningIsRefusedAndChangesNothing) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto first = start();
    EXPECT_TRUE((co_await std::move(first)).ok());
    // The content after the first start is the reference; the second start brings another relay
    // address, which must not reach the file.
    const std::string settings = read_text(dir_ / "node-config.json");
    // Removing the identifier and draining the gate make side effects visible: a start that went
    // too far before refusing would recreate the file or reopen the gate.
    fs::remove(dir_ / "device-id");
    gate_.begin_drain();

    auto second = start("wss://other.test/agent");
    const Status refused = co_await std::move(second);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().message(), "node already running");
    }
    EXPECT_EQ(read_text(dir_ / "node-config.json"), settings);
    EXPECT_FALSE(fs::exists(dir_ / "device-id"));
    EXPECT_EQ(gate_.current(), kDraining);
    EXPECT_TRUE(lib::node_running(state_));

    auto ex = co_await boost::asio::this_coro::executor;
    auto stopping = lib::stop_node(handle(ex), state_, gate_);
    co_await std::move(stopping);
    auto ended = until_ended(3);  // the resume, "connecting" and the stop announcement came first
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));
  EXPECT_EQ(probe_->runs(), 1u);
  EXPECT_FALSE(lib::node_running(state_));
}

TEST_F(NodeLifecycle, OverlappingStartsFromTwoThreadsStartOneLoop) {
  // It outlives the starting threads, which matters because each run_async below ends with its
  // start while the session has to go on.
  async::NodeExecutor node;  // the session task runs here, as on the node executor
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Both threads wait here until the other has arrived, so the two starts overlap as closely as
    // possible. Several rounds raise the chance of hitting an unlucky order.
    std::latch go(2);
    std::vector<std::optional<Status>> results(2);
    const auto starter = [&](std::size_t i) {
      go.arrive_and_wait();
      auto starting = lib::start_node(handle(node.executor()), state_, gate_, "Studio Mac", {"sdxl"}, std::nullopt);
      // Each thread writes its own element of a vector that does not grow, so no lock is needed;
      // the joins make the results visible here.
      results[i] = run_async(std::move(starting));
    };
    std::thread a(starter, 0);
    std::thread b(starter, 1);
    a.join();
    b.join();
    ASSERT_TRUE(results[0] && results[1]);
    const int ok = int(results[0]->ok()) + int(results[1]->ok());
    // Exactly one may win: two would mean two loops, and none would mean that the starts blocked
    // each other.
    EXPECT_EQ(ok, 1);
    for (const auto& r : results) {
      if (!r->ok()) {
        EXPECT_EQ(r->error().message(), "node already running");
      }
    }
    const std::size_t before = events_->events().size();
    auto stopping = lib::stop_node(handle(node.executor()), state_, gate_);
    ASSERT_TRUE(run_async(std::move(stopping)));
    // The stop announcement, possibly "connecting" if the loop had not begun, then two stops.
    auto ended = [&]() -> async::Awaitable<void> {
      for (;;) {
        auto lines = events_->lines();
        std::size_t stops = 0;
        // Counts full lines, so the control status with the message "stopped" is not taken for one
        // of the two session statuses.
        for (std::size_t i = before; i < lines.size(); ++i) stops += lines[i] == kStopped;
        if (stops == 2) co_return;
        // Waits for one event more than the copy just examined, then looks at the whole list
        // again, as the new event need not be a stop.
        auto next = events_->wait_for_count(lines.size() + 1);
        co_await std::move(next);
      }
    };
    ASSERT_TRUE(run_async(ended()));
    EXPECT_FALSE(lib::node_running(state_));
    // Runs add up over the rounds, one for each, so the losing start never reached the loop.
    EXPECT_EQ(probe_->runs(), static_cast<std::size_t>(round + 1));
  }
}

TEST_F(NodeLifecycle, FailedStartsLeaveTheNodeStoppedWithoutDeviceIdentifier) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> relay_url;
    std::string error;
  };
  // The first case fails on the address although the sign-in is good, the second on the missing
  // sign-in although no address is given. Each failure therefore has one cause.
  const Case cases[] = {
      {"relay URL refused by the settings writer", true, "https://relay.test/agent", "Relay URL must use ws or wss"},
      {"not signed in: the text without its prefix", false, std::nullopt, "sign in with pellmark first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.signed_in) fs::remove(dir_ / "auth.json");
    const auto failed = run_async(start(c.relay_url));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().message(), c.error);
    EXPECT_FALSE(lib::node_running(state_));
    // Neither failure may leave files behind: an identifier or settings written before the refusal
    // would outlast a start that never happened.
    EXPECT_FALSE(fs::exists(dir_ / "device-id"));
    EXPECT_FALSE(fs::exists(dir_ / "node-config.json"));
    EXPECT_EQ(probe_->runs(), 0u);
    // Restores what the second case removed, for the start after the loop.
    node_test::write_fresh_sign_in(dir_.path());
  }

  // The refused start gave up its claim: the next one runs.
  const auto body = [&]() -> async::Awaitable<void> {
    auto starting = start("wss://relay.test/agent");
    EXPECT_TRUE((co_await std::move(starting)).ok());
    auto ex = co_await boost::asio::this_coro::executor;
    auto stopping = lib::stop_node(handle(ex), state_, gate_);
    co_await std::move(stopping);
    auto ended = until_ended(3);  // the resume, "connecting" and the stop announcement
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));
  EXPECT_EQ(probe_->runs(), 1u);
}

TEST_F(NodeLifecycle, WithoutAConfigurationDirectoryStartAndSignOutReturnItsText) {
  app::AppHandle app = handle();
  // The directory is worked out by a function that fails, as happens when no home directory is
  // known.
  app.config_dir = platform::ConfigDir([] { return Result<fs::path>(Error("no home directory")); });
  auto starting = lib::start_node(app, state_, gate_, "Studio Mac", {}, std::nullopt);
  const auto started = run_async(std::move(starting));
  // The first part checks that the command finished at all, the second that it failed; without the
  // first, reading the result would be undefined.
  ASSERT_TRUE(started && !started->ok());
  EXPECT_EQ(started->error().message(), "no home directory");
  auto leaving = lib::sign_out(app, state_, gate_);
  const auto left = run_async(std::move(leaving));
  ASSERT_TRUE(left && !left->ok());
  EXPECT_EQ(left->error().message(), "no home directory");
  EXPECT_FALSE(lib::node_running(state_));
}

TEST_F(NodeLifecycle, StartReadsTheDeviceIdentifierOffTheExecutor) {
  // A FIFO as the device identifier: opening it for reading waits for a writer, so a read done on the
  // executor would stall every other handler there until the writer came.
  const fs::path fifo = dir_ / "device-id";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Atomic because the writer thread and the executor both use them. The plain flag below is
  // written by the thread and read only after its join.
  std::atomic<bool> reader_waiting{false};
  std::atomic<bool> executor_ran{false};
  bool executor_ran_during_read = false;
  std::thread writer([&] {
    // Both sides give up after about ten seconds, so a read that does block the executor ends in a
    // failed check and not in a hung test.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    int fd = -1;
    // A non-blocking open for writing succeeds only once a reader has the FIFO open.
    while (fd < 0 && std::chrono::steady_clock::now() < give_up) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    reader_waiting = true;
    while (!executor_ran && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    // The writer keeps the FIFO open without writing until the executor has moved, so the reader
    // is still waiting at this point. A true value means that other handlers ran during the read.
    executor_ran_during_read = executor_ran;
    const std::string id = "node-fifo-1\n";
    EXPECT_EQ(::write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
    ::close(fd);
  });

  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto watch = [&]() -> async::Awaitable<void> {
      // 2000 pauses of 5 milliseconds are the same ten seconds. The pause suspends only this
      // coroutine, leaving the executor free for the start.
      for (int i = 0; i < 2000 && !reader_waiting; ++i) co_await async::sleep_for(5ms);
      executor_ran = reader_waiting.load();
    };
    // Spawned before the start, so that it is already queued on the executor when the read begins.
    auto watcher = async::spawn_task(ex, watch());
    auto starting = start();
    const Status started = co_await std::move(starting);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    auto watched = watcher.join();
    const auto joined = co_await std::move(watched);
    EXPECT_TRUE(joined.ok());

    auto stopping = lib::stop_node(handle(ex), state_, gate_);
    co_await std::move(stopping);
    auto ended = until_ended(3);  // the resume, "connecting" and the stop announcement
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));
  // Joined before the flag is read, and before the locals it refers to go out of scope.
  writer.join();
  EXPECT_TRUE(executor_ran_during_read);
  ASSERT_EQ(probe_->runs(), 1u);
  // The line break sent through the FIFO is not part of the identifier.
  EXPECT_EQ(probe_->configs.back().device_id, "node-fifo-1");
}

TEST_F(NodeLifecycle, StopWaitsForTheRunningRequestBeforeFiring) {
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto starting = start();
    EXPECT_TRUE((co_await std::move(starting)).ok());
    // Takes the device as a relay request would, so the stop has running work to wait for.
    auto taking = gate_.acquire("relay", "req-1");
    work_gate::WorkPermit request = co_await std::move(taking);

    auto stop_task = async::spawn_task(ex, lib::stop_node(handle(ex), state_, gate_));
    auto announced = events_->wait_for_count(3);  // the resume, "connecting", then the stop announcement
    co_await std::move(announced);
    // Gives a stop that fired too early time to show itself; the loop would then have marked "stop
    // seen".
    co_await async::sleep_for(50ms);
    EXPECT_FALSE(stop_task.is_finished());
    EXPECT_EQ(probe_->marks(), (std::vector<std::string>{"loop started"}));
    // The gate already refuses new work but still names the running request, so draining does not
    // take the device away from it.
    EXPECT_EQ(gate_.current(), gate_state("relay", "req-1", true, false));

    // Marked before the release, because the release may let the stop go ahead at once and the
    // order of the marks is the proof.
    probe_->mark("request released");
    request.release();
    auto joining = stop_task.join();
    EXPECT_TRUE((co_await std::move(joining)).ok());
    auto ended = until_ended(3);  // the resume, "connecting" and the stop announcement
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));
  EXPECT_EQ(probe_->marks(), (std::vector<std::string>{"loop started", "request released", "stop seen"}));
  EXPECT_EQ(gate_.current(), kDraining);
  EXPECT_FALSE(lib::node_running(state_));
}

TEST_F(NodeLifecycle, SignOutCancelsRunningWorkWaitsForTheDeviceThenDeletesTheSignIn) {
  // These are what a sign-out has to remove besides the sign-in file itself.
  fs::create_directories(dir_ / "runtime" / "bin");
  write_text(dir_ / "fablet-executor-credentials.json", "{}");
  bool signed_in_when_released = false;
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto starting = start();
    EXPECT_TRUE((co_await std::move(starting)).ok());
    auto announced = events_->wait_for_count(2);  // the resume, then "connecting"
    co_await std::move(announced);

    // A request that holds the device until the session's end cancels it.
    auto taking = gate_.acquire("relay", "req-2");
    work_gate::WorkPermit permit = co_await std::move(taking);
    const auto request = [&](work_gate::WorkPermit held) -> async::Awaitable<void> {
      // The request ends only through this flag, which the loop sets after it sees the stop
      // signal. A sign-out that first waited for a free device, as a plain stop does, would wait
      // forever here.
      auto cancelled = async::until_cancelled(probe_->requests_cancelled.subscribe());
      co_await std::move(cancelled);
      // Noted before the device is given back: the sign-in must still exist then, as deletion
      // comes after the running work has ended.
      signed_in_when_released = fs::exists(dir_ / "auth.json");
      probe_->mark("request released");
      // Releasing the permit is what lets the sign-out take the device and go on to delete the
      // files.
      held.release();
    };
    auto request_task = async::spawn_task(ex, request(std::move(permit)));

    auto leaving = lib::sign_out(handle(ex), state_, gate_);
    const Status left = co_await std::move(leaving);
    EXPECT_TRUE(left.ok());
    EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
    auto ended = until_ended(3);  // the resume, "connecting" and the sign-out announcement
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));
  // The reverse of the plain stop, where the request is released before the stop is seen.
  EXPECT_EQ(probe_->marks(), (std::vector<std::string>{"loop started", "stop seen", "request released"}));
  EXPECT_TRUE(signed_in_when_released);
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_FALSE(fs::exists(dir_ / "runtime"));
  EXPECT_FALSE(fs::exists(dir_ / "fablet-executor-credentials.json"));
  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{kResumePayload, kConnecting, kSignOutPayload, kStopped, kStopped,
                                      kStopDonePayload}));
  EXPECT_EQ(gate_.current(), kDraining);
  EXPECT_FALSE(lib::node_running(state_));

  // Signed out already: nothing to delete is no failure.
  auto again = lib::sign_out(handle(), state_, gate_);
  const auto second = run_async(std::move(again));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ok());
}

TEST_F(NodeLifecycle, SignOutLeavesNoFileThatHoldsTheToken) {
  // An earlier save killed before its rename, and one still under way in this process: both
  // temporary files hold the refresh token as well.
  const std::string token = "refresh-1";
  // Makes sure that the token really is in the file, since the search at the end would otherwise
  // find nothing and prove nothing.
  ASSERT_NE(read_text(dir_ / "auth.json").find(token), std::string::npos);
  const auto path = dir_ / "auth.json";
  node_test::leave_interrupted_save(path, read_text(path));
  // The name carries this process's own id, as a save still under way here would, in contrast to
  // the one left by an ended process.
  write_text(dir_ / ("auth.tmp-" + std::to_string(::getpid()) + "-1"), read_text(path));

  auto leaving = lib::sign_out(handle(), state_, gate_);
  const auto left = run_async(std::move(leaving));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->ok());
  // Searches the content of every regular file below the directory, so a copy under an unexpected
  // name is found too.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_text(e.path()).find(token), std::string::npos) << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(NodeLifecycle, ControlStatusesInOrder) {
  const app::AppHandle app = handle();
  // Draining and resuming finish within the call, so the gate can be checked right after each of
  // them.
  lib::drain_node(app, gate_);
  EXPECT_EQ(gate_.current(), kDraining);
  lib::resume_node(app, gate_);
  EXPECT_EQ(gate_.current(), kIdle);
  // Nothing runs: the stop drains, takes and returns the free device, finds no signal and is done.
  auto stopping = lib::stop_node(app, state_, gate_);
  ASSERT_TRUE(run_async(std::move(stopping)));
  EXPECT_EQ(gate_.current(), kDraining);
  EXPECT_FALSE(lib::node_running(state_));
  // There is no node status among these lines, because no session ran that could report one.
  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{
                R"(node:control-status {"accepting":false,"message":"Finishing active work; no new jobs will be claimed","phase":"draining","running":true})",
                R"(node:control-status {"accepting":true,"message":"Waiting for work","phase":"idle","running":true})",
                kStopPayload, kStopDonePayload}));
}

// Forwards every event and notes the gate's state at the moment each control status is sent.
class GateWitness final : public event_sink::NodeEvents {
 public:
  GateWitness(std::shared_ptr<node_test::RecordingEvents> inner, DeviceWorkGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    if (name == event_sink::kNodeControlStatus) {
      // Events may come from more than one thread. The state is read under the lock, so entries
      // are stored in the order in which they were observed.
      std::lock_guard lock(m_);
      seen_.push_back(gate_.current());
    }
    // Forwarded after the state is stored, so once a test has waited for the event in the
    // recorder, the matching entry is already there.
    inner_->emit_event(name, payload);
  }
  std::vector<WorkGateState> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::shared_ptr<node_test::RecordingEvents> inner_;
  DeviceWorkGate gate_;
  mutable std::mutex m_;
  std::vector<WorkGateState> seen_;
};

TEST_F(NodeLifecycle, StartAfterStopOrSignOutAnnouncesTheReopenedGate) {
  // The witness gets a copy of the gate and sees the same state as the commands under test.
  auto witness = std::make_shared<GateWitness>(events_, gate_);
  const auto body = [&]() -> async::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    app::AppHandle app = handle(ex);
    // Commands now report to the witness, which passes events on, so waiting on events_ works as
    // before.
    app.events = witness;
    const auto start_and_wait = [&]() -> async::Awaitable<void> {
      const std::size_t before = events_->events().size();
      auto starting = lib::start_node(app, state_, gate_, "Studio Mac", {"sdxl"}, std::nullopt);
      const Status started = co_await std::move(starting);
      EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
      auto connecting = events_->wait_for_count(before + 2);
      co_await std::move(connecting);
    };
    auto first = start_and_wait();
    co_await std::move(first);
    auto stopping = lib::stop_node(app, state_, gate_);
    co_await std::move(stopping);
    // A full session makes six events: the resume, "connecting", the announcement and three stops.
    // The waits here are therefore for 6, 12 and 18 events, written as 3, 9 and 15 before the
    // stops.
    auto stopped = until_ended(3);
    co_await std::move(stopped);

    auto second = start_and_wait();
    co_await std::move(second);
    auto leaving = lib::sign_out(app, state_, gate_);
    const Status signed_out = co_await std::move(leaving);
    EXPECT_TRUE(signed_out.ok());
    auto left = until_ended(9);
    co_await std::move(left);
    // The sign-out has deleted the file, and without a new one the third start would be refused.
    node_test::write_fresh_sign_in(dir_.path());

    auto third = start_and_wait();
    co_await std::move(third);
    EXPECT_EQ(gate_.current(), kIdle);
    auto last = lib::stop_node(app, state_, gate_);
    co_await std::move(last);
    auto ended = until_ended(15);
    co_await std::move(ended);
  };
  ASSERT_TRUE(run_async(body()));

  std::vector<std::string> statuses;
  for (const auto& e : events_->events()) {
    if (e.name == event_sink::kNodeControlStatus) statuses.push_back(e.name + " " + e.payload.dump());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{kResumePayload, kStopPayload, kStopDonePayload, kResumePayload,
                                                kSignOutPayload, kStopDonePayload, kResumePayload, kStopPayload,
                                                kStopDonePayload}));
  // Each resume was sent once the gate took work again; each stop's end while it still took none.
  const std::vector<WorkGateState> seen = witness->seen();
  // Three sessions with three control statuses each: the resume at 0, 3 and 6, the announcement
  // after it, then the final stop.
  ASSERT_EQ(seen.size(), 9u);
  for (std::size_t i : {0u, 3u, 6u}) EXPECT_TRUE(seen[i].accepting) << i;
  for (std::size_t i : {1u, 2u, 4u, 5u, 7u, 8u}) EXPECT_FALSE(seen[i].accepting) << i;
  EXPECT_EQ(probe_->runs(), 3u);
}

TEST_F(NodeLifecycle, ALoopThatEndsOrFailsByItselfLeavesTheNodeStoppedAndStartable) {
  struct Case {
    LoopProbe::Mode mode;
    std::vector<std::string> events;
  };
  // No control status ends either list, since nobody asked for a stop. A loop that returns sends
  // its own "stopped" before the task's; one that throws sends neither "connecting" nor "stopped",
  // and the task logs the error text and then reports the stop.
  const Case cases[] = {
      {LoopProbe::Mode::ends_by_itself, {kResumePayload, kConnecting, kStopped, kStopped}},
      {LoopProbe::Mode::throws,
       {kResumePayload, R"(node:log {"level":"error","message":"Could not start the native Node activity owner"})",
        kStopped}},
  };
  for (const Case& c : cases) {
    probe_->mode = c.mode;
    const std::size_t before = events_->events().size();
    const auto body = [&]() -> async::Awaitable<void> {
      auto starting = start();
      EXPECT_TRUE((co_await std::move(starting)).ok());
      auto ended = events_->wait_for_count(before + c.events.size());
      co_await std::move(ended);
    };
    ASSERT_TRUE(run_async(body()));
    auto lines = events_->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, c.events);
    EXPECT_FALSE(lib::node_running(state_));
    // The assertion must be given back even when the loop leaves by an exception.
    EXPECT_TRUE(node_test::no_thread_named(kActivityThread));
  }
  // The second case starts without any stop in between, which shows that a session that ended by
  // itself gives up its claim.
  EXPECT_EQ(probe_->runs(), 2u);
}

// A stop or sign-out that comes while a start is refreshing the sign-in wins at once, before the
// refresh has its answer: the start ends without a session, the gate stays as the stop left it, and
// a sign-out's deletion holds.
TEST_F(NodeLifecycle, AStopOrSignOutDuringTheStartsRefreshWins) {
  struct Case {
    const char* name;
    bool sign_out;
  };
  const Case cases[] = {{"stop", false}, {"sign-out", true}};
  const fs::path sign_in = dir_ / "auth.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::FakeAccountService account;
    // The reply is kept back until released, which holds the refresh open for as long as the test
    // needs.
    const node_test::HeldReply held = account.hold_token(node_test::json_reply(200, R"({"access_token":"access-2"})"));
    // An outdated sign-in forces the start to refresh before it can go on.
    node_test::write_stale_sign_in(dir_.path());
    const std::size_t runs_before = probe_->runs();
    std::optional<Status> started;
    const auto body = [&]() -> async::Awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Another user of the sign-in is refreshing it; the start joins that refresh and waits with it.
      auto other = async::spawn_task(ex, deviceauth::load_fresh(sign_in, account.service()));
      // Ensures that the first refresh has reached the service, so the start finds one under way
      // and joins it.
      co_await held.arrivals(1);
      auto starting = async::spawn_task(ex, start());
      // Two waiters are the other user and the start. Only then is the start certain to be inside
      // its refresh when the stop arrives.
      co_await node_test::until_refresh_waiters(sign_in, 2);
      if (c.sign_out) {
        auto leaving = lib::sign_out(handle(ex), state_, gate_);
        const Status left = co_await std::move(leaving);
        EXPECT_TRUE(left.ok());
      } else {
        auto stopping = lib::stop_node(handle(ex), state_, gate_);
        co_await std::move(stopping);
      }
      // Joined before the reply is released: if the start waited for the refresh instead of the
      // stop, this would never complete.
      Result<Status> joined = co_await starting.join();
      if (joined) started = std::move(*joined);
      // The refresh now finishes after the stop or sign-out, and it is joined so that it does not
      // outlive the account service of this case.
      held.release();
      (void)co_await other.join();
    };
    ASSERT_TRUE(run_async(body()));
    ASSERT_TRUE(started);
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().message(), lib::kStoppedWhileStarting);
    EXPECT_FALSE(lib::node_running(state_));
    EXPECT_EQ(gate_.current(), kDraining);
    EXPECT_EQ(probe_->runs(), runs_before);
    // A stop leaves the sign-in alone. After a sign-out the file must stay away although the
    // refresh got its answer later and had a new token to save.
    EXPECT_EQ(fs::exists(sign_in), !c.sign_out);
    if (c.sign_out) {
      EXPECT_FALSE(deviceauth::auth_status(node_files::NodeFiles(platform::ConfigDir::at(dir_.path()))));
    }
  }
  // The stop's claim is gone with it: the next start runs.
  const auto again = [&]() -> async::Awaitable<void> {
    // The sign-out case ended without a sign-in file, so the restart needs a new one.
    node_test::write_fresh_sign_in(dir_.path());
    auto starting = start();
    const Status restarted = co_await std::move(starting);
    EXPECT_TRUE(restarted.ok());
    auto ex = co_await boost::asio::this_coro::executor;
    auto stopping = lib::stop_node(handle(ex), state_, gate_);
    co_await std::move(stopping);
  };
  ASSERT_TRUE(run_async(again()));
}

}  // namespace
