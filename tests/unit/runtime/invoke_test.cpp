/*
 * Checks how the runtime's executable is chosen and how its commands are run, either collected to
 * the end or tied to a cancel flag. The resolve tests build a Runtime by hand from an injected
 * environment and a local cache; the run tests drive a fake executable from a JSON scenario and
 * then read its argument log, pid file or done file. Results come in two layers: run_async wraps
 * the value, and inside it sits the command's own Result, so the outer layer is tested first. The
 * layers of ownership differ too: a collected run that is dropped leaves its child alive, while a
 * cancellable one takes its child with it.
 */
#include "runtime/invoke.hpp"

#include "fakes/fake_ostrel.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "support/task.hpp"
#include "testing/temp_dir.hpp"
#include "support/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

namespace node_lib::ostrel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The only variable this environment can report is OSTREL_BIN, and the location list is empty, so
// the machine's own settings and installs cannot change a result. The pin is captured by value
// because the lambda outlives this call.
runtime_binary::Discovery nothing_installed(std::optional<std::string> pin) {
  runtime_binary::Discovery d;
  d.env = env::Env([pin](std::string_view name) -> std::optional<std::string> {
    if (name == "OSTREL_BIN") return pin;
    return std::nullopt;
  });
  d.locations = {};
  return d;
}

using node_test::file_appears;

// The pinned path comes back with its blanks stripped although nothing is expected to exist there,
// so a bad pin surfaces only when the command is run. The empty cache shows that a pin bypasses
// discovery.
TEST(OstrelResolve, PinIsTrimmedAndNotProbed) {
  runtime_binary::ResolutionCache cache;
  auto exe = node_test::run_async(resolve_ostrel_binary(runtime::Runtime{nothing_installed("  /no/such/ostrel \t"), cache, {}, std::nullopt}));
  EXPECT_EQ(exe, "/no/such/ostrel");
  EXPECT_FALSE(cache.get().has_value());  // no discovery ran
}

// A pin of three blanks counts as no pin. Both cases go through discovery, find nothing and end
// with the bare name; unlike the pinned case, the outcome is cached, marked as not pinned.
TEST(OstrelResolve, NothingSelectedGivesTheBareName) {
  for (std::optional<std::string> pin : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    runtime_binary::ResolutionCache cache;
    auto exe = node_test::run_async(resolve_ostrel_binary(runtime::Runtime{nothing_installed(pin), cache, {}, std::nullopt}));
    EXPECT_EQ(exe, "ostrel");
    ASSERT_TRUE(cache.get().has_value());
    EXPECT_FALSE(cache.get()->pinned);
  }
}

// Two separate Runtime values share one cache, so the second resolve must find the first one's
// selection there instead of launching the fake again.
TEST(OstrelResolve, UsesTheCachedSelection) {
  node_test::TempDir dir;
  node_test::FakeOstrel rt(dir.path(), "ostrel", node_test::runtime_scenario("1.0.0", R"({"installedModels":[]})"));
  auto d = nothing_installed(std::nullopt);
  d.locations.system = {rt.launcher()};
  runtime_binary::ResolutionCache cache;
  EXPECT_EQ(node_test::run_async(resolve_ostrel_binary(runtime::Runtime{d, cache, {}, std::nullopt})), rt.launcher().string());
  // The count is taken here rather than fixed in advance, so the test does not depend on how many
  // launches discovery needs; it only requires that the number stops growing.
  const auto probes = rt.runs().size();
  EXPECT_EQ(node_test::run_async(resolve_ostrel_binary(runtime::Runtime{d, cache, {}, std::nullopt})), rt.launcher().string());
  EXPECT_EQ(rt.runs().size(), probes);
}

// A test first calls runtime() to pin a fake with its scenario and then hands pinned() to the code
// under test.
class OstrelRun : public node_test::TempDirTest {
 protected:
  node_test::FakeOstrel& runtime(std::string_view scenario) { return fake_.pin(dir_.path(), scenario); }
  const runtime::Runtime& pinned() const { return fake_.runtime(); }
  node_test::PinnedFakeOstrel fake_;
};

TEST_F(OstrelRun, CollectedOutputReturnsAFailingExitWithItsOutput) {
  // Rules without "exact" need not list every argument: the one for text and embed also answers
  // the five-argument command below.
  auto& rt = runtime(R"({"rules":[{"args":["image","generate","--help"],"stdout":"usage\n"},)"
                     R"({"args":["text","embed"],"stdout":"partial","stderr":"model missing\n","exit":1}]})");
  std::vector<std::string> args{"text", "embed", "--model", "a b", ""};
  auto out = node_test::run_async(ostrel_output(pinned(), args));
  // A non-zero exit is not an error at this level: ok() holds and the caller reads status 1 along
  // with whatever was printed. Only a command that could not be run fills the error side.
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ((*out)->status.exit_code(), 1);
  EXPECT_EQ((*out)->stdout_data, "partial");
  EXPECT_EQ((*out)->stderr_data, "model missing\n");
  // Arguments arrive unchanged, empty and blank-holding ones included.
  EXPECT_EQ(rt.runs().back(), args);

  // Support is judged by the exit status: the same arguments that exited with 1 give false, and
  // the help command that exits with 0 gives true.
  EXPECT_EQ(node_test::run_async(command_supports(pinned(), args)), false);
  std::vector<std::string> help{"image", "generate", "--help"};
  EXPECT_EQ(node_test::run_async(command_supports(pinned(), help)), true);
}

TEST_F(OstrelRun, LargeOutputOnBothStreamsIsReturnedWhole) {
  // 5 MiB per stream is far more than a pipe holds. If one stream were read to its end before the
  // other, the child would block on the unread one and the run would never finish.
  constexpr std::size_t kBytes = 5 * 1024 * 1024;
  runtime(R"({"default":{"stdout_bytes":)" + std::to_string(kBytes) + R"(,"stderr_bytes":)" +
          std::to_string(kBytes) + "}}");
  std::vector<std::string> args{"status", "--json"};
  auto out = node_test::run_async(ostrel_output(pinned(), args));
  ASSERT_TRUE(out && out->ok());
  EXPECT_TRUE((*out)->status.success());
  EXPECT_EQ((*out)->stdout_data.size(), kBytes);
  EXPECT_EQ((*out)->stderr_data.size(), kBytes);
}

TEST_F(OstrelRun, MissingExecutableGivesTheSystemError) {
  const auto missing = runtime::Runtime::pinned(dir_ / "missing");
  std::vector<std::string> args{"--version"};
  auto out = node_test::run_async(ostrel_output(missing, args));
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message(), "No such file or directory (os error 2)");
  // The launch error is folded into a plain false here, so callers of command_supports cannot tell
  // a missing executable from an unsupported command.
  EXPECT_EQ(node_test::run_async(command_supports(missing, args)), false);
  // The flag is never raised, so the system's error must come through rather than the cancellation
  // text passed in.
  async::CancelFlag flag;
  auto run = node_test::run_async(
      cancellable_command_output((dir_ / "missing").string(), args, flag.subscribe(), "text chat cancelled"));
  ASSERT_TRUE(run && !run->ok());
  EXPECT_EQ(run->error().message(), "No such file or directory (os error 2)");
}

// The child sleeps 3000 ms and the wait gives up after 50 ms, so the done file cannot exist yet at
// that point. Its later appearance, within 10 s, shows that the child outlived the dropped run.
TEST_F(OstrelRun, AbandonedCollectedRunLeavesTheChildRunning) {
  const fs::path done = dir_ / "done";
  runtime(R"({"default":{"sleep_ms":3000,"done_file":")" + done.string() + R"("}})");
  auto task = [](fs::path done_file, runtime::Runtime rt) -> Awaitable<bool> {
    std::vector<std::string> args{"model", "list"};
    auto wait = ostrel_output(std::move(rt), args);
    auto out = co_await async::with_timeout(50ms, std::move(wait));
    EXPECT_FALSE(out.has_value());
    EXPECT_FALSE(fs::exists(done_file));
    co_return co_await file_appears(done_file, 10s);
  };
  EXPECT_EQ(node_test::run_async(task(done, pinned())), true);
}

struct CancelCase {
  std::string name;
  // raise sets the flag during the run, drop_sender destroys the flag while its receiver is still
  // held, and raised_before sets it before the command is called.
  enum How { raise, drop_sender, raised_before } how;
};

TEST_F(OstrelRun, CancelledRunEndsItsChildWithTheCallersText) {
  const fs::path pid_file = dir_ / "child.pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid_file.string() + R"(","hang":true}})");
  const std::vector<CancelCase> cases = {
      {"flag raised", CancelCase::raise},
      {"setting side dropped", CancelCase::drop_sender},
      {"raised before the call", CancelCase::raised_before},
  };
  for (const auto& c : cases) {
    // A pid file left by the previous case would satisfy file_appears at once, and the cancel
    // could then come before the new child has started.
    fs::remove(pid_file);
    auto task = [](std::string exe, fs::path pids, CancelCase::How how) -> Awaitable<Result<Output>> {
      // Held by pointer so that the drop_sender case can destroy the flag in the middle of the run
      // while rx lives on.
      auto flag = std::make_unique<async::CancelFlag>();
      auto rx = flag->subscribe();
      if (how == CancelCase::raised_before) flag->cancel();
      std::vector<std::string> args{"speech", "transcribe", "in.wav"};
      auto run = cancellable_command_output(exe, args, rx, "speech transcription cancelled");
      auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
      // With the flag raised beforehand no child has to start, so waiting for its pid file could
      // use up the full 10 s and fail.
      if (how != CancelCase::raised_before) {
        const bool started = co_await file_appears(pids, 10s);
        EXPECT_TRUE(started);
        if (how == CancelCase::raise) flag->cancel();
        if (how == CancelCase::drop_sender) flag.reset();
      }
      auto joined = co_await handle.join();
      // A failed join is turned into an ordinary error, so it would show up as a wrong message in
      // the check after the run.
      if (!joined) co_return std::move(joined).error();
      co_return std::move(*joined);
    };
    auto out = node_test::run_async(task(rt.launcher().string(), pid_file, c.how));
    ASSERT_TRUE(out) << c.name;
    ASSERT_FALSE(out->ok()) << c.name;
    EXPECT_EQ(out->error().message(), "speech transcription cancelled") << c.name;
    if (c.how != CancelCase::raised_before) {
      const int pid = node_test::wait_for_pid_file(pid_file, 1s);
      ASSERT_GT(pid, 0) << c.name;
      EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << c.name;
    }
  }
  // This covers the raised_before case as well, where no pid file is awaited: whatever children
  // the fake logged must be gone.
  for (int pid : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << pid;
}

TEST_F(OstrelRun, WritingFalseKeepsTheRunGoing) {
  const fs::path pid_file = dir_ / "child.pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid_file.string() +
                     R"(","sleep_ms":300,"stdout":"finished\n","exit":3}})");
  auto task = [](std::string exe, fs::path pids) -> Awaitable<Result<Output>> {
    // The flag stays alive in this coroutine until the join is done. Letting it go earlier would
    // count as a cancellation, as the dropped case above shows.
    async::CancelFlag flag;
    std::vector<std::string> args{"text", "chat"};
    auto run = cancellable_command_output(exe, args, flag.subscribe(), "text chat cancelled");
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    const bool started = co_await file_appears(pids, 10s);
    EXPECT_TRUE(started);
    // The receiver sees writes that do not raise the flag. The child's own output and exit status
    // 3 show that neither write cut the run short.
    flag.set(false);
    flag.set(false);
    auto joined = co_await handle.join();
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
  };
  auto out = node_test::run_async(task(rt.launcher().string(), pid_file));
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ((*out)->status.exit_code(), 3);
  EXPECT_EQ((*out)->stdout_data, "finished\n");
}

TEST_F(OstrelRun, AbandonedCancellableRunKillsItsChild) {
  const fs::path pid_file = dir_ / "child.pid";
  auto& rt = runtime(R"({"default":{"pid_file":")" + pid_file.string() + R"(","hang":true}})");
  auto task = [](std::string exe, fs::path pids) -> Awaitable<void> {
    async::CancelFlag flag;
    std::vector<std::string> args{"vision", "ocr"};
    auto run = cancellable_command_output(exe, args, flag.subscribe(), "OCR extraction cancelled");
    auto handle = async::spawn_task(co_await asio::this_coro::executor, std::move(run));
    const bool started = co_await file_appears(pids, 10s);
    EXPECT_TRUE(started);
    // The flag is neither raised nor dropped before the join, so the abort alone has to end the
    // child, which would otherwise hang. Waiting for the pid file first makes sure there is a
    // child to end.
    handle.abort();
    auto joined = co_await handle.join();
    EXPECT_FALSE(joined.ok());
  };
  EXPECT_TRUE(node_test::run_async(task(rt.launcher().string(), pid_file)));
  const int pid = node_test::wait_for_pid_file(pid_file, 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
}

}  // namespace
}  // namespace node_lib::ostrel
