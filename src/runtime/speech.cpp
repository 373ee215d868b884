/*
 * Turns one remote audio file into a transcript by running the runtime's speech commands as child
 * processes. A request goes from choosing the executable and the work area, through a directory of
 * its own, to three steps in strict order: download, transcribe and, when asked, diarize; the
 * first failure ends the request. One cancel receiver is handed to all three steps. The transcript
 * reader tries its forms from the most structured to the least, and speaker segments are added to
 * the finished transcript last.
 */
#include "runtime/speech.hpp"

#include "runtime/downloads.hpp"
#include "runtime/invoke.hpp"
#include "runtime/request_work.hpp"
#include "runtime/work_dir.hpp"
#include "support/json_value.hpp"
#include "support/plain_text.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <cmath>

namespace node_lib::ostrel {

namespace fs = std::filesystem;
using protocol::AsrOutput;
using protocol::AsrRequest;
using protocol::AsrSentenceAlignment;
using protocol::AsrSpeakerSegment;

namespace {

constexpr std::string_view kDiarizationModel = "speech-diarization-sortformer";
constexpr std::string_view kUndecodableAudio =
    "downloaded_payload_invalid_audio: verified audio container could not be decoded";
constexpr std::string_view kUnexpectedChange = "speech transcription cancellation channel changed unexpectedly";

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

// The runtime's record, when its text is not blank.
std::optional<AsrOutput> full_form(std::string_view text) {
  // A record with blank text gives nothing here rather than an error, so the looser forms still
  // get their turn.
  auto record = protocol::decode_asr_output(text);
  if (!record || blank(record->text)) return std::nullopt;
  return std::move(*record);
}

// Any JSON value with a string "text"; members are looked up last-wins, as an untyped value holds them.
std::optional<AsrOutput> short_form(std::string_view text, const AsrRequest& request) {
  auto document = json::parse(text);
  if (!document) return std::nullopt;
  const json::Value root = document->root();
  auto said = root.find_last("text");
  // Blank text is accepted here: {"text":""} gives an empty transcript, not the JSON source as
  // plain text.
  if (!said || !said->is_string()) return std::nullopt;
  AsrOutput out;
  out.text = std::string(said->as_string());
  // A language that is null or another non-string counts as missing, and the requested one is
  // used.
  if (auto language = root.find_last("language"); language && language->is_string()) {
    out.language = std::string(language->as_string());
  } else {
    out.language = request.language;
  }
  if (auto duration = root.find_last("duration_seconds"); duration && duration->is_number()) {
    out.duration_seconds = duration->as_double();
  }
  return out;
}

// "[start --> end] text", trimmed; nothing for a line that is not one.
std::optional<AsrSentenceAlignment> timestamped_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  // The first "] " ends the time range, so brackets later in the sentence stay in the text. For
  // "[00:01.5 --> 00:04] a [b] c" the range is "00:01.5 --> 00:04", giving start 1.5, end 4,
  // duration 2.5 and the text "a [b] c".
  const std::size_t close = line.find("] ", 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view range = line.substr(1, close - 1);
  const std::string_view said = text::trim_unicode(line.substr(close + 2));
  const std::size_t arrow = range.find(" --> ");
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto start = parse_transcript_time(range.substr(0, arrow));
  const auto end = parse_transcript_time(range.substr(arrow + 5));
  // Equal times are allowed and give a sentence of zero length; a reversed range drops the line.
  if (!start || !end || *end < *start || said.empty()) return std::nullopt;
  return AsrSentenceAlignment{.text = std::string(said), .start_seconds = *start,
                              .duration_seconds = *end - *start, .end_seconds = *end, .tokens = {}};
}

// One matching line is enough for this form; lines that do not match are skipped and do not reach
// the text. The joined text and the alignments come from the same list.
std::optional<AsrOutput> timestamped_form(std::string_view text, const AsrRequest& request) {
  std::vector<AsrSentenceAlignment> sentences;
  for (std::string_view line : text::lines(text)) {
    if (auto sentence = timestamped_line(text::trim_unicode(line))) sentences.push_back(std::move(*sentence));
  }
  if (sentences.empty()) return std::nullopt;
  AsrOutput out;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += sentences[i].text;
  }
  out.language = request.language;
  // The end of the last line in output order, not the largest end time; the lines are not sorted.
  out.duration_seconds = sentences.back().end_seconds;
  out.sentence_alignments = std::move(sentences);
  return out;
}

struct DiarizationCommandOutput {
  std::vector<AsrSpeakerSegment> segments;
};

json::Outcome read_diarization_command_output(json::Value v, DiarizationCommandOutput& out) {
  json::ObjectReader r(v, "struct DiarizationCommandOutput");
  r.required("segments", out.segments, protocol::read_asr_speaker_segment);
  return r.finish();
}

// The finite test is needed because an infinite end or duration would pass the comparisons below.
// The duration is not compared with end minus start.
bool valid_segment(const AsrSpeakerSegment& s) {
  if (blank(s.speaker)) return false;
  if (!std::isfinite(s.start_seconds) || !std::isfinite(s.end_seconds) || !std::isfinite(s.duration_seconds)) {
    return false;
  }
  return s.duration_seconds >= 0 && s.end_seconds >= s.start_seconds && s.start_seconds >= 0;
}

// Steps between the work directory's making and its clean-up: download, transcribe, diarize.
async::Awaitable<Result<AsrOutput>> transcribe_in(std::string executable, AsrRequest request, fs::path dir,
                                                  async::CancelReceiver cancel) {
  const std::string cancelled(kTranscriptionCancelled);
  auto download = download_asr_input(request.audio_url, dir);
  std::string unexpected(kUnexpectedChange);
  auto fetching = download_unless_cancelled(std::move(download), cancel, cancelled, std::move(unexpected));
  auto audio = co_await std::move(fetching);
  if (!audio) co_return std::move(audio).error();

  // `executable` and `cancel` are not moved here because the diarization below still needs them.
  auto transcribing = cancellable_command_output(executable, build_transcribe_args(*audio, request), cancel, cancelled);
  auto transcribed = co_await std::move(transcribing);
  if (!transcribed) co_return std::move(transcribed).error();
  // The container was checked on download: a runtime that cannot read it found no audio in it.
  if (!transcribed->status.success()) co_return Error(std::string(kUndecodableAudio));
  auto transcript = parse_transcript_output(printed_text(transcribed->stdout_data), request);
  // A transcript that could not be read is returned here as its error, before a diarizer is
  // started.
  if (!transcript || !request.diarize) co_return std::move(transcript);

  std::string diarize_cancelled(kDiarizationCancelled);
  auto diarizing = cancellable_command_output(std::move(executable), build_diarize_args(*audio), std::move(cancel),
                                              std::move(diarize_cancelled));
  auto diarized = co_await std::move(diarizing);
  // From here a failure or a cancel loses the finished transcript too: the request gives both
  // parts or an error.
  if (!diarized) co_return std::move(diarized).error();
  if (!diarized->status.success()) {
    co_return Error("ostrel speech diarize failed: " + printed_text(diarized->stderr_data));
  }
  auto segments = parse_diarization_output(printed_text(diarized->stdout_data));
  if (!segments) co_return std::move(segments).error();
  // Replaces whatever speaker segments the transcript held before.
  transcript->speaker_segments = std::move(*segments);
  co_return std::move(transcript);
}

}  // namespace

std::vector<std::string> build_transcribe_args(const fs::path& audio, const AsrRequest& request) {
  std::vector<std::string> args{"speech",   "transcribe", text::utf8_lossy(audio.string()),
                                "--backend", std::string(protocol::to_string(request.backend)),
                                "--task",    request.task,
                                "--quiet",   "--timestamps"};
  if (request.language && !blank(*request.language)) args.insert(args.end(), {"--language", *request.language});
  if (request.max_tokens != 0) args.insert(args.end(), {"--max-tokens", std::to_string(request.max_tokens)});
  return args;
}

// The JSON format is what `parse_diarization_output` reads; it refuses output that is not JSON.
std::vector<std::string> build_diarize_args(const fs::path& audio) {
  return {"speech", "diarize", text::utf8_lossy(audio.string()), "--model", std::string(kDiarizationModel),
          "--format", "json", "--quiet"};
}

Result<AsrOutput> parse_transcript_output(std::string_view text, const AsrRequest& request) {
  if (blank(text)) return Error("ostrel speech transcribe returned no transcript");
  // The order matters: the short form would also accept a full record with its "text", but would
  // keep only the text, language and duration. JSON without a string "text" can fall through to
  // the plain text.
  if (auto full = full_form(text)) return std::move(*full);
  if (auto brief = short_form(text, request)) return std::move(*brief);
  if (auto timed = timestamped_form(text, request)) return std::move(*timed);
  AsrOutput plain;
  plain.text = std::string(text);
  plain.language = request.language;
  return plain;
}

// Collects the colon-separated fields from left to right, then reads them from the back so that
// hours are optional. "01:02:03.5" gives 3.5 + 2 * 60 + 1 * 3600 = 3723.5, and "75:10" is refused
// because its minutes are not below 60.
std::optional<double> parse_transcript_time(std::string_view text) {
  std::vector<double> fields;
  for (;;) {
    const std::size_t colon = text.find(':');
    auto field = text::parse_f64(text.substr(0, colon));
    // Three fields already held means this is a fourth, as in "1:2:3:4".
    if (!field || fields.size() == 3) return std::nullopt;
    fields.push_back(*field);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (fields.size() < 2) return std::nullopt;
  const double hours = fields.size() == 3 ? fields[0] : 0.0;
  const double minutes = fields[fields.size() - 2];
  const double seconds = fields.back();
  // Negated comparisons, so that NaN is refused as well.
  if (!(minutes < 60) || !(seconds < 60)) return std::nullopt;
  return seconds + minutes * 60 + hours * 3600;
}

Result<std::vector<AsrSpeakerSegment>> parse_diarization_output(std::string_view text) {
  auto read = json::decode<DiarizationCommandOutput>(text, read_diarization_command_output, json::Positions::append);
  if (!read) return Error("ostrel speech diarize returned invalid JSON: " + read.error().message());
  // One bad segment refuses the whole output; the index in the message counts from zero.
  for (std::size_t i = 0; i < read->segments.size(); ++i) {
    if (!valid_segment(read->segments[i])) {
      return Error("ostrel speech diarize returned an invalid segment at index " + std::to_string(i));
    }
  }
  return std::move(read->segments);
}

async::Awaitable<Result<AsrOutput>> transcribe_speech(runtime::Runtime runtime, AsrRequest request,
                                                      std::string asr_id, async::CancelReceiver cancel) {
  auto executable = co_await resolve_ostrel_binary(runtime);
  auto area = co_await work_dir::prepare(runtime.work_root, work_dir::kAsr);
  if (!area) co_return std::move(area).error();
  // Only the environment is still needed from `runtime`, for the keep rule, so it is moved out
  // after the last use of the whole value.
  auto run = transcribe_speech_with_binary(std::move(executable), std::move(request), std::move(*area),
                                           std::move(asr_id), std::move(cancel), std::move(runtime.discovery.env));
  co_return co_await std::move(run);
}

async::Awaitable<Result<AsrOutput>> transcribe_speech_with_binary(std::string executable, AsrRequest request,
                                                                  fs::path work_root, std::string asr_id,
                                                                  async::CancelReceiver cancel, env::Env env) {
  // `mutable` because the call moves the captured values on, which makes these steps good for a
  // single run.
  auto steps = [executable = std::move(executable), request = std::move(request),
                cancel = std::move(cancel)](fs::path dir) mutable {
    return transcribe_in(std::move(executable), std::move(request), std::move(dir), std::move(cancel));
  };
  const bool keep_failed = keep_failed_work(env, kKeepFailedAsrVariable);
  auto run = run_in_request_dir<AsrOutput>(std::move(work_root), std::move(asr_id), keep_failed, std::move(steps));
  co_return co_await std::move(run);
}

}  // namespace node_lib::ostrel
