// What the runtime prints or writes for the batch request kinds: transcripts in every accepted form,
// time texts, diarization segments and WAV headers. Every input fails cleanly or gives a result that
// keeps the readers' promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/speech.hpp"
#include "runtime/talk.hpp"
#include "support/trim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  protocol::AsrRequest request;
  request.language = "en";
  // Only blank output is refused.
  const bool blank = text::trim_unicode(text).empty();
  if (ostrel::parse_transcript_output(text, request).ok() == blank) __builtin_trap();

  if (auto seconds = ostrel::parse_transcript_time(text)) {
    if (std::isnan(*seconds)) __builtin_trap();
  }

  if (auto segments = ostrel::parse_diarization_output(text); segments.ok()) {
    for (const auto& s : *segments) {
      if (!std::isfinite(s.start_seconds) || s.start_seconds < 0 || s.end_seconds < s.start_seconds ||
          !(s.duration_seconds >= 0)) {
        __builtin_trap();
      }
    }
  }

  if (auto wav = ostrel::wav_metadata(text); wav.ok()) {
    if (wav->sample_rate == 0 || !std::isfinite(wav->duration_seconds) || wav->duration_seconds < 0) __builtin_trap();
  }
  return 0;
}
