// Batch speech transcription of one remote audio file ("speech transcribe"), optionally followed by
// speaker diarization ("speech diarize"): the command lines, the reading of the runtime's transcript
// in its accepted forms and of the diarizer's segments, and one request's run in a work directory
// of its own below the runtime's "asr" area.
#pragma once

#include "protocol/requests.hpp"
#include "protocol/runtime_output.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

inline constexpr std::string_view kTranscriptionCancelled = "speech transcription cancelled";
inline constexpr std::string_view kDiarizationCancelled = "speaker diarization cancelled";
// Set to exactly "1", a failed request's work directory stays for diagnosis.
inline constexpr std::string_view kKeepFailedAsrVariable = "OSTREL_NODE_KEEP_FAILED_ASR";

// "speech", "transcribe", the audio path, "--backend" B, "--task" T, "--quiet", "--timestamps", then
// "--language" L when the language is not blank (passed untrimmed) and "--max-tokens" N when N is not 0.
std::vector<std::string> build_transcribe_args(const std::filesystem::path& audio, const protocol::AsrRequest& request);

// "speech", "diarize", the audio path, "--model", "speech-diarization-sortformer", "--format", "json",
// "--quiet".
std::vector<std::string> build_diarize_args(const std::filesystem::path& audio);

// Reads the transcription's standard output (already trimmed); the first form that applies decides:
// the runtime's full record (with a non-blank text), a JSON value with a string "text", timestamped
// lines "[start --> end] text", else the plain text. Blank output fails.
Result<protocol::AsrOutput> parse_transcript_output(std::string_view text, const protocol::AsrRequest& request);

// "mm:ss" or "hh:mm:ss" in seconds, every field a decimal number and minutes and seconds below 60;
// nothing for any other text.
std::optional<double> parse_transcript_time(std::string_view text);

// Reads the diarizer's JSON ({"segments": [...]}, already trimmed) and checks every segment: a
// non-blank speaker, finite times, start and duration not negative, end not before start.
Result<std::vector<protocol::AsrSpeakerSegment>> parse_diarization_output(std::string_view text);

// One transcription: resolves the runtime and runs `transcribe_speech_with_binary` in the runtime's
// work root "asr" area (made private first), with the runtime environment's keep rule.
async::Awaitable<Result<protocol::AsrOutput>> transcribe_speech(runtime::Runtime runtime, protocol::AsrRequest request,
                                                                std::string asr_id, async::CancelReceiver cancel);

// Makes work_root/"<asr_id>-<t>", downloads the audio into it (racing the cancel flag), transcribes
// and, when asked, diarizes it (both killed on a cancel), and removes the directory, unless the run
// failed and `env` sets OSTREL_NODE_KEEP_FAILED_ASR to "1". Errors are the texts the relay is sent.
async::Awaitable<Result<protocol::AsrOutput>> transcribe_speech_with_binary(
    std::string executable, protocol::AsrRequest request, std::filesystem::path work_root, std::string asr_id,
    async::CancelReceiver cancel, env::Env env);

}  // namespace node_lib::ostrel
