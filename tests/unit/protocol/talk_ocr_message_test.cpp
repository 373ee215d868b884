/*
 * Feeds literal JSON frames to the talk and OCR decoders and checks what they accept and the exact
 * text of what they refuse. The "type" tag selects one of three alternatives, a request, a cancel
 * or a catch-all, so a frame with an unknown tag still decodes. A known tag leads on to a checked
 * read of the body, whose first fault comes back as the error message. Both tests are table
 * driven, so most new cases need just another row.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/talk_ocr_message.hpp"

namespace node_lib::protocol {
namespace {

TEST(TalkOcrMessage, TagsAndCatchAll) {
  struct TalkCase {
    std::string frame;
    std::size_t index;
  };
  // The index is the position of the alternative that the tag selects: 0 for the request, 1 for
  // the cancel, 2 for the catch-all. "Talk_cancel" gives 2 because tags are matched with case.
  // Reordering the alternatives would break these numbers.
  const TalkCase talk[] = {
      {R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","request":{"text":"x"}})", 0},
      {R"({"talk_id":"t","type":"talk_cancel"})", 1},
      {R"({"type":"cancel","job_id":5})", 2},
      {R"({"type":"Talk_cancel"})", 2},
  };
  for (const auto& c : talk) {
    auto r = decode_talk_server_message(c.frame);
    ASSERT_TRUE(r.ok()) << c.frame << ": " << r.error().message();
    EXPECT_EQ(r->value.index(), c.index) << c.frame;
  }
  auto cancel = decode_talk_server_message(R"({"type":"talk_cancel","talk_id":"t-9"})");
  ASSERT_TRUE(cancel.ok());
  ASSERT_TRUE(cancel->is<TalkServerMessage::TalkCancel>());
  EXPECT_EQ(cancel->get_if<TalkServerMessage::TalkCancel>()->talk_id, "t-9");

  // The trailing space in the last tag sends that frame to the catch-all, where its null ocr_id
  // causes no refusal.
  const TalkCase ocr[] = {
      {R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":{"image_url":"i"}})", 0},
      {R"({"type":"ocr_cancel","ocr_id":"x"})", 1},
      {R"({"type":"talk_cancel","talk_id":"t"})", 2},
      {R"({"type":"ocr_cancel ","ocr_id":null})", 2},
  };
  for (const auto& c : ocr) {
    auto r = decode_ocr_server_message(c.frame);
    ASSERT_TRUE(r.ok()) << c.frame << ": " << r.error().message();
    EXPECT_EQ(r->value.index(), c.index) << c.frame;
  }
  auto ocr_cancel = decode_ocr_server_message(R"({"type":"ocr_cancel","ocr_id":"o-1"})");
  ASSERT_TRUE(ocr_cancel.ok());
  EXPECT_EQ(ocr_cancel->get_if<OcrServerMessage::OcrCancel>()->ocr_id, "o-1");
}

TEST(TalkOcrMessage, RefusalsNameTheirFamily) {
  struct Case {
    bool talk;
    std::string frame;
    std::string error;
  };
  // Faults in finding the tag carry a position, while faults in the body carry none. In
  // {"talk_id":"t"} the missing tag is noticed at the closing brace, column 15; the repeated tag
  // is reported at the end of its second key, column 27. Where a frame has two faults, as with
  // direct_audio "1" before an empty request, the value read first is the one named.
  const Case cases[] = {
      {true, "7", "invalid type: integer `7`, expected internally tagged enum TalkServerMessage at line 1 column 1"},
      {false, "[]", "invalid type: sequence, expected internally tagged enum OcrServerMessage at line 1 column 0"},
      {true, R"({"talk_id":"t"})", "missing field `type` at line 1 column 15"},
      {false, R"({"type":"ocr_cancel","type":"x"})", "duplicate field `type` at line 1 column 27"},
      {true, R"({"type":false})", "invalid type: boolean `false`, expected variant identifier at line 1 column 13"},
      {true, R"({"type":"talk_cancel"})", "missing field `talk_id`"},
      {true, R"({"type":"talk_cancel","talk_id":null})", "invalid type: null, expected a string"},
      {false, R"({"type":"ocr_cancel"})", "missing field `ocr_id`"},
      {true, R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","request":{}})",
       "missing field `text`"},
      {true, R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","request":{"text":"x"}})",
       "missing field `upload_url`"},
      {true,
       R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","request":{"text":"x","speed":null}})",
       "invalid type: null, expected f32"},
      {true,
       R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","direct_audio":"1","request":{}})",
       "invalid type: string \"1\", expected a boolean"},
      {true, R"({"type":"talk_request","talk_id":"t","owner_user_id":"o","upload_url":"u","request":5})",
       "invalid type: integer `5`, expected struct TalkRequest"},
      {false, R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":{"image_url":"i","temperature":null}})",
       "invalid type: null, expected f32"},
      {false, R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":{"max_tokens":1}})",
       "missing field `image_url`"},
      {false, R"({"type":"ocr_request","ocr_id":"x","request":{"image_url":"i"}})", "missing field `owner_user_id`"},
      {false, R"({"type":"ocr_request","ocr_id":"x","owner_user_id":"o","request":[]})",
       "invalid type: sequence, expected struct OcrRequest"},
  };
  for (const auto& c : cases) {
    // The error is read only once ok() is false, and "<decoded>" stands in for a frame that was
    // accepted, so the comparison fails with a readable text and the loop goes on.
    const std::string got = c.talk ? (decode_talk_server_message(c.frame).ok()
                                          ? std::string("<decoded>")
                                          : decode_talk_server_message(c.frame).error().message())
                                   : (decode_ocr_server_message(c.frame).ok()
                                          ? std::string("<decoded>")
                                          : decode_ocr_server_message(c.frame).error().message());
    EXPECT_EQ(got, c.error) << c.frame;
  }
}

}  // namespace
}  // namespace node_lib::protocol
