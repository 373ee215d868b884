/*
 * Starts real child processes and checks how a run ends: with an Output, with a RunStop, or with
 * an error. Most tests await run or collect and then look at what the streams delivered, either in
 * the Output or through sinks that fill a shared Taken. Where a test needs the child's pid, it
 * calls spawn, reads the id and only then moves the Child into collect. Timing is steered through
 * files: a child marks its progress by creating one, and waits for another that the test creates.
 * Processes are then looked up by pid, because a run can end correctly while its child lives on.
 */
#include "platform/process/run.hpp"

#include "fakes/fake_ostrel.hpp"
#include "support/cancel_flag.hpp"
#include "support/race.hpp"
#include "testing/async_result.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both streams are piped so that a test can have them collected or sent to sinks. The words in
// args are the child's script, as in print ready sleep 60000.
Command fake(std::vector<std::string> args) {
  Command c;
  c.program = node_test::fake_program("fake_child").string();
  c.args = std::move(args);
  c.stdout_mode = Stdio::piped;
  c.stderr_mode = Stdio::piped;
  return c;
}

// What a sink was handed.
struct Taken {
  std::string bytes;
  // Counts calls rather than bytes, so it stays 0 for a sink that was never called.
  std::size_t pieces = 0;
  std::size_t largest = 0;
};

// The sink holds its own reference to the record, so the test can still read it after the options,
// and the sink in them, have been moved into the run.
StreamSink into(std::shared_ptr<Taken> taken) {
  return [taken](std::string_view piece) {
    taken->bytes.append(piece);
    ++taken->pieces;
    taken->largest = std::max(taken->largest, piece.size());
  };
}

TEST(Run, SinksTakeTheirStreamsPieceByPieceAndOthersAreCollected) {
  // 3 MiB on each stream is far more than a Linux pipe holds by default (64 KiB), so the child can
  // finish only if both pipes are drained while it writes.
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  struct Case {
    std::vector<std::string> args;
    bool sink_stdout;
    bool sink_stderr;
    std::string collected_stdout;
    std::string collected_stderr;
  };
  const std::vector<Case> cases = {
      {{"both", std::to_string(kBytes)}, true, true, "", ""},
      {{"print", "out", "eprint", "err"}, true, false, "", "err\n"},
      {{"print", "out", "eprint", "err"}, false, true, "out\n", ""},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<Taken>();
    auto err = std::make_shared<Taken>();
    RunOptions options;
    if (c.sink_stdout) options.stdout_sink = into(out);
    if (c.sink_stderr) options.stderr_sink = into(err);
    auto ran = node_test::run_result(run(fake(c.args), std::move(options)));
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    const Output* done = finished(*ran);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->status.success());
    EXPECT_EQ(done->stdout_data, c.collected_stdout);
    EXPECT_EQ(done->stderr_data, c.collected_stderr);
    // The fill is the one byte the child writes to that stream, so a byte that strayed from the
    // other stream shows up in find_first_not_of.
    for (const auto& [taken, sunk, fill] : {std::tuple{out, c.sink_stdout, 'o'}, std::tuple{err, c.sink_stderr, 'e'}}) {
      if (!sunk) {
        EXPECT_EQ(taken->pieces, 0u);
        continue;
      }
      EXPECT_LE(taken->largest, kSinkPiece);
      if (c.args[0] == "both") {
        EXPECT_EQ(taken->bytes.size(), kBytes);
        EXPECT_EQ(taken->bytes.find_first_not_of(fill), std::string::npos);
        // Follows from the size limit: if no piece is larger than kSinkPiece, the bytes need at
        // least this many calls. With pieces of 64 KiB, for example, 3 MiB would take 48.
        EXPECT_GE(taken->pieces, kBytes / kSinkPiece);
      }
    }
    if (c.sink_stdout && c.args[0] == "print") {
      EXPECT_EQ(out->bytes, "out\n");
    }
    if (c.sink_stderr && c.args[0] == "print") {
      EXPECT_EQ(err->bytes, "err\n");
    }
  }
}

TEST(Run, ASinkHearsTheChildWhileItRuns) {
  // The child announces itself and then waits a minute: only a sink that is fed while the child
  // runs can raise the flag that stops it.
  async::CancelFlag flag;
  auto heard = std::make_shared<std::string>();
  RunOptions options;
  options.cancel = flag.subscribe();
  // Text is gathered before it is searched, since a pipe may split "ready\n" over two pieces. The
  // flag is captured by reference and so has to outlive the run, which it does because run_result
  // returns only after the task is over.
  options.stdout_sink = [heard, &flag](std::string_view piece) {
    heard->append(piece);
    if (heard->find("ready\n") != std::string::npos) flag.cancel();
  };
  // Captures nothing and takes the options as a parameter, so that they live in the coroutine's
  // own frame across its suspensions.
  auto task = [](RunOptions opts) -> Awaitable<Result<std::pair<RunEnd, int>>> {
    Command cmd = fake({"print", "ready", "sleep", "60000"});
    auto child = spawn(cmd, co_await asio::this_coro::executor);
    if (!child) co_return child.error();
    // Read now, because the Child is moved into collect on the next line.
    const int pid = child->id();
    auto collecting = collect(std::move(*child), std::move(opts));
    auto ran = co_await std::move(collecting);
    if (!ran) co_return std::move(ran).error();
    co_return std::pair<RunEnd, int>(std::move(*ran), pid);
  };
  auto ran = node_test::run_result(task(std::move(options)));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(*heard, "ready\n");
  ASSERT_FALSE(finished(ran->first));
  EXPECT_EQ(std::get<RunStop>(ran->first), RunStop::cancelled);
  // Ten seconds is well short of the child's one-minute sleep, so a child that ends in time was
  // stopped and did not just run out.
  EXPECT_TRUE(node_test::process_ends_within(ran->second, 10s));
}

// A request cancelled before its child would start: no child starts only to be killed.
TEST(Run, ACancelRaisedBeforeTheStartStartsNoChild) {
  struct Case {
    std::string name;
    bool raised;
    // Destroys the flag without raising it; the dropped field then decides whether that counts as
    // a cancel.
    bool sender_dropped;
    async::DroppedSender dropped;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"raised", true, false, async::DroppedSender::cancels, false},
      {"sender gone, which cancels", false, true, async::DroppedSender::cancels, false},
      {"sender gone, which is ignored", false, true, async::DroppedSender::ignored, true},
      {"not raised", false, false, async::DroppedSender::cancels, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_test::TempDir dir;
    const std::filesystem::path started = dir.path() / "started";
    // Held in an optional so that the sender can be destroyed while the subscription taken from it
    // lives on in the options.
    std::optional<async::CancelFlag> flag(std::in_place);
    if (c.raised) flag->cancel();
    RunOptions options;
    options.cancel = flag->subscribe();
    options.dropped_sender = c.dropped;
    options.time_limit = 10s;
    if (c.sender_dropped) flag.reset();
    Command cmd;
    cmd.program = "/bin/sh";
    // With sh -c, the first argument after the script becomes $0. The path thus reaches the shell
    // as data and needs no quoting of its own inside the script.
    cmd.args = {"-c", "echo > \"$0\"", started.string()};
    auto ran = node_test::run_result(run(std::move(cmd), std::move(options)));
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_EQ(finished(*ran) != nullptr, c.starts);
    if (!c.starts) EXPECT_EQ(std::get<RunStop>(*ran), RunStop::cancelled);
    // The file separates a child that never started from one that was started and then killed,
    // which the RunStop alone would not show.
    EXPECT_EQ(std::filesystem::exists(started), c.starts);
  }
}

TEST(Run, ADroppedRunOfAChildThatRunsOnDrainsItsPipesUntilItEndsAndIsReaped) {
  node_test::TempDir dir;
  for (const bool sinks : {false, true}) {
    SCOPED_TRACE(sinks ? "streams to sinks" : "streams collected");
    const std::string tag = sinks ? "sinks" : "collected";
    const std::filesystem::path started = dir.path() / (tag + ".started");
    const std::filesystem::path go = dir.path() / (tag + ".go");
    const std::filesystem::path done = dir.path() / (tag + ".done");
    // Writes well past a pipe's buffer only after the drop, then leaves a mark: closed pipes would
    // have ended it with SIGPIPE at its first write.
    Command c = fake({"pidfile", started.string(), "waitfile", go.string(), "both", "1000000", "pidfile",
                      done.string(), "exit", "0"});
    // Dropping the run must leave this child alive, otherwise nothing would be left to drain or
    // reap.
    c.kill_on_drop = KillOnDrop::none;
    auto body = [&]() -> Awaitable<void> {
      RunOptions options;
      if (sinks) {
        options.stdout_sink = [](std::string_view) {};
        options.stderr_sink = [](std::string_view) {};
      }
      auto running = run(c, std::move(options));
      // The child writes this file itself, so the race is lost by the run only once the child is
      // up and waiting for the go file.
      auto dropping = node_test::until_file_exists(started);
      // Gives an empty optional when the second awaitable finishes first, and the run is dropped
      // at that point.
      std::optional<Result<RunEnd>> ran = co_await async::value_unless(std::move(running), std::move(dropping));
      EXPECT_FALSE(ran.has_value()) << "the run was dropped while the child waited";
      std::ofstream(go) << "go";
      // The done file comes after both large writes in the child's script, so it appears only if
      // someone kept reading the pipes after the drop.
      const bool finished = co_await node_test::holds_within([&] { return std::filesystem::exists(done); }, 20s);
      EXPECT_TRUE(finished) << "the child died before its end";
      int pid = 0;
      std::ifstream(started) >> pid;
      // Without a real pid the check below would look for /proc/0, which does not exist, and would
      // pass for the wrong reason. The coroutine leaves with co_return because an ASSERT would use
      // a plain return.
      if (pid <= 0) {
        ADD_FAILURE() << "no pid";
        co_return;
      }
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      // A zombie keeps its /proc entry until its parent has waited for it, so the entry's
      // disappearance shows the reaping and not merely the exit.
      const bool reaped = co_await node_test::holds_within([&] { return !std::filesystem::exists(proc); }, 10s);
      EXPECT_TRUE(reaped) << "no zombie is left";
    };
    EXPECT_TRUE(node_test::run_async(body(), 40s));
  }
}

TEST(Run, OutputPastTheLimitFailsAtOnceAndStopsTheChild) {
  struct Case {
    std::size_t bytes;
    std::size_t max;
    std::optional<std::string> error;
  };
  // The limit is inclusive: 10 bytes against a maximum of 10 are returned whole, while the 11th
  // byte turns the run into an error.
  const std::vector<Case> cases = {
      {10, 10, std::nullopt},
      {11, 10, "output larger than 10 bytes"},
      {1 << 20, 1000, "output larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    // A child that stays after printing: the limit alone must end the run.
    const std::string sleep = c.error ? "60000" : "0";
    auto task = [](Command cmd, std::size_t max) -> Awaitable<Result<std::pair<std::string, int>>> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return child.error();
      const int pid = child->id();
      RunOptions options;
      options.max_output = max;
      auto collecting = collect(std::move(*child), std::move(options));
      auto ran = co_await std::move(collecting);
      // An error carries only text, so the pid travels behind a bar, as in "output larger than 10
      // bytes|4242", and is split off again below.
      if (!ran) co_return Error(ran.error().message() + "|" + std::to_string(pid));
      co_return std::pair<std::string, int>(std::get<Output>(std::move(*ran)).stdout_data, pid);
    };
    auto ran = node_test::run_result(task(fake({"out", std::to_string(c.bytes), "sleep", sleep}), c.max));
    if (!c.error) {
      ASSERT_TRUE(ran.ok()) << ran.error().message();
      EXPECT_EQ(ran->first, std::string(c.bytes, 'o'));
      continue;
    }
    ASSERT_FALSE(ran.ok());
    const std::string& text = ran.error().message();
    const auto bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, bar), *c.error);
    EXPECT_TRUE(node_test::process_ends_within(std::stoi(text.substr(bar + 1)), 10s));
  }
}

// Given to the command as output_after_exit: how long after the child's exit its pipes may still
// be read while another process holds them open.
constexpr auto kBound = 300ms;

// A run that exits leaving behind something that holds its pipes: the run ends with its own output
// a bound after its exit, however it is read, and what it left is not signalled.
TEST(Run, ARunsEndIsNotHeldByWhatItLeftHoldingItsPipes) {
  enum class Reading { collected, sinks, late };
  struct Case {
    std::string name;
    std::string left;  // the scenario's grandchild key
    Reading reading;
  };
  const std::vector<Case> cases = {
      {"a double-forked daemon, collected", "double_forked_grandchild_pid_file", Reading::collected},
      {"a grandchild in the group, to sinks", "grandchild_pid_file", Reading::sinks},
      {"a daemon in a session of its own, read only after the cut", "setsid_grandchild_pid_file", Reading::late},
  };
  node_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path left = dir.path() / (c.left + ".pid");
    // The scenario exits with 3 and writes one line to each stream, so the checks can tell the
    // run's own status and output from anything the leftover process does.
    node_test::FakeOstrel f(dir.path(), "ostrel-" + c.left,
                            R"({"default":{")" + c.left + R"(":")" + left.string() +
                                R"(","grandchild_keeps_streams":true,"stdout":"the output\n","stderr":"the tail\n","exit":3}})");
    Command cmd;
    cmd.program = f.launcher().string();
    cmd.stdout_mode = Stdio::piped;
    cmd.stderr_mode = Stdio::piped;
    cmd.new_process_group = true;
    cmd.kill_on_drop = KillOnDrop::group;
    cmd.output_after_exit = kBound;
    const Reading reading = c.reading;
    auto body = [](Command cmd, Reading reading) -> Awaitable<Result<Output>> {
      auto child = spawn(cmd, co_await asio::this_coro::executor);
      if (!child) co_return std::move(child).error();
      if (reading == Reading::late) {
        // Nothing reads until well past the cut: what the pipes held is still handed out.
        auto out = child->take_stdout();
        auto err = child->take_stderr();
        auto exiting = child->wait();
        Result<ExitStatus> status = co_await std::move(exiting);
        if (!status) co_return std::move(status).error();
        // Waits 900 ms after the exit, three times the 300 ms bound, so the cut has already
        // happened when the first read starts.
        auto pause = async::sleep_for(kBound * 3);
        co_await std::move(pause);
        auto out_all = out->read_to_end();
        Result<std::string> out_text = co_await std::move(out_all);
        auto err_all = err->read_to_end();
        Result<std::string> err_text = co_await std::move(err_all);
        if (!out_text || !err_text) co_return Error("a late read failed");
        EXPECT_FALSE(out->is_open()) << "the pipe is closed at its cut end";
        co_return Output{*status, std::move(*out_text), std::move(*err_text)};
      }
      RunOptions options;
      auto out = std::make_shared<Taken>();
      auto err = std::make_shared<Taken>();
      if (reading == Reading::sinks) {
        options.stdout_sink = into(out);
        options.stderr_sink = into(err);
      }
      auto collecting = collect(std::move(*child), std::move(options));
      Result<RunEnd> ran = co_await std::move(collecting);
      if (!ran) co_return std::move(ran).error();
      Output whole = std::get<Output>(std::move(*ran));
      // With sinks the text is in the Taken records, so it is copied into the Output and the
      // checks below serve all three ways of reading.
      if (reading == Reading::sinks) {
        whole.stdout_data = out->bytes;
        whole.stderr_data = err->bytes;
      }
      co_return whole;
    };
    const auto started = std::chrono::steady_clock::now();
    std::optional<Result<Output>> ran = node_test::run_async(body(cmd, reading), 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    const int pid = node_test::wait_for_pid_file(left, 5s);
    // Has to stop the test here, because kill with pid 0 addresses the caller's whole process
    // group.
    ASSERT_GT(pid, 0) << "the run left nothing behind";
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "what the run left is not signalled";
    // The test's own leftover goes with the test.
    (void)::kill(pid, SIGKILL);
    EXPECT_TRUE(node_test::process_ends_within(pid, 10s));
    ASSERT_TRUE(ran.has_value());
    ASSERT_TRUE(ran->ok()) << ran->error().message();
    EXPECT_EQ((*ran)->status.exit_code(), std::optional<int>(3));
    EXPECT_EQ((*ran)->stdout_data, "the output\n");
    EXPECT_EQ((*ran)->stderr_data, "the tail\n");
    // The late case is left out because it sleeps past the bound on purpose.
    if (reading != Reading::late) EXPECT_LT(took, kBound + 5s) << "ended a bound after the run's exit";
  }
}

}  // namespace
}  // namespace node_lib::platform
