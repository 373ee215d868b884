// Reading the runtime's transcription, diarization and embedding output; writing their elements.
#include "protocol/runtime_output.hpp"

namespace node_lib::protocol {

// Only `id` may be left out. The three times are taken as sent and not held against each other:
// start 1.0, duration 0.5 and end 2.0 still read without a fault.
json::Outcome read_asr_token_alignment(json::Value v, AsrTokenAlignment& out) {
  json::ObjectReader r(v, "struct AsrTokenAlignment");
  r.optional("id", out.id);
  r.required("text", out.text);
  r.required("start_seconds", out.start_seconds);
  r.required("duration_seconds", out.duration_seconds);
  r.required("end_seconds", out.end_seconds);
  return r.finish();
}

json::Outcome read_asr_sentence_alignment(json::Value v, AsrSentenceAlignment& out) {
  json::ObjectReader r(v, "struct AsrSentenceAlignment");
  r.required("text", out.text);
  r.required("start_seconds", out.start_seconds);
  r.required("duration_seconds", out.duration_seconds);
  r.required("end_seconds", out.end_seconds);
  // The token reader is handed over as the element reader, so the same token rules hold here and
  // in the top-level `token_alignments` list; a sentence without "tokens" is refused.
  r.required("tokens", out.tokens, read_asr_token_alignment);
  return r.finish();
}

json::Outcome read_asr_speaker_segment(json::Value v, AsrSpeakerSegment& out) {
  json::ObjectReader r(v, "struct AsrSpeakerSegment");
  r.required("speaker", out.speaker);
  r.required("speaker_index", out.speaker_index);
  r.required("start_seconds", out.start_seconds);
  r.required("end_seconds", out.end_seconds);
  r.required("duration_seconds", out.duration_seconds);
  return r.finish();
}

// Gives the bare array the same form of reader as a record has, so that
// `decode_asr_speaker_segments` can pass it to `json::decode` and other callers can use it on a
// parsed tree.
json::Outcome read_asr_speaker_segments(json::Value v, std::vector<AsrSpeakerSegment>& out) {
  return json::read_list(v, out, read_asr_speaker_segment);
}

json::Outcome read_asr_output(json::Value v, AsrOutput& out) {
  json::ObjectReader r(v, "struct AsrOutput");
  r.required("text", out.text);
  r.optional("language", out.language);
  r.optional("duration_seconds", out.duration_seconds);
  // The three lists are optional vectors, which keeps a list the runtime did not send apart from
  // one it sent empty.
  r.optional("token_alignments", out.token_alignments, read_asr_token_alignment);
  r.optional("sentence_alignments", out.sentence_alignments, read_asr_sentence_alignment);
  r.optional("speaker_segments", out.speaker_segments, read_asr_speaker_segment);
  return r.finish();
}

// Neither `index` against the row's place in the list nor the length of `embedding` against the
// output's `dimensions` is compared here; a consumer that relies on either must check it.
json::Outcome read_embed_data_row(json::Value v, EmbedDataRow& out) {
  json::ObjectReader r(v, "struct EmbedDataRow");
  r.required("index", out.index);
  r.required("embedding", out.embedding);
  return r.finish();
}

json::Outcome read_embed_output(json::Value v, EmbedOutput& out) {
  json::ObjectReader r(v, "struct EmbedOutput");
  r.optional("model", out.model);
  r.optional("dimensions", out.dimensions);
  r.required("data", out.data, read_embed_data_row);
  return r.finish();
}

// Runtime output comes straight from a child process: every fault carries its position.
Result<AsrOutput> decode_asr_output(std::string_view text) {
  return json::decode<AsrOutput>(text, read_asr_output, json::Positions::append);
}

Result<EmbedOutput> decode_embed_output(std::string_view text) {
  return json::decode<EmbedOutput>(text, read_embed_output, json::Positions::append);
}

Result<std::vector<AsrSpeakerSegment>> decode_asr_speaker_segments(std::string_view text) {
  // The template argument is the whole vector, since this text is an array and not an object with
  // a "segments" member.
  return json::decode<std::vector<AsrSpeakerSegment>>(text, read_asr_speaker_segments, json::Positions::append);
}

// The key strings repeat those of `read_asr_token_alignment`, so a renamed member has to change in
// both.
void write_asr_token_alignment(json::ObjectWriter& o, const AsrTokenAlignment& t) {
  o.field("id", t.id).field("text", t.text).field("start_seconds", t.start_seconds);
  o.field("duration_seconds", t.duration_seconds).field("end_seconds", t.end_seconds);
}

void write_asr_sentence_alignment(json::ObjectWriter& o, const AsrSentenceAlignment& s) {
  o.field("text", s.text).field("start_seconds", s.start_seconds).field("duration_seconds", s.duration_seconds);
  // Tokens go through the token writer, so they look the same here as when written on their own.
  o.field("end_seconds", s.end_seconds).field("tokens", s.tokens, write_asr_token_alignment);
}

// End before duration, unlike the alignment records.
void write_asr_speaker_segment(json::ObjectWriter& o, const AsrSpeakerSegment& s) {
  o.field("speaker", s.speaker).field("speaker_index", s.speaker_index).field("start_seconds", s.start_seconds);
  o.field("end_seconds", s.end_seconds).field("duration_seconds", s.duration_seconds);
}

void write_embed_data_row(json::ObjectWriter& o, const EmbedDataRow& r) {
  o.field("index", r.index).field("embedding", r.embedding);
}

}  // namespace node_lib::protocol
