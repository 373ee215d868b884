/*
 * Checks the parts of a live transcription session that need no child process: taking an audio
 * frame apart, judging ids and JSON events, building outgoing events and the command line, and
 * sharing one control value between senders. Several tests run a list of inputs through one
 * function and compare the value or the exact error text. Frames are joined by hand from raw
 * bytes, so broken ones are as easy to make as good ones. The event test follows messages through
 * an in-memory queue, and the last test destroys senders one by one to see when the receiver
 * notices.
 */
#include "runtime/asr_stream.hpp"

#include "runtime/asr_session_table.hpp"
#include "testing/async_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace node_lib::asr_stream {
namespace {

constexpr char kId[] = "0123abcd-4567-89ef-aaaa-bbbbccccdddd";

// Joins the parts as given, with no length check, so a caller can pass a malformed id. Payload
// bytes rise by 7 (0, 7, 14, ...), so a view that starts at the wrong byte would not compare
// equal.
std::string frame(std::string_view id, std::string_view sequence, std::size_t payload_bytes) {
  std::string f = "ASR1";
  f += id;
  f += sequence;
  for (std::size_t i = 0; i < payload_bytes; ++i) f += static_cast<char>(i * 7);
  return f;
}

// The length has to be given: the first byte is zero, and a plain C string would end there as an
// empty one.
const std::string kSeq1("\x00\x00\x00\x01", 4);

TEST(AsrAudioFrame, ParsesOrRefusesByLengthMagicIdAndPayload) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: parses
  };
  std::string wrong_magic = frame(kId, kSeq1, 2);
  wrong_magic[3] = '2';
  std::string bad_utf8 = frame(kId, kSeq1, 2);
  // The id starts after the 4 magic bytes, and the reported index counts from the id's start:
  // offset 9 in the frame is index 5. The byte 0xff never occurs in UTF-8.
  bad_utf8[4 + 5] = '\xff';
  std::string truncated_utf8 = frame(kId, kSeq1, 2);
  // 0xe2 opens a 3-byte character at the id's last byte, index 35. The id is decoded on its own,
  // so the frame number behind it is not read as a continuation and the error says incomplete, not
  // invalid.
  truncated_utf8[4 + 35] = '\xe2';
  // The header takes 4 + 36 + 4 = 44 bytes, so a frame needs at least 45 to reach the payload
  // check, which wants an even length of up to 6,400 bytes. The id without hyphens has 0 in their
  // places: its length stays 36 and just the form is wrong.
  const std::vector<Case> cases = {
      {"46 bytes: a 2-byte payload", frame(kId, kSeq1, 2), nullptr},
      {"45 bytes: odd payload", frame(kId, kSeq1, 1), "invalid PCM16 payload"},
      {"44 bytes: no payload", frame(kId, kSeq1, 0), "invalid ASR1 frame"},
      {"shorter than a header", "ASR1", "invalid ASR1 frame"},
      {"empty", "", "invalid ASR1 frame"},
      {"largest payload", frame(kId, kSeq1, 6400), nullptr},
      {"6,446 bytes: payload too long", frame(kId, kSeq1, 6402), "invalid PCM16 payload"},
      {"odd payload of 101 bytes", frame(kId, kSeq1, 101), "invalid PCM16 payload"},
      {"wrong magic", wrong_magic, "invalid ASR1 frame"},
      {"upper-case id", frame("0123ABCD-4567-89EF-AAAA-BBBBCCCCDDDD", kSeq1, 2), "invalid ASR session id"},
      {"id without hyphens", frame("0123abcd04567089ef0aaaa0bbbbccccdddd", kSeq1, 2), "invalid ASR session id"},
      {"id with a letter past f", frame("0123abcg-4567-89ef-aaaa-bbbbccccdddd", kSeq1, 2), "invalid ASR session id"},
      {"id not UTF-8", bad_utf8, "invalid utf-8 sequence of 1 bytes from index 5"},
      {"id ends inside a sequence", truncated_utf8, "incomplete utf-8 byte sequence from index 35"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_audio_frame(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
      EXPECT_EQ(parsed->session_id, kId) << c.name;
      EXPECT_EQ(parsed->sequence, 1U) << c.name;
      EXPECT_EQ(parsed->payload, std::string_view(c.bytes).substr(44)) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

TEST(AsrAudioFrame, SequenceIsBigEndianAndPayloadIsAViewOfTheFrame) {
  struct Case {
    std::string bytes;
    std::uint32_t sequence;
  };
  // Read with the low byte first, 00 00 01 00 would be 65536, not 256. The 0xff bytes catch sign
  // extension of char. Sequence 0 parses: the parser leaves the order of frames to its caller.
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x01\x00", 4), 256},
      {std::string("\x00\x00\x00\x00", 4), 0},
      {std::string("\x01\x02\x03\x04", 4), 0x01020304},
      {std::string("\xff\xff\xff\xff", 4), 4294967295U},
  };
  for (const auto& c : cases) {
    const std::string f = frame(kId, c.bytes, 4);
    auto parsed = parse_audio_frame(f);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->sequence, c.sequence);
    // Equal addresses prove that the payload is not copied, so it is valid only as long as the
    // frame's bytes are; here f outlives parsed.
    EXPECT_EQ(parsed->payload.data(), f.data() + 44);
    EXPECT_EQ(parsed->payload.size(), 4U);
  }
}

TEST(AsrSessionId, OnlyTheLowercaseUuidForm) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The version and variant digits are not looked at, so all zeros and all f pass. Moving a hyphen
  // to the end or swapping the last digit for a space keeps the length at 36, which shows that
  // length alone does not decide.
  const std::vector<Case> cases = {
      {kId, true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0123ABCD-4567-89ef-aaaa-bbbbccccdddd", false},
      {"0123abcd4567-89ef-aaaa-bbbbccccdddd-", false},
      {"0123abcd-4567-89ef-aaaa-bbbbccccddd", false},
      {"0123abcd-4567-89ef-aaaa-bbbbccccdddde", false},
      {"{123abcd-4567-89ef-aaaa-bbbbccccdddd", false},
      {"0123abcd-4567-89ef-aaaa-bbbbccccddd ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.valid) << c.id;
}

TEST(AsrCliEvent, ProtocolOneTypesAndTheirMembers) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // Counts and the protocol number must be written as integers: 16000.0 and 1e0 parse as floating
  // point and are refused despite equal values. decodeLatencyMs may be fractional or negative,
  // while audioMs may not be negative. An extra member does no harm, but a missing one or one of
  // the wrong type refuses the event.
  const std::vector<Case> cases = {
      {R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"pcm-s16le"})", true},
      {R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"pcm-s16le","model":"x"})", true},
      {R"({"protocol":1,"type":"ready","sampleRate":48000,"inputFormat":"pcm-s16le"})", false},
      {R"({"protocol":1,"type":"ready","sampleRate":16000.0,"inputFormat":"pcm-s16le"})", false},
      {R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"PCM-S16LE"})", false},
      {R"({"protocol":1,"type":"ready","sampleRate":16000})", false},
      {R"({"protocol":1,"type":"partial","utteranceId":"u","revision":0,"text":"","startMs":0,"endMs":5})", true},
      {R"({"protocol":1,"type":"commit","utteranceId":"u","revision":3,"text":"hi","startMs":1,"endMs":9})", true},
      {R"({"protocol":1,"type":"partial","utteranceId":"u","revision":-1,"text":"","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"partial","utteranceId":"u","revision":1.5,"text":"","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"partial","utteranceId":"u","revision":1e0,"text":"","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"partial","utteranceId":7,"revision":0,"text":"","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"commit","utteranceId":"u","revision":0,"text":"","startMs":0})", false},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":12.5,"audioMs":100,"queuedAudioMs":0})", true},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":-3,"audioMs":100,"queuedAudioMs":0})", true},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":"12","audioMs":100,"queuedAudioMs":0})", false},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":1,"audioMs":-100,"queuedAudioMs":0})", false},
      {R"({"protocol":1,"type":"final","reason":"eof"})", true},
      {R"({"protocol":1,"type":"final"})", false},
      {R"({"protocol":1,"type":"final","reason":null})", false},
      {R"({"protocol":1,"type":"error","code":"model","message":"failed"})", true},
      {R"({"protocol":1,"type":"error","code":"model"})", false},
      {R"({"protocol":2,"type":"final","reason":"eof"})", false},
      {R"({"protocol":1.0,"type":"final","reason":"eof"})", false},
      {R"({"protocol":"1","type":"final","reason":"eof"})", false},
      {R"({"protocol":-1,"type":"final","reason":"eof"})", false},
      {R"({"type":"final","reason":"eof"})", false},
      {R"({"protocol":1,"type":"hello"})", false},
      {R"({"protocol":1,"type":7})", false},
      {R"({"protocol":1})", false},
      {R"([{"protocol":1,"type":"final","reason":"eof"}])", false},
      {R"("final")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_cli_event(nlohmann::json::parse(c.json)), c.accepted) << c.json;
  }
  // Values built in code count by what they would be written as.
  EXPECT_TRUE(valid_cli_event(nlohmann::json{{"protocol", 1}, {"type", "final"}, {"reason", "x"}}));
  // A 1 from code is stored as a signed integer, unlike a parsed one, so a test for the unsigned
  // kind alone would have refused the event above.
  EXPECT_FALSE(valid_cli_event(nlohmann::json{{"protocol", -1}, {"type", "final"}, {"reason", "x"}}));
}

TEST(AsrEvents, NodeEventsAndTheirMessage) {
  EXPECT_EQ(error_event("idle_timeout", "no audio received for 30 seconds").dump(),
            R"({"code":"idle_timeout","message":"no audio received for 30 seconds","protocol":1,"type":"error"})");
  EXPECT_EQ(cancellation_event().dump(), R"({"protocol":1,"reason":"cancelled","type":"final"})");
  EXPECT_TRUE(valid_cli_event(error_event("a", "b")));
  EXPECT_TRUE(valid_cli_event(cancellation_event()));

  auto [tx, rx] = async::make_unbounded_queue<std::string>();
  // nlohmann::json keeps object keys sorted, nested ones too, so z, a goes out as a, z; the
  // unknown member is passed on. The envelope around the event has its own fixed order: type,
  // session_id, event.
  send_event(tx, kId, nlohmann::json::parse(R"({"protocol":1,"type":"final","reason":"eof","extra":[1,{"z":0,"a":1}]})"));
  auto sent = rx.try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, std::string(R"({"type":"asr_stream_event","session_id":")") + kId +
                       R"(","event":{"extra":[1,{"a":1,"z":0}],"protocol":1,"reason":"eof","type":"final"}})");

  // An error for a session the table does not hold, or an id that is not one, still goes out.
  LiveAsrSessions table(work_gate::DeviceWorkGate(), tx);
  table.send_error("not-a-session", "node_busy", "node inference slot is busy");
  auto refused = rx.try_receive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            R"({"type":"asr_stream_event","session_id":"not-a-session","event":{"code":"node_busy",)"
            R"("message":"node inference slot is busy","protocol":1,"type":"error"}})");

  // A writer queue that is gone is ignored.
  rx.close();
  send_event(tx, kId, cancellation_event());
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(AsrEvents, NowIsWallClockMilliseconds) {
  // All three times are cut to whole milliseconds alike, so now_ms() must fall between the two
  // readings unless the system clock is set back in between.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

TEST(AsrStreamCommand, ArgumentsInOrderLanguageOnlyWhenNotBlank) {
  using protocol::AsrBackend;
  const std::vector<std::string> base{"speech", "transcribe", "-", "--stream", "--input-format", "pcm-s16le",
                                      "--sample-rate", "16000", "--backend"};
  // base ends with --backend, so its value has to be the very next argument; the optional language
  // pair goes last.
  auto with = [&](std::string backend, std::vector<std::string> tail) {
    auto v = base;
    v.push_back(std::move(backend));
    v.push_back("--jsonl");
    v.push_back("--quiet");
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    AsrBackend backend;
    std::optional<std::string> language;
    std::vector<std::string> args;
  };
  // Blank means empty or whitespace. The value itself is not trimmed: " de " counts as a language
  // and is passed with its spaces.
  const std::vector<Case> cases = {
      {AsrBackend::auto_, std::nullopt, with("auto", {})},
      {AsrBackend::parakeet, std::string(""), with("parakeet", {})},
      {AsrBackend::qwen, std::string(" \t\n"), with("qwen", {})},
      {AsrBackend::auto_, std::string("en"), with("auto", {"--language", "en"})},
      {AsrBackend::auto_, std::string(" de "), with("auto", {"--language", " de "})},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_args(c.backend, c.language), c.args);

  const auto cmd = stream_command("/opt/ostrel", AsrBackend::qwen, std::nullopt);
  EXPECT_EQ(cmd.program, "/opt/ostrel");
  EXPECT_EQ(cmd.args, with("qwen", {}));
  EXPECT_EQ(cmd.stdin_mode, platform::Stdio::piped);
  EXPECT_EQ(cmd.stdout_mode, platform::Stdio::piped);
  EXPECT_EQ(cmd.stderr_mode, platform::Stdio::piped);
  EXPECT_FALSE(cmd.new_process_group);
  EXPECT_EQ(cmd.kill_on_drop, platform::KillOnDrop::child);
}

TEST(AsrControl, SendersShareOneValueAndTheLastOneGoneEndsIt) {
  auto first = std::make_optional<ControlSender>();
  auto second = std::make_optional<ControlSender>(*first);
  auto rx = first->subscribe();
  EXPECT_EQ(rx.get(), SessionControl::running());
  second->set(SessionControl::fail("frame_sequence_error", "expected audio frame 1, received 0"));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(first->get().kind, SessionControl::Kind::fail);
  EXPECT_EQ(rx.get_and_update().message, "expected audio frame 1, received 0");
  first.reset();
  // The receiver came from first, yet second is enough to keep it connected; the end comes when no
  // sender is left.
  EXPECT_TRUE(rx.sender_alive());
  second.reset();
  EXPECT_FALSE(rx.sender_alive());
}

}  // namespace
}  // namespace node_lib::asr_stream
