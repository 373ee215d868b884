#include "runtime/generation_runner.hpp"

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
#include <utility>
#include <vector>

namespace node_lib::ostrel {
namespace {

using namespace std::chrono_literals;
using Update = JobProgressUpdate;

constexpr std::uint32_t kMax = 4294967295u;

std::string describe(const std::optional<Update>& u) {
  return u ? "(" + std::to_string(u->step) + ", " + std::to_string(u->total_steps) + ")" : "nothing";
}

TEST(GenerationProgress, OneLineGivesItsUpdateOrNothing) {
  struct Case {
    std::string line;
    std::optional<Update> update;
  };
  const std::vector<Case> cases = {
      // The runtime's text form, counted from 1 already.
      {"Generating (3/8)", Update{3, 8}},
      {"  Generating ( 3 / 8 )  ", Update{3, 8}},
      {"\t Generating (3 /8 ) \t", Update{3, 8}},
      {"\xc2\xa0Generating (3/8)\xe2\x80\x83", Update{3, 8}},  // Unicode blanks around the line
      {"Generating (+3/8)", Update{3, 8}},
      {"Generating (3/+8)", Update{3, 8}},
      {"Generating (9/8)", Update{8, 8}},
      {"Generating (0/8)", Update{0, 8}},
      {"Generating (3/4294967295)", Update{3, kMax}},
      {"Generating (3/0)", std::nullopt},
      {"Generating (-3/8)", std::nullopt},
      {"Generating (3/-8)", std::nullopt},
      {"Generating (3/8", std::nullopt},
      {"Generating (/8)", std::nullopt},
      {"Generating (3/)", std::nullopt},
      {"Generating (+/8)", std::nullopt},
      {"Generating (++3/8)", std::nullopt},
      {"Generating (3/8/9)", std::nullopt},
      {"Generating (3 8)", std::nullopt},
      {"Generating (3/8) now", std::nullopt},
      {"generating (3/8)", std::nullopt},
      {"Generating(3/8)", std::nullopt},
      {"Generating (3/4294967296)", std::nullopt},
      {"Generating (4294967296/8)", std::nullopt},
      {"Generating (3.0/8)", std::nullopt},
      {"", std::nullopt},
      {"loading weights", std::nullopt},
      // JSON events: the step is a zero-based index.
      {R"({"event":"progress","stage":"denoising","step":0,"total_steps":8})", Update{1, 8}},
      {R"({"event":"progress","stage":"denoising","step":7,"total_steps":8})", Update{8, 8}},
      {R"({"event":"progress","stage":"denoising","step":8,"total_steps":8})", Update{8, 8}},
      {R"({"event":"progress","stage":"denoising","step":4294967295,"total_steps":8})", Update{8, 8}},
      {R"({"event":"progress","stage":"denoising","step":4294967295,"total_steps":4294967295})", Update{kMax, kMax}},
      {R"({"stage":"denoising","step":0,"total_steps":8})", Update{1, 8}},
      {R"({"event":null,"stage":"denoising","step":2,"total_steps":8})", Update{3, 8}},
      {R"(  {"total_steps":8,"step":2,"stage":"denoising","eta_s":1.5,"extra":[1,{"a":null}]} )", Update{3, 8}},
      {R"({"event":"done","stage":"denoising","step":0,"total_steps":8})", std::nullopt},
      {R"({"event":"Progress","stage":"denoising","step":0,"total_steps":8})", std::nullopt},
      {R"({"event":"progress","stage":"decoding","step":0,"total_steps":8})", std::nullopt},
      {R"({"event":"progress","step":0,"total_steps":8})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","total_steps":8})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":0})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":null,"total_steps":8})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":0,"total_steps":0})", std::nullopt},
      // Values of the wrong type make the whole line unreadable.
      {R"({"stage":"denoising","step":-1,"total_steps":8})", std::nullopt},
      {R"({"stage":"denoising","step":1.5,"total_steps":8})", std::nullopt},
      {R"({"stage":"denoising","step":1.0,"total_steps":8})", std::nullopt},
      {R"({"stage":"denoising","step":"1","total_steps":8})", std::nullopt},
      {R"({"stage":"denoising","step":1,"total_steps":4294967296})", std::nullopt},
      {R"({"stage":7,"step":1,"total_steps":8})", std::nullopt},
      {R"({"event":1,"stage":"denoising","step":1,"total_steps":8})", std::nullopt},
      {R"({"stage":"denoising","step":1,"total_steps":8} trailing)", std::nullopt},
      {R"({"stage":"denoising","step":1,"total_steps":8)", std::nullopt},
      {"{Generating (3/8)}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(denoising_update_for_line(c.line)), describe(c.update)) << c.line;
  }
}

TEST(GenerationProgress, JsonEventsKeepTheirFieldsAndRefuseWrongTypes) {
  const auto full = parse_progress_json_event(R"({"event":"progress","stage":"vae","step":3,"total_steps":9,"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->event, "progress");
  EXPECT_EQ(full->stage, "vae");
  EXPECT_EQ(full->step, 3u);
  EXPECT_EQ(full->total_steps, 9u);
  const auto empty = parse_progress_json_event(R"({"event":null,"stage":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->event || empty->stage || empty->step || empty->total_steps);
  for (const char* line : {R"({"step":-1})", R"({"step":2.5})", R"({"total_steps":"8"})", R"({"stage":[]})",
                           R"({"event":true})", R"({"step":4294967296})", "[]", "7", "not json", ""}) {
    EXPECT_FALSE(parse_progress_json_event(line)) << line;
  }
}

std::vector<Update> scan(const std::vector<std::string>& chunks) {
  ProgressLineScanner scanner;
  std::vector<Update> seen;
  const ProgressLineScanner::Callback keep = [&seen](const Update& u) { seen.push_back(u); };
  for (const auto& chunk : chunks) scanner.push_chunk(chunk, keep);
  return seen;
}

TEST(GenerationProgress, ScannerHandsOutEachChangedUpdateOfCompleteLines) {
  const std::string step1 = R"({"event":"progress","stage":"denoising","step":1,"total_steps":8})";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Update> updates;
  };
  const std::vector<Case> cases = {
      {"two CR lines in one chunk", {"Generating (1/4)\rGenerating (2/4)\r"}, {{1, 4}, {2, 4}}},
      {"LF ends", {"Generating (1/4)\nGenerating (2/4)\n"}, {{1, 4}, {2, 4}}},
      {"CRLF ends", {"Generating (1/4)\r\nGenerating (2/4)\r\n"}, {{1, 4}, {2, 4}}},
      {"a line split across chunks", {"Gener", "ating (1/", "4)", "\n"}, {{1, 4}}},
      {"an unended last line", {"Generating (1/4)\nGenerating (2/4)"}, {{1, 4}}},
      {"repeats dropped", {"Generating (2/8)\rGenerating (2/8)\r", "Generating (2/8)\n"}, {{2, 8}}},
      {"repeats dropped across other lines", {"Generating (2/8)\nloading\n\nGenerating (2/8)\n"}, {{2, 8}}},
      {"only the last one counts", {"Generating (2/8)\nGenerating (3/8)\nGenerating (2/8)\n"}, {{2, 8}, {3, 8}, {2, 8}}},
      {"JSON and text forms of one update", {step1 + "\nGenerating (2/8)\n"}, {{2, 8}}},
      {"a changed total is a change", {"Generating (2/8)\nGenerating (2/9)\n"}, {{2, 8}, {2, 9}}},
      {"broken UTF-8 spoils only its line", {"Generating (1/4)\xff\n\xfe\xff\nGenerating (2/4)\n"}, {{2, 4}}},
      {"nothing but blank lines", {"\n\r\r\n\n"}, {}},
  };
  for (const auto& c : cases) {
    const auto seen = scan(c.chunks);
    EXPECT_EQ(seen, c.updates) << c.name;
  }
}

TEST(GenerationProgress, ScannerWithoutACallbackStillRemembersAndSkipsOverlongLines) {
  ProgressLineScanner scanner;
  scanner.push_chunk("Generating (1/4)\n", {});
  ASSERT_TRUE(scanner.last_update());
  EXPECT_EQ(*scanner.last_update(), (Update{1, 4}));
  // A line longer than any progress line is dropped as it grows; the next lines scan as usual.
  std::vector<Update> seen;
  const ProgressLineScanner::Callback keep = [&seen](const Update& u) { seen.push_back(u); };
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent <= 2 * ProgressLineScanner::kMaxPendingLine; sent += piece.size())
    scanner.push_chunk(piece, keep);
  scanner.push_chunk("Generating (3/4)\nGenerating (4/4)\n", keep);
  EXPECT_EQ(seen, (std::vector<Update>{{4, 4}}));
}

TEST(GenerationProgress, TailKeepsTheLastBytesAndTrimsThemAsText) {
  StderrTail tail;
  tail.push(std::string(100 * 1024, 'a'));
  tail.push(" \n");
  EXPECT_EQ(tail.text(), std::string(StderrTail::kTailBytes - 2, 'a'));
  StderrTail small;
  for (int i = 0; i < 10000; ++i) small.push("0123456789");
  EXPECT_EQ(small.text().size(), StderrTail::kTailBytes);
  EXPECT_EQ(small.text().substr(StderrTail::kTailBytes - 10), "0123456789");
  // Cut in the middle of a character: the broken start becomes U+FFFD.
  StderrTail cut;
  cut.push("\xc3\xa9" + std::string(StderrTail::kTailBytes - 1, 'b'));
  EXPECT_EQ(cut.text(), "\xef\xbf\xbd" + std::string(StderrTail::kTailBytes - 1, 'b'));
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string chunks_json(const std::vector<std::string>& chunks) {
  std::string out = "[";
  for (const auto& c : chunks) out += (out.size() > 1 ? "," : "") + json_text(c);
  return out + "]";
}

class GenerationRun : public node_test::TempDirTest {
 protected:
  // A fake runtime whose every run follows `rule` (a JSON object's members, without braces).
  platform::Command command(std::string_view rule) {
    fake_.emplace(dir_.path(), "ostrel", "{\"default\":{" + std::string(rule) + "}}");
    platform::Command cmd;
    cmd.program = fake_->launcher().string();
    cmd.args = {"image", "generate", "a cat"};
    return cmd;
  }
  std::string pid_file(std::string_view name) const { return (dir_ / name).string(); }
  int pid_of(std::string_view name) const { return node_test::wait_for_pid_file(dir_ / name, 5s); }
  std::optional<node_test::FakeOstrel> fake_;
};

std::vector<Update> drain(async::QueueReceiver<Update>& rx) {
  std::vector<Update> out;
  while (auto u = rx.try_receive()) out.push_back(*u);
  return out;
}

TEST_F(GenerationRun, ProgressLinesReachTheChannelOnceEachAsTheyArrive) {
  const std::string json_step = R"({"event":"progress","stage":"denoising","step":2,"total_steps":4})";
  auto cmd = command("\"stderr_chunks\":" +
                     chunks_json({"loading\n", "Generating (1/4)\r", "Generating (1/4)\r", "Generating (2/",
                                  "4)\r" + json_step + "\n", "Generating (4/4)"}) +
                     ",\"chunk_delay_ms\":20,\"stdout\":\"done\\n\"");
  auto [tx, rx] = async::make_unbounded_queue<Update>();
  auto result = node_test::run_result(run_streaming_with_progress(cmd, "image", std::move(tx)));
  EXPECT_TRUE(result.ok()) << result.error().message();
  // The last line never ended, so it was never scanned.
  EXPECT_EQ(drain(rx), (std::vector<Update>{{1, 4}, {2, 4}, {3, 4}}));
  // The run's sender is gone with the run.
  const auto end = node_test::run_async(rx.receive());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(fake_->runs(), (std::vector<std::vector<std::string>>{{"image", "generate", "a cat"}}));

  // Without a channel, or with one nobody listens to, the run is the same.
  auto alone = node_test::run_result(run_streaming_with_progress(cmd, "video", std::nullopt));
  EXPECT_TRUE(alone.ok());
  auto [closed_tx, closed_rx] = async::make_unbounded_queue<Update>();
  closed_rx.close();
  auto unheard = node_test::run_result(run_streaming_with_progress(cmd, "image", std::move(closed_tx)));
  EXPECT_TRUE(unheard.ok());
}

TEST_F(GenerationRun, FailuresCarryTheTrimmedEndOfStandardError) {
  const std::string last = "  \t" + std::string(StderrTail::kTailBytes - 6, 'z') + " \n\t";
  ASSERT_EQ(last.size(), StderrTail::kTailBytes);
  const std::string head = "FIRST" + std::string(100 * 1024 - StderrTail::kTailBytes - 5, 'a');
  struct Case {
    std::string rule;
    std::string label;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"\"stderr_chunks\":" + chunks_json({head, last}) + ",\"exit\":1", "image",
       "ostrel image generate failed: " + std::string(StderrTail::kTailBytes - 6, 'z')},
      {"\"exit\":2", "video", "ostrel video generate failed: "},
      {"\"stderr\":\"  out of memory\\n\",\"signal\":9", "image", "ostrel image generate failed: out of memory"},
      {"\"stderr\":\"warning: slow\\n\",\"stdout\":\"noise\",\"exit\":0", "image", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = node_test::run_result(run_streaming_with_progress(command(c.rule), c.label, std::nullopt));
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.rule.substr(0, 80);
      EXPECT_EQ(result.error().message(), *c.error) << c.rule.substr(0, 80);
    } else {
      EXPECT_TRUE(result.ok()) << result.error().message();
    }
  }
  platform::Command missing;
  missing.program = (dir_ / "no-ostrel").string();
  auto result = node_test::run_result(run_streaming_with_progress(missing, "image", std::nullopt));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

TEST_F(GenerationRun, AChattyStandardOutputIsDrainedWithoutBlockingTheChild) {
  auto cmd = command("\"stdout_bytes\":8388608,\"stderr_lines\":[\"Generating (1/1)\"],\"exit\":0");
  auto [tx, rx] = async::make_unbounded_queue<Update>();
  auto result = node_test::run_result(run_streaming_with_progress(cmd, "image", std::move(tx)));
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(drain(rx), (std::vector<Update>{{1, 1}}));
}

// Runs the generation until its first progress update arrives, then drops it.
Awaitable<bool> drop_after_first_update(platform::Command cmd) {
  auto [tx, rx] = async::make_unbounded_queue<Update>();
  auto running = run_streaming_with_progress(std::move(cmd), "image", std::move(tx));
  auto first_update = [](async::QueueReceiver<Update> updates) -> Awaitable<void> {
    (void)co_await updates.receive();
  };
  auto heard = first_update(std::move(rx));
  auto finished = co_await async::value_unless(std::move(running), std::move(heard));
  co_return finished.has_value();
}

TEST_F(GenerationRun, DroppingTheRunKillsTheWholeGroup) {
  auto cmd = command("\"pid_file\":" + json_text(pid_file("child")) + ",\"grandchild_pid_file\":" +
                     json_text(pid_file("grandchild")) + ",\"stderr_lines\":[\"Generating (1/9)\"],\"hang\":true");
  auto finished = node_test::run_async(drop_after_first_update(cmd));
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(*finished);
  const int child = pid_of("child");
  const int grandchild = pid_of("grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(node_test::process_ends_within(child, 10s));
  EXPECT_TRUE(node_test::process_ends_within(grandchild, 10s));
}

TEST_F(GenerationRun, DroppingARunWhoseChildExitedKillsWhatStillHoldsItsOutput) {
  // The child is gone at once, but a member of its group keeps the pipes open: the run has not
  // finished draining, so dropping it takes that member down.
  auto cmd = command("\"grandchild_holding_output_pid_file\":" + json_text(pid_file("holder")) + ",\"exit\":0");
  auto running = run_streaming_with_progress(cmd, "image", std::nullopt);
  auto holder_known = node_test::until_file_exists(dir_ / "holder");
  auto finished = node_test::run_async(async::value_unless(std::move(running), std::move(holder_known)));
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->has_value());
  const int holder = pid_of("holder");
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(node_test::process_ends_within(holder, 10s));
}

TEST_F(GenerationRun, ANormalEndLeavesTheRestOfTheGroupAlone) {
  for (const char* exit : {"0", "3"}) {
    const std::string name = std::string("grandchild-") + exit;
    auto cmd = command("\"grandchild_pid_file\":" + json_text(pid_file(name)) + ",\"exit\":" + exit);
    auto result = node_test::run_result(run_streaming_with_progress(cmd, "image", std::nullopt));
    EXPECT_EQ(result.ok(), std::string(exit) == "0");
    const int grandchild = pid_of(name);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "exit " << exit;
    ::kill(grandchild, SIGKILL);
  }
}

}  // namespace
}  // namespace node_lib::ostrel
