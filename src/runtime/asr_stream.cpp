/*
 * Checks what enters a live transcription session and builds what the node sends out or starts.
 * Binary frames pass through `parse_audio_frame` before they reach a session's queue, and each
 * complete output line of the runtime must satisfy `valid_cli_event` before it counts as an event.
 * In the other direction, `send_event` wraps an event with its session id and puts the encoded
 * message on the writer queue. The free functions keep no state between calls; `ControlSender` is
 * the shared part, its copies all acting on one watched value. The audio format requested in
 * `stream_args` must agree with the one the "ready" check accepts.
 */
#include "runtime/asr_stream.hpp"

#include "protocol/agent_message.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace node_lib::asr_stream {

namespace {

// These 4 bytes, the 36 of the session id and the 4 of the sequence number make up the 44 of
// `kFrameHeaderBytes`.
constexpr std::string_view kMagic = "ASR1";

// Uppercase digits are refused, so an id has a single spelling and can be looked up in the session
// map by exact text.
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A JSON number without fraction, exponent or minus sign.
bool unsigned_integer(const nlohmann::json& v) {
  // The JSON library stores a parsed 5 as unsigned, but a value built in code from an `int` is
  // signed, hence the second test. 1.0 is a floating-point number and fails both.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// A member that is present but null fails each of the kind tests used here, so it counts as
// missing.
bool has(const nlohmann::json& event, const char* key, bool (*kind)(const nlohmann::json&)) {
  const auto it = event.find(key);
  return it != event.end() && kind(*it);
}

bool string_value(const nlohmann::json& v) { return v.is_string(); }
bool number_value(const nlohmann::json& v) { return v.is_number(); }

bool transcript_members(const nlohmann::json& e) {
  return has(e, "utteranceId", string_value) && has(e, "revision", unsigned_integer) &&
         has(e, "text", string_value) && has(e, "startMs", unsigned_integer) &&
         has(e, "endMs", unsigned_integer);
}

}  // namespace

Result<AudioFrame> parse_audio_frame(std::string_view frame) {
  // At least 45 bytes, so an empty payload is refused. This test must stay first: the slices and
  // indexes below rely on a complete header.
  if (frame.size() < kFrameHeaderBytes + 1 || frame.substr(0, kMagic.size()) != kMagic) {
    return Error("invalid ASR1 frame");
  }
  const std::string_view id = frame.substr(kMagic.size(), kSessionIdBytes);
  // Checked before the id's form, so bytes that are not UTF-8 get the decoder's own text instead
  // of the general id error.
  if (auto bad = text::utf8_error(id)) return Error(std::move(*bad));
  if (!valid_session_id(id)) return Error("invalid ASR session id");
  const std::string_view payload = frame.substr(kFrameHeaderBytes);
  // A sample takes two bytes, so an odd length would split one. The largest payload, 6400 bytes,
  // is 3200 samples or 200 ms at 16 kHz.
  if (payload.size() > kMaxPayloadBytes || payload.size() % 2 != 0) {
    return Error("invalid PCM16 payload");
  }
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Reads bytes 40 to 43, highest first: 00 00 01 02 gives 258. Without the cast, a byte of 0x80
    // or more could be sign-extended and overwrite the higher bits.
    sequence = (sequence << 8) | static_cast<unsigned char>(frame[kMagic.size() + kSessionIdBytes + i]);
  }
  // The id is copied but the payload still points into `frame`, so the caller must keep those
  // bytes until the payload has been used.
  return AudioFrame{std::string(id), sequence, payload};
}

bool valid_session_id(std::string_view id) {
  if (id.size() != kSessionIdBytes) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // These places give groups of 8, 4, 4, 4 and 12 digits.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !lower_hex(id[i])) return false;
  }
  return true;
}

bool valid_cli_event(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  const auto protocol = event.find("protocol");
  // The kind is tested before `get`, which throws on a value such as a string; "1" in quotes is
  // therefore refused and not an exception.
  if (protocol == event.end() || !unsigned_integer(*protocol) || protocol->get<std::uint64_t>() != 1) {
    return false;
  }
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "ready") {
    const auto rate = event.find("sampleRate");
    const auto format = event.find("inputFormat");
    // The runtime must confirm exactly the format it was started with; a rate written as 16000.0
    // is refused.
    return rate != event.end() && unsigned_integer(*rate) && rate->get<std::uint64_t>() == 16000 &&
           format != event.end() && format->is_string() && format->get_ref<const std::string&>() == "pcm-s16le";
  }
  if (t == "partial" || t == "commit") return transcript_members(event);
  if (t == "stats") {
    // The latency may have a fraction or a sign, while the two audio lengths must be whole and not
    // negative.
    return has(event, "decodeLatencyMs", number_value) && has(event, "audioMs", unsigned_integer) &&
           has(event, "queuedAudioMs", unsigned_integer);
  }
  if (t == "final") return has(event, "reason", string_value);
  if (t == "error") return has(event, "code", string_value) && has(event, "message", string_value);
  // An unknown type is refused, and `line_item` turns that into a fault, so a new event type has
  // to be added here before the runtime may emit it.
  return false;
}

nlohmann::json error_event(std::string_view code, std::string_view message) {
  nlohmann::json e = nlohmann::json::object();
  e["protocol"] = 1U;
  e["type"] = "error";
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  return e;
}

// A cancellation is reported as an ordinary "final" event, in a shape that `valid_cli_event` would
// accept too.
nlohmann::json cancellation_event() {
  nlohmann::json e = nlohmann::json::object();
  e["protocol"] = 1U;
  e["type"] = "final";
  e["reason"] = "cancelled";
  return e;
}

void send_event(const WriterSender& writer, std::string_view session_id, nlohmann::json event) {
  protocol::AgentMessage message(
      protocol::AgentMessage::AsrStreamEvent{std::string(session_id), std::move(event)});
  // A sender copy: sending needs a mutable side, and a closed queue is simply ignored.
  WriterSender out = writer;
  (void)out.send(protocol::encode_agent_message(message));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into an
  // enormous time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<std::string> stream_args(protocol::AsrBackend backend, const std::optional<std::string>& language) {
  std::vector<std::string> args{"speech",     "transcribe",    "-",     "--stream",
                                "--input-format", "pcm-s16le", "--sample-rate", "16000",
                                "--backend", std::string(protocol::to_string(backend)),
                                "--jsonl",  "--quiet"};
  // Trimming serves only this test: " de " is passed on with its blanks, and a language of blanks
  // alone adds no argument.
  if (language && !text::trim_unicode(*language).empty()) {
    args.emplace_back("--language");
    args.push_back(*language);
  }
  return args;
}

platform::Command stream_command(std::string executable, protocol::AsrBackend backend,
                                 const std::optional<std::string>& language) {
  platform::Command cmd;
  cmd.program = std::move(executable);
  cmd.args = stream_args(backend, language);
  // All three streams must be piped, because `begin` refuses a session when one of the pipes is
  // unavailable.
  cmd.stdin_mode = platform::Stdio::piped;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.kill_on_drop = platform::KillOnDrop::child;
  return cmd;
}

// Only the sending half is kept; receivers are made later through `subscribe`.
ControlSender::ControlSender()
    : tx_(std::make_shared<async::WatchSender<SessionControl>>(
          async::make_watch(SessionControl::running()).first)) {}

// Replaces the value without looking at the old one, so a caller that must not overwrite a stop or
// failure checks `get` first, as `offer` does.
void ControlSender::set(SessionControl value) const { tx_->send(std::move(value)); }

SessionControl ControlSender::get() const { return tx_->get(); }

async::WatchReceiver<SessionControl> ControlSender::subscribe() const { return tx_->subscribe(); }

}  // namespace node_lib::asr_stream
