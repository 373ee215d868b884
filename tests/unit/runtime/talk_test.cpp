/*
 * Checks speech synthesis at three levels: the command line built from a request, the reader that
 * takes the sample rate and duration out of WAV bytes, and whole runs against a fake runtime. The
 * first two are table tests over values in memory. The runs go through the TalkRuns fixture: a
 * test sets a JSON rule with fake(), starts synthesize_speech with a cancel subscription, then
 * looks at the result, the recorded arguments and the output directory. A failed or cancelled run
 * must leave that directory empty.
 */
#include "runtime/talk.hpp"

#include "testing/async_test.hpp"
#include "testing/fake_runtime_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/flag_during_run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace node_lib::ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using protocol::TalkRequest;

TalkRequest talk(std::string text) {
  TalkRequest r;
  r.text = std::move(text);
  return r;
}

TEST(SynthesisCommand, ChecksInOrder) {
  struct Case {
    std::string name;
    TalkRequest request;
    std::string error;  // empty: accepted
  };
  // Starts from a request that is accepted as it is, so a case fails because of its own change and
  // nothing else.
  auto with = [](auto change) {
    TalkRequest r = talk("hello");
    change(r);
    return r;
  };
  const std::string kSpeed = "ostrel speech synthesis currently supports speed 1.0";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The speed check has a small tolerance. 1.0000001F is stored as about 1.00000012 and 0.9999999F
  // as about 0.99999988, both accepted, while 1.001 is refused. NaN must be refused too, although
  // it compares false with any bound.
  const std::vector<Case> cases = {
      {"defaults", talk("hello"), ""},
      {"blank text comes first", with([&](TalkRequest& r) {
         // Four faults at once: the message that comes back shows that the text is checked before
         // format, speed and temperature.
         r.text = "   ";
         r.output_format = "mp3";
         r.speed = 2;
         r.temperature = nan;
       }),
       "speech synthesis text is empty"},
      {"format in capitals", with([](TalkRequest& r) { r.output_format = "WAV"; }),
       "unsupported speech output format: WAV"},
      {"format with a blank, before the speed", with([](TalkRequest& r) {
         // The format is compared untrimmed and quoted as given, hence the two spaces in the
         // expected message.
         r.output_format = " wav";
         r.speed = 0.5F;
       }),
       "unsupported speech output format:  wav"},
      {"speed 1.0000001", with([](TalkRequest& r) { r.speed = 1.0000001F; }), ""},
      {"speed 0.9999999", with([](TalkRequest& r) { r.speed = 0.9999999F; }), ""},
      {"speed 1.001", with([](TalkRequest& r) { r.speed = 1.001F; }), kSpeed},
      {"speed 0.5", with([](TalkRequest& r) { r.speed = 0.5F; }), kSpeed},
      {"speed NaN", with([&](TalkRequest& r) { r.speed = nan; }), kSpeed},
      {"speed before temperature", with([&](TalkRequest& r) {
         // Both values are bad; the speed message wins, so the speed check has to stay ahead of
         // the temperature check.
         r.speed = 3;
         r.temperature = inf;
       }),
       kSpeed},
      {"infinite temperature", with([&](TalkRequest& r) { r.temperature = -inf; }),
       "speech synthesis temperature must be finite"},
      {"NaN temperature", with([&](TalkRequest& r) { r.temperature = nan; }), "speech synthesis temperature must be finite"},
      {"no range on temperature", with([](TalkRequest& r) { r.temperature = 7; }), ""},
  };
  for (const Case& c : cases) {
    auto command = speech_synthesis_command("ostrel", c.request, "/t/x.wav");
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful command.
      EXPECT_TRUE(command.ok()) << c.name << ": " << command.error().message();
    } else {
      ASSERT_FALSE(command.ok()) << c.name;
      EXPECT_EQ(command.error().message(), c.error) << c.name;
    }
  }
}

TEST(SynthesisCommand, OptionsFirstThenTheText) {
  // The shared start ends with the --temperature option, so the first element of each tail is its
  // value.
  const Args head{"speech", "synthesize", "--model", "speech-tts-qwen3-nano", "--output", "/t/a.wav", "--temperature"};
  struct Case {
    std::optional<std::string> voice;
    float temperature;
    std::string text;
    Args tail;
  };
  // The voice is trimmed and the option dropped when nothing remains, but the spoken text keeps
  // its blanks. The "--" makes a text such as "-v --help" an operand instead of options.
  // Temperatures print in short form: 0.6F gives "0.6", not the longer digits of the float widened
  // to double.
  const std::vector<Case> cases = {
      {std::nullopt, 0.6F, " Hello there ", {"0.6", "--quiet", "--", " Hello there "}},
      {"  calm, low  ", 0.6F, "hi", {"0.6", "--quiet", "--voice", "calm, low", "--", "hi"}},
      {" \t ", 0.0F, "hi", {"0", "--quiet", "--", "hi"}},
      {"", 1.25F, "-v --help", {"1.25", "--quiet", "--", "-v --help"}},
  };
  for (const Case& c : cases) {
    TalkRequest r = talk(c.text);
    r.voice_description = c.voice;
    r.temperature = c.temperature;
    auto command = speech_synthesis_command("/bin/ostrel", r, "/t/a.wav");
    ASSERT_TRUE(command.ok());
    Args expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(command->program, "/bin/ostrel");
    EXPECT_EQ(command->args, expected) << c.text;
    EXPECT_EQ(command->stdout_mode, platform::Stdio::piped);
    EXPECT_EQ(command->stderr_mode, platform::Stdio::piped);
    EXPECT_EQ(command->kill_on_drop, platform::KillOnDrop::child);
    EXPECT_FALSE(command->new_process_group);
  }
}

// Writes the number lowest byte first, as RIFF requires, whatever the host's byte order: 16000 is
// 0x3E80 and becomes 80 3E 00 00.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The size field holds the body length without the pad byte. "abc" gives size 3 but takes 12
// bytes: 8 of header, 3 of body and 1 of padding, which a reader must skip to find the next chunk.
std::string chunk(std::string_view id, std::string body) {
  std::string out = std::string(id) + u32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

std::string fmt(std::uint32_t rate, std::uint32_t byte_rate, std::size_t size = 16) {
  // The literals contain zero bytes, so their length of 4 is passed explicitly; without it the
  // string would end at the first zero. The parts add up to 16 bytes.
  std::string body = std::string("\x01\x00\x01\x00", 4) + u32(rate) + u32(byte_rate) + std::string("\x02\x00\x10\x00", 4);
  // A size of 14 cuts the last two bytes off to make a chunk that is too short; 18 appends two
  // zero bytes.
  body.resize(size, '\0');
  return chunk("fmt ", body);
}

// The RIFF size counts the "WAVE" tag as well as the chunks, hence the 4. With no chunks the
// result is the bare 12-byte header.
std::string wav(std::string chunks) { return "RIFF" + u32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(WavMetadata, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t rate;
    double seconds;
    std::string error;  // empty: read
  };
  // At 32000 bytes per second, 64000 bytes of data last 2.0 seconds.
  const std::string data = chunk("data", std::string(64000, '\0'));
  // The duration is data size over byte rate, using the last chunk of each kind: 16000 / 32000 =
  // 0.5 in the replacing case. Chunks added after wav() are not counted in the RIFF size, yet they
  // are still read, so the real length decides. Fewer than 8 bytes left end the scan quietly: 19
  // bytes leave 7 after the header, which gives a missing sample rate and not a truncated chunk.
  const std::vector<Case> cases = {
      {"canonical", wav(fmt(16000, 32000) + data), 16000, 2.0, ""},
      {"LIST chunk skipped", wav(fmt(16000, 32000) + chunk("LIST", "INFOabcd") + data), 16000, 2.0, ""},
      {"odd chunk and its pad byte", wav(chunk("junk", "abc") + fmt(24000, 48000) + chunk("data", std::string(12000, 'x'))),
       24000, 0.25, ""},
      {"later chunks replace earlier ones",
       wav(fmt(8000, 8000) + chunk("data", "xx") + fmt(16000, 32000) + chunk("data", std::string(16000, 'x'))), 16000, 0.5,
       ""},
      {"longer format chunk", wav(fmt(44100, 88200, 18) + chunk("data", std::string(88200, 'x'))), 44100, 1.0, ""},
      {"a data size past the end", wav(fmt(16000, 32000)) + "data" + u32(64000) + std::string(100, '\0'), 0, 0,
       "truncated WAV chunk"},
      {"a format size past the end", wav("fmt " + u32(16) + "abc"), 0, 0, "truncated WAV chunk"},
      {"no data chunk", wav(fmt(16000, 32000) + chunk("LIST", "INFO")), 0, 0, "WAV audio data is missing"},
      {"no format chunk", wav(chunk("data", "abcd")), 0, 0, "WAV sample rate is missing"},
      {"exactly the 12 header bytes", wav(""), 0, 0, "WAV sample rate is missing"},
      {"19 bytes", wav("fmt " + u32(16) + "abc").substr(0, 19), 0, 0, "WAV sample rate is missing"},
      {"short format chunk", wav(fmt(16000, 32000, 14) + data), 0, 0, "invalid WAV format chunk"},
      {"zero sample rate", wav(fmt(0, 32000) + data), 0, 0, "invalid WAV sample or byte rate"},
      {"zero byte rate", wav(fmt(16000, 0) + data), 0, 0, "invalid WAV sample or byte rate"},
      {"not RIFF", "RIFX" + wav(fmt(16000, 32000) + data).substr(4), 0, 0, "ostrel produced an invalid WAV file"},
      {"not WAVE", wav(fmt(16000, 32000) + data).replace(8, 4, "AVI "), 0, 0, "ostrel produced an invalid WAV file"},
      {"11 bytes", wav("").substr(0, 11), 0, 0, "ostrel produced an invalid WAV file"},
      {"trailing bytes too short for a header", wav(fmt(16000, 32000) + data) + "1234567", 16000, 2.0, ""},
  };
  for (const Case& c : cases) {
    auto got = wav_metadata(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // The rate and seconds of a failing case are fillers and are not compared.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->sample_rate, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(got->duration_seconds, c.seconds) << c.name;
  }
}

class TalkRuns : public node_test::FakeRuntimeTest {
 protected:
  fs::path area() const { return work_root() / "talk"; }
  // The outer optional tells whether the run finished at all, the Result whether synthesis
  // succeeded; tests check them in that order. The flag lives until run_async returns and is never
  // set here.
  std::optional<Result<SpeechSynthesis>> run(TalkRequest r, std::string id = "talk/1") {
    async::CancelFlag flag;
    return node_test::run_async(synthesize_speech(runtime(), std::move(r), std::move(id), flag.subscribe()));
  }
};

TEST_F(TalkRuns, WritesTheWavAndReadsItsHeader) {
  auto& rt = fake(R"([{"args":["speech","synthesize"],"media":{"sample_rate":24000,"duration_ms":1500}}])");
  TalkRequest r = talk("-v --help");  // spoken, not read as options
  r.voice_description = " warm ";
  auto out = run(r);
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().message() : "");
  // The slash in the id "talk/1" becomes an underscore, so an id cannot name a sub-directory.
  EXPECT_EQ((*out)->path, area() / "talk_1.wav");
  EXPECT_EQ((*out)->sample_rate, 24000U);
  EXPECT_DOUBLE_EQ((*out)->duration_seconds, 1.5);
  // The text is found unchanged inside the written file, so it reached the child as one argument.
  EXPECT_NE(node_test::read_text((*out)->path).find("INFO-v --help"), std::string::npos);
  ASSERT_EQ(rt.runs().size(), 1U);
  EXPECT_EQ(rt.runs()[0], (Args{"speech", "synthesize", "--model", "speech-tts-qwen3-nano", "--output",
                                (area() / "talk_1.wav").string(), "--temperature", "0.6", "--quiet", "--voice", "warm",
                                "--", "-v --help"}));
}

TEST_F(TalkRuns, FailuresRemoveTheOutput) {
  struct Case {
    std::string name;
    std::string rule;
    std::string error;
  };
  // The child's stderr is trimmed and appended to the message; a killed child that wrote nothing
  // leaves the message ending after the colon. An exit code of 0 is not enough either: the output
  // must exist, be no link and parse as WAV.
  const std::vector<Case> cases = {
      {"runtime fails", R"("arg_files":[{"after":"--output","content":"partial"}],"stderr":" no voice \n","exit":1)",
       "ostrel speech synthesize failed: no voice"},
      {"runtime killed", R"("arg_files":[{"after":"--output","content":"partial"}],"signal":9)",
       "ostrel speech synthesize failed: "},
      {"not a WAV", R"("arg_files":[{"after":"--output","content":"RIFF....AVI LIST"}])",
       "ostrel produced an invalid WAV file"},
      {"no file written", R"("exit":0)",
       "ostrel reported success but produced no file at \"" + (area() / "t.wav").string() + "\""},
      // Read and sent as a generation output would be: a link is never followed out of the area.
      {"a link instead of the WAV",
       R"("media":{"output_link":)" + nlohmann::json((dir_ / "elsewhere.wav").string()).dump() + "}",
       "ostrel reported success but produced a symbolic link instead of a file at \"" + (area() / "t.wav").string() +
           "\""},
  };
  for (const Case& c : cases) {
    // The rule text is spliced in as further members of the JSON object, so it must start without
    // a comma.
    fake(R"([{"args":["speech","synthesize"],)" + c.rule + "}]");
    auto out = run(talk("hi"), "t");
    ASSERT_TRUE(out && !out->ok()) << c.name;
    EXPECT_EQ(out->error().message(), c.error) << c.name;
    // The cases share the id "t" and one directory, so a file left by one case would also disturb
    // the next.
    EXPECT_TRUE(entries(area()).empty()) << c.name;
  }
}

TEST_F(TalkRuns, RefusedRequestsStartNoRuntime) {
  auto& rt = fake(R"([{"args":["speech","synthesize"],"media":{}}])");
  TalkRequest r = talk("hi");
  r.output_format = "mp3";
  auto out = run(r);
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "unsupported speech output format: mp3");
  // No recorded run proves that the request was refused before a process was started, not after.
  EXPECT_TRUE(rt.runs().empty());
  EXPECT_TRUE(entries(area()).empty());
}

TEST_F(TalkRuns, CancelKillsTheChildAndRemovesTheOutput) {
  const fs::path pid_file = dir_ / "talk.pid";
  // The fake writes a partial output and then hangs, so the run can end only through the
  // cancellation.
  auto& rt = fake(R"([{"args":["speech","synthesize"],"arg_files":[{"after":"--output","content":"partial"}],)"
                  R"("pid_file":")" + pid_file.string() + R"(","hang":true}])");
  async::CancelFlag flag;
  auto synthesize = synthesize_speech(runtime(), talk("hi"), "c1", flag.subscribe());
  // The output is written after the pid: once it is there, the child is well under way.
  auto started = node_test::file_appears(area() / "c1.wav", 10s);
  // Synthesis and the wait for the file run together; the flag becomes true once the file is
  // there. The flag is passed by address and has to outlive this call.
  auto out = node_test::run_async(node_test::write_flag_when(std::move(synthesize), std::move(started), &flag, true));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "speech synthesis cancelled");
  for (int pid : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_TRUE(entries(area()).empty());
}

TEST_F(TalkRuns, AFlagSetBeforeTheRunCancelsIt) {
  auto& rt = fake(R"([{"args":["speech","synthesize"],"hang":true}])");
  async::CancelFlag flag;
  // Subscribed before both changes, so the receiver already has them behind it when the run
  // starts. The run must go by the flag's value and not by the mere fact of a change.
  auto rx = flag.subscribe();
  flag.set(false);  // a change that is no cancellation
  flag.cancel();
  auto out = node_test::run_async(synthesize_speech(runtime(), talk("hi"), "c2", rx));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "speech synthesis cancelled");
  // A run cancelled this early may not have started a child; with no pids the loop has nothing to
  // wait for.
  for (int pid : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5s));
  EXPECT_TRUE(entries(area()).empty());
}

}  // namespace
}  // namespace node_lib::ostrel
