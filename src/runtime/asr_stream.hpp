// Live transcription: what the relay, the node and the runtime's streaming command exchange. The
// binary audio frame ("ASR1"), session ids, the runtime's event stream and the events the node makes
// itself, the streaming command line, and a session's control value.
//
// The session table lives in asr_session_table.hpp, one session's runner in asr_runner.hpp.
#pragma once

#include "platform/process/child_process.hpp"
#include "protocol/asr_backend.hpp"
#include "support/queue.hpp"
#include "support/result.hpp"
#include "support/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_lib::asr_stream {

// The relay session's writer queue: one compact JSON node-to-relay message per item.
using WriterSender = async::UnboundedSender<std::string>;

// Error codes the node puts into its own error events.
inline constexpr char kUnsupportedStream[] = "unsupported_stream";
inline constexpr char kNodeBusy[] = "node_busy";
inline constexpr char kSubprocessFailed[] = "subprocess_failed";
inline constexpr char kFrameSequenceError[] = "frame_sequence_error";
inline constexpr char kBackpressureExceeded[] = "backpressure_exceeded";
inline constexpr char kInvalidCliEvent[] = "invalid_cli_event";
inline constexpr char kIdleTimeout[] = "idle_timeout";
inline constexpr char kStopTimeout[] = "stop_timeout";

// Audio frame layout: magic, 36-byte session id, big-endian sequence number, PCM16 payload.
inline constexpr std::size_t kFrameHeaderBytes = 44;
inline constexpr std::size_t kMaxPayloadBytes = 6400;
inline constexpr std::size_t kSessionIdBytes = 36;

struct AudioFrame {
  std::string session_id;
  std::uint32_t sequence = 0;
  std::string_view payload;  // a view into the frame's bytes
};

// The frame's session id, sequence number and payload; "invalid ASR1 frame", the UTF-8 decoder's
// text, "invalid ASR session id" or "invalid PCM16 payload" otherwise.
Result<AudioFrame> parse_audio_frame(std::string_view frame);

// 36 bytes, "-" at 8, 13, 18 and 23, lowercase hexadecimal digits elsewhere.
bool valid_session_id(std::string_view id);

// An accepted runtime event: an object with "protocol" the unsigned integer 1, a known "type" and
// the members that type requires. Other members are allowed.
bool valid_cli_event(const nlohmann::json& event);

// {"protocol":1,"type":"error","code":...,"message":...}
nlohmann::json error_event(std::string_view code, std::string_view message);
// {"protocol":1,"type":"final","reason":"cancelled"}
nlohmann::json cancellation_event();

// Queues one "asr_stream_event" for `session_id` on the writer queue. Never waits; a closed queue
// is ignored.
void send_event(const WriterSender& writer, std::string_view session_id, nlohmann::json event);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// The runtime's arguments for one session: "speech transcribe - --stream ..." with the backend, and
// "--language" only for a language that is not blank (passed as received).
std::vector<std::string> stream_args(protocol::AsrBackend backend, const std::optional<std::string>& language);
// The streaming child: three pipes, the node's process group, killed (alone) when dropped.
platform::Command stream_command(std::string executable, protocol::AsrBackend backend,
                                 const std::optional<std::string>& language);

// What a session is asked to do. A new value replaces the previous one.
struct SessionControl {
  enum class Kind : std::uint8_t {
    running,  // nothing to do
    finish,   // take no more audio, let the runtime finish what it has
    cancel,   // stop the runtime now, report the cancellation
    fail,     // stop the runtime now, report `code` and `message`
  };
  Kind kind = Kind::running;
  std::string code;
  std::string message;

  static SessionControl running() { return {}; }
  static SessionControl finish() { return {Kind::finish, {}, {}}; }
  static SessionControl cancel() { return {Kind::cancel, {}, {}}; }
  static SessionControl fail(std::string code, std::string message) {
    return {Kind::fail, std::move(code), std::move(message)};
  }
  friend bool operator==(const SessionControl&, const SessionControl&) = default;
};

// A setting side of a session's control value. Copies share it; when the last copy is gone the
// receivers learn that no further value will come.
class ControlSender {
 public:
  // A fresh value, `Running`.
  ControlSender();
  void set(SessionControl value) const;
  SessionControl get() const;
  // A receiver that has seen the current value.
  async::WatchReceiver<SessionControl> subscribe() const;

 private:
  std::shared_ptr<async::WatchSender<SessionControl>> tx_;
};

}  // namespace node_lib::asr_stream
