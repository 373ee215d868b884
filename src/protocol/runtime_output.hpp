// Records the local runtime prints for transcription, diarization and embedding, under the runtime's
// own member names. Read from child output (every error carries its position), written towards the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace node_lib::protocol {

struct AsrTokenAlignment {
  std::optional<std::uint32_t> id;
  std::string text;
  double start_seconds = 0;
  double duration_seconds = 0;
  double end_seconds = 0;

  friend bool operator==(const AsrTokenAlignment&, const AsrTokenAlignment&) = default;
};

struct AsrSentenceAlignment {
  std::string text;
  double start_seconds = 0;
  double duration_seconds = 0;
  double end_seconds = 0;
  std::vector<AsrTokenAlignment> tokens;

  friend bool operator==(const AsrSentenceAlignment&, const AsrSentenceAlignment&) = default;
};

struct AsrSpeakerSegment {
  std::string speaker;
  std::uint32_t speaker_index = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  double duration_seconds = 0;

  friend bool operator==(const AsrSpeakerSegment&, const AsrSpeakerSegment&) = default;
};

struct AsrOutput {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration_seconds;
  std::optional<std::vector<AsrTokenAlignment>> token_alignments;
  std::optional<std::vector<AsrSentenceAlignment>> sentence_alignments;
  std::optional<std::vector<AsrSpeakerSegment>> speaker_segments;

  friend bool operator==(const AsrOutput&, const AsrOutput&) = default;
};

struct EmbedDataRow {
  std::uint64_t index = 0;
  std::vector<double> embedding;

  friend bool operator==(const EmbedDataRow&, const EmbedDataRow&) = default;
};

struct EmbedOutput {
  std::optional<std::string> model;
  std::optional<std::uint64_t> dimensions;
  std::vector<EmbedDataRow> data;

  friend bool operator==(const EmbedOutput&, const EmbedOutput&) = default;
};

// Each reader takes the whole output text: one JSON value, only whitespace around it. Nothing beyond the
// JSON type and width of each member is checked. Errors end in " at line <l> column <c>".
Result<AsrOutput> decode_asr_output(std::string_view text);
Result<EmbedOutput> decode_embed_output(std::string_view text);
// A JSON array of speaker segments; one bad segment fails all.
Result<std::vector<AsrSpeakerSegment>> decode_asr_speaker_segments(std::string_view text);
// The same on a value of an already parsed tree (the diarization output's "segments" member); the
// fault keeps its position in that tree's text.
json::Outcome read_asr_speaker_segments(json::Value v, std::vector<AsrSpeakerSegment>& out);

// Record readers, for callers that read these records inside a larger document.
json::Outcome read_asr_output(json::Value v, AsrOutput& out);
json::Outcome read_asr_token_alignment(json::Value v, AsrTokenAlignment& out);
json::Outcome read_asr_sentence_alignment(json::Value v, AsrSentenceAlignment& out);
json::Outcome read_asr_speaker_segment(json::Value v, AsrSpeakerSegment& out);
json::Outcome read_embed_output(json::Value v, EmbedOutput& out);
json::Outcome read_embed_data_row(json::Value v, EmbedDataRow& out);

// Compact element writers. AsrOutput and EmbedOutput have none: their members are written inside
// "asr_response" and "embed_response".
void write_asr_token_alignment(json::ObjectWriter& o, const AsrTokenAlignment& t);
void write_asr_sentence_alignment(json::ObjectWriter& o, const AsrSentenceAlignment& s);
void write_asr_speaker_segment(json::ObjectWriter& o, const AsrSpeakerSegment& s);
void write_embed_data_row(json::ObjectWriter& o, const EmbedDataRow& r);

}  // namespace node_lib::protocol
