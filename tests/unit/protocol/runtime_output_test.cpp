/*
 * Covers the reading of speech, embedding and speaker segment output and the writing of single
 * records from it. A decoder either fills a record or refuses the entire text with a message
 * ending in line and column; read_asr_speaker_segments does the same work on a value found inside
 * a larger parsed document. Integers are accepted where a floating point number is expected but
 * not the reverse, and times are not checked against each other. The element writers are tested
 * alone and then in a round trip through the decoder.
 */
#include "protocol/runtime_output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/json_value.hpp"
#include "support/json_write.hpp"

namespace node_lib::protocol {
namespace {

template <class T, class F>
std::string written(const T& record, F write) {
  return json::write_object([&](json::ObjectWriter& o) { write(o, record); });
}

// Missing and null members both read as absent, so the record of nulls with its empty text equals
// a default one. An empty list is different: it is present and holds nothing. Unknown members are
// skipped, nested content included.
TEST(AsrOutputRead, OptionalMembers) {
  auto bare = decode_asr_output(R"({"text":"hi"})");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(*bare, (AsrOutput{"hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  auto nulls = decode_asr_output(
      R"({"text":"","language":null,"duration_seconds":null,"token_alignments":null,"sentence_alignments":null,"speaker_segments":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(*nulls, AsrOutput{});

  auto empty_list = decode_asr_output(R"({"text":"a","token_alignments":[],"extra":{"x":[1,2]}})");
  ASSERT_TRUE(empty_list.ok()) << empty_list.error().message();
  ASSERT_TRUE(empty_list->token_alignments.has_value());
  EXPECT_TRUE(empty_list->token_alignments->empty());
}

TEST(AsrOutputRead, NumberForms) {
  // An integer, a fraction and an exponent must all give the same double; 30e-1 is 30 times 0.1,
  // so 3.0.
  auto whole = decode_asr_output(R"({"text":"a","duration_seconds":3})");
  auto fraction = decode_asr_output(R"({"text":"a","duration_seconds":3.0})");
  auto exponent = decode_asr_output(R"({"text":"a","duration_seconds":30e-1})");
  ASSERT_TRUE(whole.ok() && fraction.ok() && exponent.ok());
  EXPECT_EQ(whole->duration_seconds, 3.0);
  EXPECT_EQ(fraction->duration_seconds, 3.0);
  EXPECT_EQ(exponent->duration_seconds, 3.0);

  // Times are kept as given: the first token starts at -1, and the second starts at 2, lasts 1 and
  // still ends at 1. Its id is the largest u32, while the first token has none.
  auto token = decode_asr_output(
      R"({"text":"a","token_alignments":[{"text":"t","start_seconds":-1,"duration_seconds":0.25,"end_seconds":-0.75,"extra":true},)"
      R"({"id":4294967295,"text":"","start_seconds":2,"duration_seconds":1,"end_seconds":1}]})");
  ASSERT_TRUE(token.ok()) << token.error().message();
  const std::vector<AsrTokenAlignment> expected = {{std::nullopt, "t", -1.0, 0.25, -0.75}, {4294967295u, "", 2.0, 1.0, 1.0}};
  EXPECT_EQ(*token->token_alignments, expected);

  auto full = decode_asr_output(
      "{\"text\":\"hi\",\"sentence_alignments\":[{\"text\":\"hi\",\"start_seconds\":0,\"duration_seconds\":1,"
      "\"end_seconds\":1,\"tokens\":[]}],\"speaker_segments\":[{\"speaker\":\"A\",\"speaker_index\":2,"
      "\"start_seconds\":0,\"end_seconds\":1.5,\"duration_seconds\":1.5}]}\n");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full->sentence_alignments, (std::vector<AsrSentenceAlignment>{{"hi", 0, 1, 1, {}}}));
  EXPECT_EQ(*full->speaker_segments, (std::vector<AsrSpeakerSegment>{{"A", 2, 0, 1.5, 1.5}}));
}

TEST(EmbedOutputRead, Rows) {
  // dimensions is not compared with the rows, which hold three numbers and none, and row indexes
  // may have gaps, here 0 and then 7.
  auto got = decode_embed_output(
      R"({"model":"minilm","dimensions":18446744073709551615,"data":[{"index":0,"embedding":[1,-2,0.5]},{"index":7,"embedding":[]}]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (EmbedOutput{"minilm", 18446744073709551615u, {{0, {1.0, -2.0, 0.5}}, {7, {}}}}));

  // data is the one required member. White space around the object is allowed, and without model
  // and dimensions the record equals a default one.
  auto empty = decode_embed_output(R"( {"data":[]} )");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, EmbedOutput{});
}

TEST(SpeakerSegmentsRead, FromTextAndFromATree) {
  // The second segment ends before it starts and lasts -0.5 seconds; both values are kept.
  auto got = decode_asr_speaker_segments(
      R"([{"speaker":"A","speaker_index":0,"start_seconds":0,"end_seconds":1,"duration_seconds":1},)"
      R"({"speaker":"B","speaker_index":1,"start_seconds":1,"end_seconds":0.5,"duration_seconds":-0.5}])");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<AsrSpeakerSegment>{{"A", 0, 0, 1, 1}, {"B", 1, 1, 0.5, -0.5}}));

  // The diarization output holds its segments under "segments"; the fault keeps its place in that text.
  const std::string diarization =
      "{\"num_speakers\":1,\n\"segments\":[{\"speaker\":\"A\",\"speaker_index\":-1,\"start_seconds\":0,"
      "\"end_seconds\":1,\"duration_seconds\":1}]}";
  auto doc = json::parse(diarization);
  ASSERT_TRUE(doc.ok());
  std::optional<json::Value> segments = doc->root().find("segments");
  ASSERT_TRUE(segments.has_value());
  std::vector<AsrSpeakerSegment> out;
  // The result is empty on success and holds the fault otherwise, the reverse of the ok() results
  // of the decoders.
  json::Outcome fault = read_asr_speaker_segments(*segments, out);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->text(json::Positions::append), "invalid value: integer `-1`, expected u32 at line 2 column 45");
}

// A wrong scalar is placed at its last character, a wrong array or object just before it opens, a
// missing member at the closing brace of the object that lacks it, and a repeated one at the end
// of its second key. Text after the record is placed at its first character that is not white
// space.
TEST(RuntimeOutputRead, RefusalsCarryTheirPosition) {
  enum Reader { asr, embed, segments };
  struct Case {
    const char* name;
    Reader reader;
    std::string input;
    std::string error;
  };
  // Text that is not JSON stops at the first character that cannot fit: a capital T begins no
  // value, hence column 1, while transcript shares t and r with true and fails at the a in column
  // 3. A fault inside a list names its own place and fails the whole record, as with the second
  // segment that has nothing but a speaker.
  const Case cases[] = {
      {"empty object", asr, "{}", "missing field `text` at line 1 column 2"},
      {"not JSON", asr, "Transcript: hi", "expected value at line 1 column 1"},
      {"not JSON, looks like true", asr, "transcript", "expected ident at line 1 column 3"},
      {"a string instead of the record", asr, R"("hi")", R"(invalid type: string "hi", expected struct AsrOutput at line 1 column 4)"},
      {"duration as a string", asr, R"({"text":"a","duration_seconds":"3"})",
       R"(invalid type: string "3", expected f64 at line 1 column 34)"},
      {"language as a number", asr, R"({"text":"a","language":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {"text twice", asr, R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {"alignment list as an object", asr, R"({"text":"a","token_alignments":{}})",
       "invalid type: map, expected a sequence at line 1 column 31"},
      {"token id -1", asr,
       R"({"text":"","token_alignments":[{"id":-1,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {"token id 2.5", asr,
       R"({"text":"","token_alignments":[{"id":2.5,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 40"},
      {"token id past u32", asr,
       R"({"text":"","token_alignments":[{"id":4294967296,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {"sentence without tokens", asr,
       R"({"text":"a","sentence_alignments":[{"text":"s","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "missing field `tokens` at line 1 column 102"},
      {"one bad segment fails the record", asr,
       R"({"text":"a","speaker_segments":[{"speaker":"A","speaker_index":0,"start_seconds":0,"end_seconds":1,"duration_seconds":1},{"speaker":"B"}]})",
       "missing field `speaker_index` at line 1 column 136"},
      {"second value", asr, R"({"text":"a"}x)", "trailing characters at line 1 column 13"},
      {"embedding with a null", embed, R"({"data":[{"index":0,"embedding":[1,null,2]}]})",
       "invalid type: null, expected f64 at line 1 column 39"},
      {"row without embedding", embed, R"({"data":[{"index":0}]})", "missing field `embedding` at line 1 column 20"},
      {"negative row index", embed, R"({"data":[{"index":-3,"embedding":[]}]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 20"},
      {"fractional dimensions", embed, R"({"dimensions":1.5,"data":[]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {"no data", embed, R"({"model":"m"})", "missing field `data` at line 1 column 13"},
      {"speaker index 1.0", segments,
       R"([{"speaker":"A","speaker_index":1.0,"start_seconds":0,"end_seconds":1,"duration_seconds":1}])",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 35"},
      {"start as a boolean", segments,
       R"([{"speaker":"A","speaker_index":1,"start_seconds":true,"end_seconds":1,"duration_seconds":1}])",
       "invalid type: boolean `true`, expected f64 at line 1 column 54"},
      {"segments not an array", segments, R"({"segments":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The decoders return different types, so each branch has its own scope and reduces its result
    // to the message text that is compared after the switch.
    switch (c.reader) {
      case asr: {
        auto got = decode_asr_output(c.input);
        ASSERT_FALSE(got.ok()) << c.name;
        error = got.error().message();
        break;
      }
      case embed: {
        auto got = decode_embed_output(c.input);
        ASSERT_FALSE(got.ok()) << c.name;
        error = got.error().message();
        break;
      }
      case segments: {
        auto got = decode_asr_speaker_segments(c.input);
        ASSERT_FALSE(got.ok()) << c.name;
        error = got.error().message();
        break;
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// An absent id is left out, whole doubles keep their .0, and NaN becomes null. decode_embed_output
// refuses null in an embedding, so a row holding NaN can be written but not read back.
TEST(RuntimeOutputWrite, ElementRecords) {
  EXPECT_EQ(written(AsrTokenAlignment{std::nullopt, "a", 0, 0.5, 0.5}, write_asr_token_alignment),
            R"({"text":"a","start_seconds":0.0,"duration_seconds":0.5,"end_seconds":0.5})");
  EXPECT_EQ(written(AsrTokenAlignment{3, "a", 1, 2, 3}, write_asr_token_alignment),
            R"({"id":3,"text":"a","start_seconds":1.0,"duration_seconds":2.0,"end_seconds":3.0})");
  EXPECT_EQ(written(AsrSentenceAlignment{"s", 0, 1, 1, {}}, write_asr_sentence_alignment),
            R"({"text":"s","start_seconds":0.0,"duration_seconds":1.0,"end_seconds":1.0,"tokens":[]})");
  EXPECT_EQ(written(AsrSpeakerSegment{"A", 1, 0.25, 1.5, 1.25}, write_asr_speaker_segment),
            R"({"speaker":"A","speaker_index":1,"start_seconds":0.25,"end_seconds":1.5,"duration_seconds":1.25})");
  EXPECT_EQ(written(EmbedDataRow{2, {0.1, -1e300, std::numeric_limits<double>::quiet_NaN()}}, write_embed_data_row),
            R"({"index":2,"embedding":[0.1,-1e+300,null]})");
}

// Read, written element by element, read again: the same records.
TEST(RuntimeOutputWrite, ElementsRoundTrip) {
  // The values test the printing of doubles: 0.30000000000000004 is the double next above 0.3 and
  // would turn into 0.3 if fewer digits were written. The 5 may come back as 5.0, which is the
  // same value.
  const std::string input =
      R"({"text":"x","sentence_alignments":[{"text":"x","start_seconds":0.1,"duration_seconds":0.2,"end_seconds":0.30000000000000004,)"
      R"("tokens":[{"id":1,"text":"x","start_seconds":1e-7,"duration_seconds":5,"end_seconds":123456.789}]}]})";
  auto first = decode_asr_output(input);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The other optional members are missing from the input, so they can be left out here and read
  // as absent both times. A member added to the input has to be written here too, or the final
  // comparison fails.
  const std::string rewritten = json::write_object([&](json::ObjectWriter& o) {
    o.field("text", first->text).field("sentence_alignments", first->sentence_alignments, write_asr_sentence_alignment);
  });
  auto second = decode_asr_output(rewritten);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace node_lib::protocol
