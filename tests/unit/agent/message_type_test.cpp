#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/message_type.hpp"

namespace node_lib::agent {
namespace {

TEST(MessageType, ReadsTheLastStringTypeOfAWholeObject) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_type(c.text), c.type) << c.text;
  }
}

TEST(MessageType, LiveAsrControlFrames) {
  struct Case {
    std::string text;
    bool control;
  };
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
    EXPECT_EQ(is_live_asr_control(c.text), c.control) << c.text;
  }
}

}  // namespace
}  // namespace node_lib::agent
