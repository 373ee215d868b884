// Speech synthesis of one request with the runtime's "speech synthesize": the request's checks, the
// command line, the child's run under the request's cancel flag, and the reading of the WAV file it
// writes into the runtime's "talk" area.
#pragma once

#include "platform/process/child_process.hpp"
#include "platform/files/read_only_file.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace node_lib::ostrel {

inline constexpr std::string_view kSynthesisCancelled = "speech synthesis cancelled";
inline constexpr std::string_view kSynthesisModel = "speech-tts-qwen3-nano";

struct WavMetadata {
  std::uint32_t sample_rate = 0;
  double duration_seconds = 0;

  friend bool operator==(const WavMetadata&, const WavMetadata&) = default;
};

// A finished synthesis: the WAV file's name (the caller removes it), the file itself, opened as
// generation outputs are (open_produced: what the caller reads and sends is what was checked), and
// what its header says.
struct SpeechSynthesis {
  std::filesystem::path path;
  platform::ReadOnlyFile file;
  std::uint32_t sample_rate = 0;
  double duration_seconds = 0;
};

// Checks the request (in this order: blank text, output format other than exactly "wav", speed
// other than 1.0, non-finite temperature), then builds the command: "speech", "synthesize",
// "--model", the fixed model, "--output" PATH, "--temperature" T, "--quiet", "--voice" V (trimmed,
// when not blank), then "--" and the text unchanged, so a text that begins with "-" is spoken, not
// read as an option. Standard output and error are collected; the child is killed alone when dropped.
Result<platform::Command> speech_synthesis_command(std::string executable, const protocol::TalkRequest& request,
                                                   const std::filesystem::path& output);

// The sample rate of the "fmt " chunk and the duration (the "data" chunk's size over the byte rate)
// of a RIFF/WAVE file's bytes; later chunks of a kind replace earlier ones, others are skipped.
Result<WavMetadata> wav_metadata(std::string_view bytes);

// One synthesis: resolves the runtime and runs `synthesize_speech_with_binary` in the runtime's work
// root "talk" area (made private first).
async::Awaitable<Result<SpeechSynthesis>> synthesize_speech(runtime::Runtime runtime, protocol::TalkRequest request,
                                                            std::string talk_id, async::CancelReceiver cancel);

// Writes talk_dir/"<talk_id>.wav", opens it as a generation output is opened (open_produced, with its
// texts) and reads its header. On a cancel the child is killed and the
// error is "speech synthesis cancelled"; the output file is removed on every failure after the
// child started, and also when the call is abandoned.
async::Awaitable<Result<SpeechSynthesis>> synthesize_speech_with_binary(std::string executable,
                                                                        protocol::TalkRequest request,
                                                                        std::filesystem::path talk_dir,
                                                                        std::string talk_id,
                                                                        async::CancelReceiver cancel);

}  // namespace node_lib::ostrel
