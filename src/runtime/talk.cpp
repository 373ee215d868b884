/*
 * Synthesizes speech from text with the runtime and returns the WAV file together with its sample
 * rate and length. The request is checked and turned into a command before a child starts; the
 * child writes to a path named after the request, and the finished file is opened once, with its
 * header parsed from that same handle. While the child runs and its file is read, the output path
 * belongs to a guard in the coroutine, which passes it to the result on success or has it removed.
 */
#include "runtime/talk.hpp"

#include "platform/process/argument_text.hpp"
#include "platform/process/run.hpp"
#include "runtime/generation_files.hpp"
#include "runtime/invoke.hpp"
#include "runtime/request_work.hpp"
#include "runtime/text.hpp"
#include "runtime/work_dir.hpp"
#include "support/trim.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace node_lib::ostrel {

namespace fs = std::filesystem;
using protocol::TalkRequest;

namespace {

// Little-endian: the highest byte is taken first and shifted up, so 44 AC 00 00 gives 0xAC44 =
// 44100. The cast keeps bytes from 0x80 up from being sign-extended. The caller must have checked
// that `at + 4` lies within `bytes`.
std::uint32_t u32_at(std::string_view bytes, std::uint64_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
  return v;
}

struct Synthesized {
  platform::ReadOnlyFile file;
  WavMetadata metadata;
};

// The output as a generation's is checked, and its header read from that same file.
Result<Synthesized> open_synthesized(const fs::path& output) {
  Result<platform::ReadOnlyFile> file = open_produced(output);
  if (!file) return std::move(file).error();
  Result<std::string> bytes = file->read_up_to();
  if (!bytes) return std::move(bytes).error();
  Result<WavMetadata> metadata = wav_metadata(*bytes);
  if (!metadata) return std::move(metadata).error();
  return Synthesized{std::move(*file), *metadata};
}

// The child's run and the file's reading; `output` is removed by the caller unless this succeeds.
async::Awaitable<Result<Synthesized>> synthesize_into(platform::Command command, fs::path output,
                                                      async::CancelReceiver cancel) {
  platform::RunOptions options;
  options.cancel = std::move(cancel);
  auto running = platform::run(std::move(command), std::move(options));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::move(ran).error();
  // A null result is reported as a cancel, and must be ruled out before the exit status is read.
  const platform::Output* out = platform::finished(*ran);
  if (out == nullptr) co_return Error(std::string(kSynthesisCancelled));
  if (!out->status.success()) co_return Error("ostrel speech synthesize failed: " + printed_text(out->stderr_data));
  auto read = [output = std::move(output)] { return open_synthesized(output); };
  co_return co_await async::run_blocking(std::move(read));
}

}  // namespace

Result<platform::Command> speech_synthesis_command(std::string executable, const TalkRequest& request,
                                                   const fs::path& output) {
  // Trimming serves the check only; the text is passed on as it came.
  if (text::trim_unicode(request.text).empty()) return Error("speech synthesis text is empty");
  if (request.output_format != "wav") return Error("unsupported speech output format: " + request.output_format);
  // Written so that NaN is refused too.
  if (!(std::fabs(request.speed - 1.0F) <= std::numeric_limits<float>::epsilon())) {
    return Error("ostrel speech synthesis currently supports speed 1.0");
  }
  if (!std::isfinite(request.temperature)) return Error("speech synthesis temperature must be finite");

  std::vector<std::string> args{"speech", "synthesize", "--model", std::string(kSynthesisModel), "--output",
                                output.string(), "--temperature", float_text(request.temperature), "--quiet"};
  if (request.voice_description) {
    const std::string_view voice = text::trim_unicode(*request.voice_description);
    if (!voice.empty()) args.insert(args.end(), {"--voice", std::string(voice)});
  }
  // The text comes from the relay's users: after the end of options it never reads as one.
  args.insert(args.end(), {"--", request.text});
  // The system takes an argument to end at its first NUL, so a text holding one would otherwise be
  // cut short.
  if (Status whole = platform::refuse_nul_arguments(args, "text"); !whole) return std::move(whole).error();
  return collecting_command(std::move(executable), std::move(args), platform::Stdio::inherit,
                            platform::KillOnDrop::child);
}

Result<WavMetadata> wav_metadata(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Error("ostrel produced an invalid WAV file");
  }
  // Twelve to nineteen bytes leave no room for a chunk header after the file header, so there is
  // no rate to find.
  if (n < 20) return Error("WAV sample rate is missing");
  std::optional<std::uint32_t> audio_size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rates;  // sample rate, byte rate
  // Walks the chunks from offset 12. "fmt " and "data" may come in either order, others are
  // skipped, and a repeated chunk overrides the earlier one.
  for (std::uint64_t s = 12;;) {
    if (s + 8 > n) return Error("truncated WAV metadata");
    const std::uint32_t size = u32_at(bytes, s + 4);
    // The sum is 64-bit: `size` can be near 4 GiB and must not wrap past the check.
    if (s + 8 + size > n) return Error("truncated WAV chunk");
    const std::string_view id = bytes.substr(s, 4);
    if (id == "data") {
      audio_size = size;
    } else if (id == "fmt ") {
      if (size < 16) return Error("invalid WAV format chunk");
      // The chunk's content starts at `s + 8`; the sample rate sits 4 bytes into it and the byte
      // rate 8, both covered by the 16-byte minimum.
      rates.emplace(u32_at(bytes, s + 12), u32_at(bytes, s + 16));
    }
    // Chunks are padded to an even length, and the size field does not count the padding: a size
    // of 5 moves on by 8 + 5 + 1 = 14 bytes.
    const std::uint64_t next = s + 8 + size + (size % 2);
    // No room for another chunk header.
    if (next + 8 > n) break;
    s = next;
  }
  if (!rates) return Error("WAV sample rate is missing");
  if (!audio_size) return Error("WAV audio data is missing");
  // The byte rate is the divisor below: 96000 data bytes at 48000 bytes per second are 2 seconds.
  if (rates->first == 0 || rates->second == 0) return Error("invalid WAV sample or byte rate");
  return WavMetadata{.sample_rate = rates->first,
                     .duration_seconds = static_cast<double>(*audio_size) / static_cast<double>(rates->second)};
}

async::Awaitable<Result<SpeechSynthesis>> synthesize_speech(runtime::Runtime runtime, TalkRequest request,
                                                            std::string talk_id, async::CancelReceiver cancel) {
  auto executable = co_await resolve_ostrel_binary(runtime);
  auto area = co_await work_dir::prepare(runtime.work_root, work_dir::kTalk);
  if (!area) co_return std::move(area).error();
  auto run = synthesize_speech_with_binary(std::move(executable), std::move(request), std::move(*area),
                                           std::move(talk_id), std::move(cancel));
  co_return co_await std::move(run);
}

async::Awaitable<Result<SpeechSynthesis>> synthesize_speech_with_binary(std::string executable, TalkRequest request,
                                                                        fs::path talk_dir, std::string talk_id,
                                                                        async::CancelReceiver cancel) {
  auto make = [talk_dir]() -> Status {
    std::error_code ec;
    fs::create_directories(talk_dir, ec);
    if (ec) return make_error("cannot create work directory " + talk_dir.string() + ": " + ec.message());
    return {};
  };
  auto made = co_await async::run_blocking(std::move(make));
  if (!made) co_return std::move(made).error();
  auto name = work_dir::id_file_name(talk_id);
  if (!name) co_return std::move(name).error();
  const fs::path output = talk_dir / (*name + ".wav");
  // Built before the guard exists: a refused request has started no child, so there is no output
  // to remove.
  auto command = speech_synthesis_command(std::move(executable), request, output);
  if (!command) co_return std::move(command).error();

  // Taken before the child starts, so that a file left half written by a failure or a cancel is
  // covered.
  WorkPath owned(output);
  auto synthesizing = synthesize_into(std::move(*command), output, std::move(cancel));
  auto synthesized = co_await std::move(synthesizing);
  if (!synthesized) {
    co_await finish(std::move(owned), false);
    co_return std::move(synthesized).error();
  }
  // Releasing hands the path to the result, so the file outlives this coroutine.
  SpeechSynthesis done{.path = owned.release(), .file = std::move(synthesized->file),
                       .sample_rate = synthesized->metadata.sample_rate,
                       .duration_seconds = synthesized->metadata.duration_seconds};
  co_return done;
}

}  // namespace node_lib::ostrel
