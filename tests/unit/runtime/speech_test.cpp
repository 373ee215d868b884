/*
 * Checks speech transcription first in its parts and then as a whole. The plain tests cover the
 * argument lists, the time format and the two output parsers without starting a process. The later
 * ones send a request through the full path: audio is downloaded into a directory of its own, that
 * file goes to the transcriber, and an optional diarizer run on the same file supplies the speaker
 * segments. The directory goes away afterwards unless the request failed and the keep variable is
 * "1". A cancel flag can end the work during the download or either run.
 */
#include "runtime/speech.hpp"

#include "fakes/fake_ostrel.hpp"
#include "testing/fake_runtime_test.hpp"
#include "fakes/loopback_http_server.hpp"
#include "testing/async_test.hpp"
#include "testing/file_wait.hpp"
#include "testing/flag_during_run.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace node_lib::ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using protocol::AsrOutput;
using protocol::AsrRequest;
using protocol::AsrSentenceAlignment;
using protocol::AsrSpeakerSegment;

// The parsers and argument builders do not fetch the address, so a fixed one will do. Tests that
// download replace it through request().
AsrRequest asr(std::optional<std::string> language = std::nullopt) {
  AsrRequest r;
  r.audio_url = "http://127.0.0.1:1/a.flac";
  r.language = std::move(language);
  return r;
}

TEST(TranscribeArgs, OptionsInOrder) {
  struct Case {
    std::string name;
    AsrRequest request;
    Args tail;  // after the fixed part
  };
  // Applies one change to a default request, so each case states just the field it is about.
  auto with = [](auto change) {
    AsrRequest r = asr();
    change(r);
    return r;
  };
  // Blanks decide whether the language is passed, not how: "   " is dropped, while " en" goes
  // through with its blank. A token limit of 0 is treated like none. When both options are
  // present, the language comes first.
  const std::vector<Case> cases = {
      {"defaults", asr(), {}},
      {"language of blanks adds nothing", asr("   "), {}},
      {"language passed untrimmed", asr(" en"), {"--language", " en"}},
      {"zero tokens add nothing", with([](AsrRequest& r) { r.max_tokens = 0; }), {}},
      {"tokens", with([](AsrRequest& r) { r.max_tokens = 512; }), {"--max-tokens", "512"}},
      {"language then tokens", with([](AsrRequest& r) {
         r.language = "de";
         r.max_tokens = 7;
       }),
       {"--language", "de", "--max-tokens", "7"}},
  };
  for (const Case& c : cases) {
    // The fixed part is the same for every case, so a reordered or added option here fails them
    // all and not just one.
    Args expected{"speech", "transcribe", "/w/input.flac", "--backend", "auto", "--task", "transcribe", "--quiet",
                  "--timestamps"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build_transcribe_args("/w/input.flac", c.request), expected) << c.name;
  }
  AsrRequest r = asr();
  r.backend = protocol::AsrBackend::qwen;
  r.task = "-translate";  // passed on as received
  // The byte 0xFF cannot occur in UTF-8, so the path argument carries the replacement character
  // U+FFFD, encoded as EF BF BD. The task keeps its leading hyphen although it then looks like an
  // option.
  EXPECT_EQ(build_transcribe_args(std::string("/w/\xff.wav"), r),
            (Args{"speech", "transcribe", "/w/\xEF\xBF\xBD.wav", "--backend", "qwen", "--task", "-translate", "--quiet",
                  "--timestamps"}));
  r.backend = protocol::AsrBackend::parakeet;
  // Index 4 is the value after --backend: speech, transcribe, the path and --backend take places 0
  // to 3.
  EXPECT_EQ(build_transcribe_args("a", r)[4], "parakeet");
}

// The builder takes the path alone, so no field of the request can change the model or the format.
TEST(DiarizeArgs, FixedModel) {
  EXPECT_EQ(build_diarize_args("/w/input.wav"), (Args{"speech", "diarize", "/w/input.wav", "--model",
                                                      "speech-diarization-sortformer", "--format", "json", "--quiet"}));
}

TEST(TranscriptTime, Forms) {
  // Two fields are minutes and seconds, three add hours. Fractions are allowed in any field:
  // 1.5:30 is 90 + 30 = 120, and 2:0.5:1 is 7200 + 30 + 1 = 7231. Minutes and seconds must stay
  // below 60, even when minutes lead, while hours may reach 100. Empty fields, blanks, nan and inf
  // are refused.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"01:02.500", 62.5}, {"1:00:00", 3600.0}, {"00:00.000", 0.0}, {"0:59.999", 59.999},
      {"1.5:30", 120.0},   {"2:0.5:1", 7231.0}, {"59:59", 3599.0},  {"100:00:00", 360000.0},
      {"60:00", std::nullopt},                   {"00:60", std::nullopt},      {"1:60:00", std::nullopt},
      {"12", std::nullopt},                      {"1:2:3:4", std::nullopt},    {"", std::nullopt},
      {":30", std::nullopt},                     {"1:", std::nullopt},         {"a:10", std::nullopt},
      {" 1:10", std::nullopt},                   {"1:nan", std::nullopt},      {"1:inf", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto got = parse_transcript_time(text);
    // Presence is compared first, so the value is read below only when both sides have one.
    ASSERT_EQ(got.has_value(), seconds.has_value()) << "'" << text << "'";
    if (seconds) {
      EXPECT_DOUBLE_EQ(*got, *seconds) << text;
    }
  }
}

// The third member is the duration and the fourth the end. Deriving the duration from the two
// times keeps the expected values consistent with the parser's.
AsrSentenceAlignment sentence(std::string text, double start, double end) {
  return AsrSentenceAlignment{std::move(text), start, end - start, end, {}};
}

// The forms are tried from the richest to the plainest: a full record, a short record, timestamped
// lines, then the output as plain text. The request asks for "en", so a case expecting another
// language shows that it came from the runtime.
TEST(TranscriptOutput, FormsInOrder) {
  struct Case {
    std::string name;
    std::string output;
    AsrOutput expected;
  };
  // A full record is kept as received, blanks around the text included. Its empty segment list
  // stays a present, empty list, which is not the same as an absent one.
  AsrOutput full;
  full.text = " Hi ";
  full.language = "fr";
  full.duration_seconds = 1.25;
  full.sentence_alignments = std::vector<AsrSentenceAlignment>{sentence("Hi", 0, 1.25)};
  full.speaker_segments = std::vector<AsrSpeakerSegment>{};
  // The expected text holds the accepted lines joined by a newline, without their times or outer
  // blanks, and the duration is 4.0, where the last accepted line ends.
  AsrOutput timed;
  timed.text = "Hello\nworld";
  timed.language = "en";
  timed.duration_seconds = 4.0;
  timed.sentence_alignments = std::vector<AsrSentenceAlignment>{sentence("Hello", 0, 2.5), sentence("world", 2.5, 4)};
  // Only the first two timestamped lines count. The others fall away because the end precedes the
  // start, no blank follows the bracket, the text is blank, or the arrow is missing. In the short
  // form a language of 7 is no string, so the request's "en" takes its place, and sentences beside
  // a blank text are dropped.
  const std::vector<Case> cases = {
      {"full record, read as is",
       R"({"text":" Hi ","language":"fr","duration_seconds":1.25,)"
       R"("sentence_alignments":[{"text":"Hi","start_seconds":0,"duration_seconds":1.25,"end_seconds":1.25,"tokens":[]}],)"
       R"("speaker_segments":[]})",
       full},
      {"record with a blank text: the short form keeps the runtime's language",
       R"({"text":"  ","language":"fr","sentence_alignments":[{"text":"Hi","start_seconds":0,"duration_seconds":1,"end_seconds":1,"tokens":[]}]})",
       AsrOutput{"  ", "fr", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"short form: the request's language, any number as duration",
       R"({"text":"x","language":7,"duration_seconds":3,"extra":[1]})",
       AsrOutput{"x", "en", 3.0, std::nullopt, std::nullopt, std::nullopt}},
      {"short form: the last duplicate counts", R"({"text":"a","text":"b","language":"sv"})",
       AsrOutput{"b", "sv", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"timestamped lines",
       "[00:00.000 --> 00:02.500] Hello\r\n  [00:02.500 --> 00:04.000]  world  \n[00:05 --> 00:04] backwards\n"
       "[00:06 --> 00:07]no blank\n[00:07 --> 00:08]    \nnot a line\n[00:08 - 00:09] dash",
       timed},
      {"a JSON text without a string text is read as lines, then plain", R"({"text":5})",
       AsrOutput{R"({"text":5})", "en", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"plain words", "just words [00:01 --> 00:02] inline",
       AsrOutput{"just words [00:01 --> 00:02] inline", "en", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto got = parse_transcript_output(c.output, asr("en"));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // Empty output is an error here, not a transcript with an empty text.
  auto empty = parse_transcript_output("", asr("en"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "ostrel speech transcribe returned no transcript");
}

TEST(DiarizationOutput, Validation) {
  // Splices its arguments into the JSON unquoted and unescaped. Numbers reach the parser exactly
  // as spelled, which 1e400 needs, and the speaker " \\t" arrives as a JSON escape, so it reads as
  // a blank and a tab.
  auto seg = [](std::string speaker, std::string start, std::string end, std::string duration) {
    return R"({"speaker":")" + speaker + R"(","speaker_index":0,"start_seconds":)" + start + R"(,"end_seconds":)" + end +
           R"(,"duration_seconds":)" + duration + "}";
  };
  const std::string good = seg("s0", "0", "1", "1");
  struct Case {
    std::string output;
    std::string error;  // empty: valid
  };
  const std::string invalid_at = "ostrel speech diarize returned an invalid segment at index ";
  // A segment from 2 to 2 with duration 0 is valid, since the end may equal the start. A blank
  // speaker, a negative start or duration, and an end before the start are refused with the
  // segment's zero-based index: after two good ones the message says 2. Column 83 is the last
  // digit of 1e400, counted from 1.
  const std::vector<Case> cases = {
      {R"({"segments":[]})", ""},
      {R"({"segments":[)" + good + "," + seg("s1", "2", "2", "0") + R"(],"model":"m"})", ""},
      {R"({"segments":[)" + seg("s1", "1", "2", "5") + "]}", ""},  // duration is not compared
      {R"({"segments":[)" + good + "," + good + "," + seg("s2", "3.0", "2.0", "1") + "]}", invalid_at + "2"},
      {R"({"segments":[)" + seg(" \\t", "0", "1", "1") + "]}", invalid_at + "0"},
      {R"({"segments":[)" + good + "," + seg("s", "-0.5", "1", "1") + "]}", invalid_at + "1"},
      {R"({"segments":[)" + seg("s", "0", "1", "-1") + "]}", invalid_at + "0"},
      // A number beyond the double range is no JSON the reader takes.
      {R"({"segments":[)" + seg("s", "0", "1e400", "1") + "]}",
       "ostrel speech diarize returned invalid JSON: number out of range at line 1 column 83"},
  };
  for (const Case& c : cases) {
    auto got = parse_diarization_output(c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.output << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().message(), c.error) << c.output;
    }
  }
  auto two = parse_diarization_output(R"({"segments":[)" + good + "," + seg("s1", "2", "2", "0") + "]}");
  ASSERT_TRUE(two.ok());
  // Segments are initialised as speaker, index, start, end, duration. The end comes before the
  // duration here, the reverse of a sentence alignment.
  EXPECT_EQ(*two, (std::vector<AsrSpeakerSegment>{{"s0", 0, 0, 1, 1}, {"s1", 0, 2, 2, 0}}));

  // A segment with missing fields belongs to this group: it is reported as invalid JSON, not as an
  // invalid segment with an index. Just the prefix is compared, as the detail differs for each
  // input.
  for (const std::string bad : {"[]", R"({"segs":[]})", "not json", R"({"segments":[{"speaker":"s"}]})"}) {
    auto got = parse_diarization_output(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("ostrel speech diarize returned invalid JSON: ", 0), 0U)
        << got.error().message();
  }
  // The object fills columns 1 to 15 and a blank follows, so the stray x stands at 17.
  EXPECT_EQ(parse_diarization_output(R"({"segments":[]} x)").error().message(),
            "ostrel speech diarize returned invalid JSON: trailing characters at line 1 column 17");
  // A missing field is known once the object closes, so the column is that of the closing brace,
  // 11.
  EXPECT_EQ(parse_diarization_output(R"({"other":1})").error().message(),
            "ostrel speech diarize returned invalid JSON: missing field `segments` at line 1 column 11");
}

// Runs against the fake runtime and a loopback server holding the audio.
class SpeechRuns : public node_test::FakeRuntimeTest {
 protected:
  // /silent accepts the request but sends no answer, which holds a download open until the flag
  // ends it. No handler exists for /missing, and the failure case relies on the 404 this gives.
  void SetUp() override {
    server_.on("/a.flac", [](const node_test::RecordedRequest&) {
      return node_test::ServerReply::text(200, std::string(kFlac), "audio/flac");
    });
    server_.on("/silent", [](const node_test::RecordedRequest&) { return node_test::ServerReply::silence(); });
  }

  // No value leaves the variable unset instead of setting it to an empty string, so the default is
  // tested as such.
  runtime::Runtime keeping(std::optional<std::string> keep) const {
    if (!keep) return runtime();
    return runtime({{std::string(kKeepFailedAsrVariable), *keep}});
  }
  fs::path area() const { return work_root() / "asr"; }
  std::vector<fs::path> request_dirs() const { return entries(area()); }
  AsrRequest request(std::string path = "/a.flac") const {
    AsrRequest r = asr("en");
    r.audio_url = server_.url(path);
    return r;
  }
  // The flag is not written, so these runs end by themselves. It is a local that outlives the run
  // because run_async returns after the coroutine is done. The default id holds a slash, which
  // cannot stay in a directory name.
  std::optional<Result<AsrOutput>> run(AsrRequest r, std::optional<std::string> keep = std::nullopt,
                                       std::string id = "asr/1") {
    async::CancelFlag flag;
    return node_test::run_async(transcribe_speech(keeping(std::move(keep)), std::move(r), std::move(id), flag.subscribe()));
  }

  // The length is given because the bytes contain NULs, at which a plain literal would be cut: 4
  // letters, 3 NULs, one \x22 and 12 characters of text make 20.
  static constexpr std::string_view kFlac{"fLaC\0\0\0\x22 audio bytes", 20};
  node_test::LoopbackHttpServer server_;
};

TEST_F(SpeechRuns, TranscribesTheDownloadedAudioAndRemovesItsDirectory) {
  const fs::path copy = dir_ / "copy";
  // The request's directory is gone once the call returns, so the fake copies its input elsewhere
  // for the comparison with the served bytes.
  auto& rt = fake(R"([{"args":["speech","transcribe"],"media":{"input_copy":")" + copy.string() + R"("}}])");
  auto out = run(request());
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().message() : "");
  EXPECT_EQ((*out)->text, "heard " + std::to_string(kFlac.size()) + " bytes");
  EXPECT_EQ((*out)->language, "en");
  EXPECT_EQ(node_test::read_text(copy), kFlac);
  ASSERT_EQ(rt.runs().size(), 1U);
  const Args argv = rt.runs()[0];
  // Three leading arguments, six fixed ones and the language pair make 11. Asserting the size
  // first keeps the indexing below within range.
  ASSERT_EQ(argv.size(), 11U);
  // One level below the area, the id's "/" replaced, the hexadecimal time after a hyphen.
  const fs::path audio = argv[2];
  EXPECT_EQ(audio.filename(), "input.flac");
  EXPECT_EQ(audio.parent_path().parent_path(), area());
  EXPECT_EQ(audio.parent_path().filename().string().rfind("asr_1-", 0), 0U);
  // The comparison starts after the path, which contains the time and differs from run to run.
  EXPECT_EQ(Args(argv.begin() + 3, argv.end()),
            (Args{"--backend", "auto", "--task", "transcribe", "--quiet", "--timestamps", "--language", "en"}));
  EXPECT_TRUE(request_dirs().empty());
}

TEST_F(SpeechRuns, DiarizationReplacesTheSegments) {
  // The transcript already names a speaker, "old", so the test can tell replacing from appending:
  // only the diarizer's speaker_0 may remain.
  auto& rt = fake(R"([{"args":["speech","transcribe"],"media":{"transcript":)"
                  R"("{\"text\":\"hi\",\"speaker_segments\":[{\"speaker\":\"old\",\"speaker_index\":9,\"start_seconds\":0,\"end_seconds\":1,\"duration_seconds\":1}]}"}},)"
                  R"({"args":["speech","diarize"],"media":{}}])");
  AsrRequest r = request();
  r.diarize = true;
  auto out = run(r);
  ASSERT_TRUE(out && out->ok()) << (out ? out->error().message() : "");
  EXPECT_EQ((*out)->text, "hi");
  EXPECT_EQ((*out)->language, std::nullopt);  // the full record is taken as it is
  EXPECT_EQ((*out)->speaker_segments, (std::vector<AsrSpeakerSegment>{{"speaker_0", 0, 0.0, 1.5, 1.5}}));
  ASSERT_EQ(rt.runs().size(), 2U);
  // The second run gets the very path of the first, so the audio must still be on disk after
  // transcription; removing it earlier would break diarization.
  EXPECT_EQ(rt.runs()[1], build_diarize_args(rt.runs()[0][2]));
  EXPECT_TRUE(request_dirs().empty());
}

// Keeping needs both a failure and the exact value "1"; "true" and " 1" do not count. The
// directory is kept at whichever step the request failed, the download included.
TEST_F(SpeechRuns, FailuresAndTheKeepRule) {
  struct Case {
    std::string name;
    std::string rules;
    std::string path;
    bool diarize;
    std::optional<std::string> keep;
    std::string error;
    bool kept;
  };
  const std::string transcribes = R"({"args":["speech","transcribe"],"media":{}})";
  const std::string undecodable = "downloaded_payload_invalid_audio: verified audio container could not be decoded";
  // A transcriber that exits with 1 or dies by a signal gives the same fixed message, without its
  // stderr. The diarizer's stderr is trimmed and quoted instead. A diarizer failure fails the
  // whole request although a transcript was already there.
  const std::vector<Case> cases = {
      {"transcription fails", R"([{"args":["speech","transcribe"],"stderr":"bad audio","exit":1}])", "/a.flac", false,
       std::nullopt, undecodable, false},
      {"transcription killed, kept", R"([{"args":["speech","transcribe"],"signal":9}])", "/a.flac", false, "1",
       undecodable, true},
      {"blank transcript", R"([{"args":["speech","transcribe"],"stdout":" \n \n"}])", "/a.flac", false, "true",
       "ostrel speech transcribe returned no transcript", false},
      {"diarizer fails: no transcript", "[" + transcribes + R"(,{"args":["speech","diarize"],"stderr":" no model \n","exit":3}])",
       "/a.flac", true, "1", "ostrel speech diarize failed: no model", true},
      {"diarizer's invalid segment", "[" + transcribes + R"(,{"args":["speech","diarize"],"media":{"segments":"{\"segments\":[{\"speaker\":\"a\",\"speaker_index\":0,\"start_seconds\":3,\"end_seconds\":2,\"duration_seconds\":1}]}"}}])",
       "/a.flac", true, " 1", "ostrel speech diarize returned an invalid segment at index 0", false},
      {"download refused", "[" + transcribes + "]", "/missing", false, "1",
       "ASR download failed with HTTP status 404 Not Found", true},
  };
  for (const Case& c : cases) {
    auto& rt = fake(c.rules);
    AsrRequest r = request(c.path);
    r.diarize = c.diarize;
    auto out = run(r, c.keep);
    ASSERT_TRUE(out && !out->ok()) << c.name;
    EXPECT_EQ(out->error().message(), c.error) << c.name;
    EXPECT_EQ(request_dirs().size(), c.kept ? 1U : 0U) << c.name;
    // A refused download ends the request before the runtime is started.
    if (c.path == "/missing") {
      EXPECT_TRUE(rt.runs().empty()) << c.name;
    }
    // Kept directories would otherwise be counted in the next case, where exactly 0 or 1 is
    // expected.
    fs::remove_all(area());
  }
  // A success removes its directory whatever the keep rule says.
  fake("[" + transcribes + "]");
  auto ok = run(request(), "1");
  ASSERT_TRUE(ok && ok->ok());
  EXPECT_TRUE(request_dirs().empty());
}

TEST_F(SpeechRuns, AnIdThatCannotNameADirectoryCreatesNothing) {
  auto& rt = fake(R"([{"args":["speech","transcribe"],"media":{}}])");
  // The explicit length keeps the NUL and the b; built from the literal alone, the id would be
  // just "a" and valid.
  auto out = run(request(), std::nullopt, std::string("a\0b", 3));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "a relay id holding a NUL byte cannot name a file");
  EXPECT_TRUE(request_dirs().empty());
  EXPECT_TRUE(rt.runs().empty());
}

TEST_F(SpeechRuns, CancelDuringTheDownload) {
  struct Case {
    bool value;
    std::optional<std::string> keep;
    std::string error;
    bool kept;
  };
  // Writing false is a change to the flag but no cancellation, so it ends the request with an
  // error of its own. A cancelled request counts as failed for the keep rule.
  const std::vector<Case> cases = {
      {true, std::nullopt, "speech transcription cancelled", false},
      {true, "1", "speech transcription cancelled", true},
      {false, "yes", "speech transcription cancellation channel changed unexpectedly", false},
  };
  for (const Case& c : cases) {
    auto& rt = fake(R"([{"args":["speech","transcribe"],"media":{}}])");
    // The server's record grows across the cases, so each waits for one request more than it
    // found, not for a fixed number.
    const std::size_t before = server_.requests().size();
    async::CancelFlag flag;
    auto transcribe = transcribe_speech(keeping(c.keep), request("/silent"), "a1", flag.subscribe());
    auto arrived = node_test::requests_arrive(&server_, before + 1, 10s);
    // The flag is written once the request has reached the server, which places the change inside
    // the download and not before it.
    auto out = node_test::run_async(node_test::write_flag_when(std::move(transcribe), std::move(arrived), &flag, c.value));
    ASSERT_TRUE(out && !out->ok());
    EXPECT_EQ(out->error().message(), c.error);
    EXPECT_EQ(request_dirs().size(), c.kept ? 1U : 0U) << c.error;
    EXPECT_TRUE(rt.runs().empty());
    fs::remove_all(area());
  }
}

TEST_F(SpeechRuns, CancelBeforeTheDownloadStillWins) {
  auto& rt = fake(R"([{"args":["speech","transcribe"],"media":{}}])");
  async::CancelFlag flag;
  // The subscription is taken before the flag is set, yet the call starts after it. Waiting just
  // for a further change would miss the cancellation, and /silent would not end the download
  // either.
  auto rx = flag.subscribe();
  flag.cancel();
  auto out = node_test::run_async(transcribe_speech(runtime(), request("/silent"), "a1", rx));
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error().message(), "speech transcription cancelled");
  EXPECT_TRUE(request_dirs().empty());
  EXPECT_TRUE(rt.runs().empty());
}

TEST_F(SpeechRuns, CancelDuringTheRunsKillsTheChild) {
  struct Case {
    std::string rules;
    bool diarize;
    std::string error;
  };
  const fs::path pid_file = dir_ / "run.pid";
  // Completes a rule object begun with its args, closing brace included, so it has to come last in
  // the rule.
  const std::string hang = R"("pid_file":")" + pid_file.string() + R"(","hang":true})";
  const std::vector<Case> cases = {
      {R"([{"args":["speech","transcribe"],)" + hang + "]", false, "speech transcription cancelled"},
      {R"([{"args":["speech","transcribe"],"media":{}},{"args":["speech","diarize"],)" + hang + "]", true,
       "speaker diarization cancelled"},
  };
  for (const Case& c : cases) {
    // A pid file left by the previous case would be found at once, and the flag would be written
    // before this case's child is running.
    fs::remove(pid_file);
    auto& rt = fake(c.rules);
    async::CancelFlag flag;
    AsrRequest r = request();
    r.diarize = c.diarize;
    auto transcribe = transcribe_speech(keeping("0"), r, "a1", flag.subscribe());
    auto started = node_test::file_appears(pid_file, 10s);
    auto out = node_test::run_async(node_test::write_flag_when(std::move(transcribe), std::move(started), &flag, true));
    ASSERT_TRUE(out && !out->ok());
    EXPECT_EQ(out->error().message(), c.error);
    // In the second case the transcriber has already finished, so the pids cover both it and the
    // hanging diarizer. The error names the step that was cut short.
    for (int pid : rt.pids()) EXPECT_TRUE(node_test::process_ends_within(pid, 5s)) << c.error;
    EXPECT_TRUE(request_dirs().empty()) << c.error;
  }
}

}  // namespace
}  // namespace node_lib::ostrel
