/*
 * Checks how an incoming text frame is sorted into a family by its "type" member without building
 * a JSON tree. Three readers are compared: message_type, which checks the whole text,
 * json::peek_root_string_member, which follows only the structure, and the tree parser as the
 * reference. route_family must give the family that frame_family gives for the fully checked type.
 * The structure-only reader is held to the same answer only where the text is valid JSON.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/message_type.hpp"
#include "support/json_scan.hpp"
#include "support/json_value.hpp"

namespace node_lib::agent {
namespace {

// With duplicate members the last one decides, even when it is not a string: "a" followed by 5
// gives no type, not "a". An empty string is a type of its own and differs from no type.
TEST(MessageType, ReadsTheLastStringTypeOfAWholeObject) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
  // The root object counts as one level, so 126 arrays inside it make 127 levels, which is
  // accepted. One more array makes 128 and the whole text is refused, although its type stands
  // before the deep part.
  const std::string deep_ok = R"({"type":"cancel","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"type":"cancel","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {R"({"type":"cancel","job_id":"j"})", "cancel"},
      {R"( {"job_id":"j","type":"c\u0061ncel"} )", "cancel"},
      {R"({"type":"a","type":"b"})", "b"},
      {R"({"type":5,"type":"b"})", "b"},
      {R"({"type":"a","type":5})", std::nullopt},
      {R"({"type":""})", ""},
      {R"({"type":null})", std::nullopt},
      {R"({"job_id":"j"})", std::nullopt},
      {R"(["asr_stream_start"])", std::nullopt},
      {R"("asr_stream_start")", std::nullopt},
      {R"({"type":"cancel"} x)", std::nullopt},
      {R"({"type":"cancel")", std::nullopt},
      {"", std::nullopt},
      {deep_ok, "cancel"},
      {too_deep, std::nullopt},
      // Only the root object's own members count.
      {R"({"x":{"type":"a"}})", std::nullopt},
      {R"({"type":"a","x":{"type":"b"},"y":[{"type":"c"}]})", "a"},
      {R"({"typ\u0065":"a"})", "a"},
      {R"({"type":"\u00e9\ud83d\ude00\n"})", "\u00e9\U0001F600\n"},
      {R"({"type":{"a":"b"}})", std::nullopt},
      {R"({"type":["b"]})", std::nullopt},
      {R"({"type":"a","type":{"type":"b"}})", std::nullopt},
      // The whole text is checked, not just the way to "type".
      {R"({"type":"a","x":tru})", std::nullopt},
      {R"({"type":"a","x":1e400})", std::nullopt},
      {R"({"type":"a","x":1e-400,"y":123456789012345678901234567890})", "a"},
      {R"({"type":"a","x":"\x"})", std::nullopt},
      {R"({"type":"a","x":"\ud800"})", std::nullopt},
      {"{\"type\":\"a\",\"x\":\"\xff\"}", std::nullopt},
      {"{\"type\":\"a\",\"x\":\"\x01\"}", std::nullopt},
      {R"({"type":"a",})", std::nullopt},
      {R"({"type":"a","x":[1,]})", std::nullopt},
      {R"({"type":"a"}{})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_type(c.text), c.type) << c.text;
    // Ties the fast route to the full check: whatever shortcut route_family takes, the family must
    // be that of the expected type.
    EXPECT_EQ(route_family(c.text), frame_family(c.type)) << c.text;
    // On broken text the structure-only reader may return a type that the whole check refuses, so
    // it is compared only after the parser has accepted the text.
    if (json::parse(c.text)) EXPECT_EQ(json::peek_root_string_member(c.text, "type"), c.type) << c.text;
  }
}

// The structure-only read passes over strings by their quotes: escaped quotes, runs of backslashes
// and brackets inside strings must not fool it on any JSON text.
TEST(MessageType, TheStructureOnlyReadAgreesOnStringsThatLookLikeStructure) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
  // A quote ends a string only after an even number of backslashes. In "a\\" the two form one
  // escaped backslash and the string ends there; in "\\\\\"" the fifth escapes the quote and the
  // string goes on. A reader that counts wrongly would take the following "type" for string
  // content or miss it.
  const Case cases[] = {
      {R"({"x":"a\"b","type":"job"})", "job"},
      {R"({"x":"a\\","type":"job"})", "job"},
      {R"({"x":"\\\\\"","type":"job"})", "job"},
      {R"({"x":"\\\\\\","type":"job"})", "job"},
      {R"({"x":"]}\"{[","type":"job"})", "job"},
      {R"({"x":["]",{"y":"}"}],"type":"job"})", "job"},
      {R"({"type":"a\"b"})", "a\"b"},
      {R"({"ty\"pe":"a","type":"b"})", "b"},
      {R"({"x":{"type":"talk_request"},"type":"job"})", "job"},
      {R"({"type":"job","x":{"type":"talk_request"}})", "job"},
      {R"({"type":"talk_request","type":-1.5e3})", std::nullopt},
      {R"({"type":"talk_request","type":[]})", std::nullopt},
      {R"({})", std::nullopt},
      {"\t{\r\n\"type\" :\n\"ocr_cancel\" }\n", "ocr_cancel"},
  };
  for (const auto& c : cases) {
    // Each text has to be valid JSON, because the structure-only reader promises nothing otherwise
    // and a typing error in the table would test the wrong thing.
    ASSERT_TRUE(json::parse(c.text)) << c.text;
    EXPECT_EQ(json::peek_root_string_member(c.text, "type"), c.type) << c.text;
    EXPECT_EQ(message_type(c.text), c.type) << c.text;
  }
}

// A text that is not JSON but looks like a speech, text-recognition or live-transcription frame is
// still routed as the whole check says: as a request, whose decoder refuses it.
TEST(MessageType, RoutingOfTextsThatAreNotJsonFollowsTheWholeCheck) {
  // Each text names a type of a special family and is broken elsewhere: a bad escape, a bad byte,
  // a control character, a bad literal, trailing text or a trailing comma.
  const std::string texts[] = {
      R"({"type":"talk_request","x":"\q"})",
      "{\"type\":\"ocr_request\",\"x\":\"\xff\"}",
      "{\"type\":\"asr_stream_start\",\"x\":\"\x01\"}",
      R"({"type":"talk_cancel","x":tru})",
      R"({"type":"asr_stream_stop"} trailing)",
      R"({"type":"ocr_cancel","x":[1,]})",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(json::parse(text)) << text;
    // Makes sure the case is a real one: the structure-only reader must be misled here, or the
    // next check would pass without the whole check being needed.
    EXPECT_NE(frame_family(json::peek_root_string_member(text, "type")), FrameFamily::request)
        << "its structure alone says otherwise: " << text;
    EXPECT_EQ(route_family(text), FrameFamily::request) << text;
  }
}

// The type read without a tree is the one the whole tree gives, for every cut of a rich frame.
TEST(MessageType, AgreesWithTheWholeTreeOnEveryPrefix) {
  // The nested "type":"inner" comes before the root's own and must not be taken for it. The frame
  // also has numbers, literals, escapes, a surrogate pair and a two-byte character, so the cuts
  // fall inside each of these.
  const std::string frame =
      "{\"job_id\":\"j-\u00e9\",\"request\":{\"type\":\"inner\",\"n\":[1,-2.5e3,true,false,null,{}],"
      "\"s\":\"a\\\"b\\\\c\\u0041\\ud83d\\ude00\"},\n \"type\" : \"job\",\"tail\":[[],{\"k\":0}]}";
  // Runs from the empty text up to and including the whole frame. The frame ends with the root's
  // closing brace, so each shorter cut is invalid and must give no type, even once "job" has been
  // read.
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    const std::string_view text = std::string_view(frame).substr(0, cut);
    std::optional<std::string> from_tree;
    if (auto document = json::parse(text)) {
      // find_last matches the rule that the last duplicate wins, and a last member that is not a
      // string leaves the result empty.
      if (auto type = document->root().find_last("type"); type && type->is_string()) {
        from_tree = std::string(type->as_string());
      }
    }
    EXPECT_EQ(message_type(text), from_tree) << text;
    EXPECT_EQ(route_family(text), frame_family(from_tree)) << text;
    if (json::parse(text)) EXPECT_EQ(json::peek_root_string_member(text, "type"), from_tree) << text;
  }
  // States the value for the whole frame outright, since the loop would also pass if both readers
  // found nothing.
  EXPECT_EQ(message_type(frame), "job");
}

TEST(MessageType, FramesGoToTheirFamily) {
  struct Case {
    std::optional<std::string> type;
    FrameFamily family;
  };
  // The comparison is exact and case-sensitive, so "Talk_request" is an ordinary request. An
  // unknown, empty or absent type goes to the request family as well, and no frame is left without
  // one.
  const Case cases[] = {
      {"asr_stream_start", FrameFamily::live_asr_control}, {"asr_stream_stop", FrameFamily::live_asr_control},
      {"asr_stream_cancel", FrameFamily::live_asr_control}, {"talk_request", FrameFamily::talk},
      {"talk_cancel", FrameFamily::talk},                   {"ocr_request", FrameFamily::ocr},
      {"ocr_cancel", FrameFamily::ocr},                     {"job", FrameFamily::request},
      {"Talk_request", FrameFamily::request},               {"", FrameFamily::request},
      {std::nullopt, FrameFamily::request},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_family(c.type), c.family) << c.type.value_or("<none>");
}

TEST(MessageType, LiveAsrControlFrames) {
  struct Case {
    std::string text;
    bool control;
  };
  // Only start, stop and cancel are control frames. The shared prefix is not enough, as
  // "asr_stream_event" shows, and a valid type followed by trailing text does not count either.
  const Case cases[] = {
      {R"({"type":"asr_stream_start","session_id":"s"})", true},
      {R"({"session_id":"s","type":"asr_stream_stop"})", true},
      {R"({"type":"asr_stream_cancel"})", true},
      {R"({"type":"asr_stream_event"})", false},
      {R"({"type":"asr_cancel"})", false},
      {R"({"type":"ASR_STREAM_STOP"})", false},
      {R"({"type":"asr_stream_start"} trailing)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_family(c.text) == FrameFamily::live_asr_control, c.control) << c.text;
  }
}

}  // namespace
}  // namespace node_lib::agent
