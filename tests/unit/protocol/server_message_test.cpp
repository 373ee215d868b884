/*
 * Checks how one text frame becomes a ServerMessage: the type member selects a variant
 * alternative, whose fields are then read from the same object. Faults in the envelope carry a
 * line and column, faults in the fields of a known message do not, and the two groups are tested
 * apart. An unknown tag is no error and lands in Other. index_of gives the expected position of an
 * alternative at compile time, and decoded() unwraps a frame that should be accepted, which keeps
 * the tables down to a frame and its outcome.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "protocol/server_message.hpp"

namespace node_lib::protocol {
namespace {

// Declared without a body, so a second argument that is not a std::variant fails to compile.
template <typename T, typename V>
struct IndexOf;
template <typename T, typename... Ts>
struct IndexOf<T, std::variant<Ts...>> {
  // Counts the alternatives in front of T. The fold stops at the first match and adds one for each
  // mismatch before it, so the third alternative gives 2. A T that is not in the list gives the
  // number of alternatives, which no valid index equals.
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    return i;
  }();
};
// Taken from the variant's own list, so the expectations stay right when alternatives are
// reordered.
template <typename T>
constexpr std::size_t index_of = IndexOf<T, ServerMessage::Variant>::value;

using SM = ServerMessage;

// ASSERT macros need a function returning void, so a refused frame is reported with EXPECT and a
// default message is returned. The caller then goes on and may report a second failure for the
// same frame.
ServerMessage decoded(const std::string& frame) {
  auto r = decode_server_message(frame);
  EXPECT_TRUE(r.ok()) << frame << "\n  -> " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  return std::move(r).value();
}

TEST(ServerMessage, EveryTagSelectsItsVariant) {
  struct Case {
    std::string frame;
    std::size_t index;
  };
  // inventory_request reads no fields, so the numeric job_id beside it is skipped, where cancel
  // would refuse a number. The deepest frame nests 126 arrays in one object, which makes the 127
  // levels; one more array is refused in the envelope test.
  const Case cases[] = {
      {R"({"type":"auth_result","success":true,"agent_id":"a","user_id":"u"})", index_of<SM::AuthResult>},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"http://u",)"
       R"("request":{"prompt":"p","width":1,"height":2}})",
       index_of<SM::Job>},
      {R"({"type":"chat_request","chat_id":"c","messages":[]})", index_of<SM::ChatRequest>},
      {R"({"type":"chat_cancel","chat_id":"c"})", index_of<SM::ChatCancel>},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"x"}})",
       index_of<SM::AsrRequest>},
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{"texts":[],"model":"m"}})",
       index_of<SM::EmbedRequest>},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
       R"("request":{"plugin":"p","command":"c"}})",
       index_of<SM::ToolRequest>},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","bundle_files":[],"upload_url_base":"b"})",
       index_of<SM::GraphRequest>},
      {R"({"type":"cancel","job_id":"j"})", index_of<SM::Cancel>},
      {R"({"type":"asr_cancel","asr_id":"a"})", index_of<SM::AsrCancel>},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":16000,"input_format":"pcm-s16le"})",
       index_of<SM::AsrStreamStart>},
      {R"({"type":"asr_stream_stop","session_id":"s"})", index_of<SM::AsrStreamStop>},
      {R"({"type":"asr_stream_cancel","session_id":"s","extra":[1,{"x":null}]})", index_of<SM::AsrStreamCancel>},
      {R"({"type":"embed_cancel","embed_id":"e"})", index_of<SM::EmbedCancel>},
      {R"({"type":"tool_cancel","tool_id":"t"})", index_of<SM::ToolCancel>},
      {R"({"type":"graph_cancel","job_id":"g"})", index_of<SM::GraphCancel>},
      {R"({"type":"model_plan_request","plan_id":"p","attempt":3,"model_ids":["a"]})",
       index_of<SM::ModelPlanRequest>},
      {R"({"type":"model_plan_cancel","plan_id":"p"})", index_of<SM::ModelPlanCancel>},
      {R"({"type":"inventory_request"})", index_of<SM::InventoryRequest>},
      {R"({"type":"inventory_request","job_id":5,"x":{"y":[null,true]},"type2":"z"})",
       index_of<SM::InventoryRequest>},
      // The catch-all: case, blanks and the empty tag are not aliases; other members are not examined.
      {R"({"type":"Cancel","job_id":"j"})", index_of<SM::Other>},
      {R"({"type":" cancel"})", index_of<SM::Other>},
      {R"({"type":""})", index_of<SM::Other>},
      {R"({"job_id":null,"type":"something_new","x":[[[1.5e300]]],"y":-0})", index_of<SM::Other>},
      {R"({"type":"talk_cancel","talk_id":"t"})", index_of<SM::Other>},
      {R"({"type":"ocr_request"})", index_of<SM::Other>},
      // The tag is compared after unescaping, and need not come first.
      {R"({"job_id":"j","type":"c\u0061ncel"})", index_of<SM::Cancel>},
      {" \t\r\n{\"type\" : \"cancel\" , \"job_id\" : \"j\" } \n\t ", index_of<SM::Cancel>},
      // 127 levels are read.
      {R"({"type":"x","a":)" + std::string(126, '[') + std::string(126, ']') + "}", index_of<SM::Other>},
  };
  for (const auto& c : cases) {
    // The index shows just which alternative was chosen; field values are compared in a later
    // test.
    const auto m = decoded(c.frame);
    EXPECT_EQ(m.value.index(), c.index) << c.frame;
  }
}

TEST(ServerMessage, EnvelopeFaultsCarryThePosition) {
  struct Case {
    std::string frame;
    std::string error;
  };
  // This head is 16 characters long, so the 127th bracket after it, which opens level 128 counting
  // the object, stands in column 143.
  const std::string deep_head = R"({"type":"x","a":)";
  const Case cases[] = {
      // Not JSON, or more than one value.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"cancel")", "EOF while parsing an object at line 1 column 16"},
      {R"({"type":"cancel" "job_id":"j"})", "expected `,` or `}` at line 1 column 18"},
      {R"({"type":"cancel","job_id":"j"} x)", "trailing characters at line 1 column 32"},
      {"{\"type\":\"cancel\",\"job_id\":\"j\"}\n{}", "trailing characters at line 2 column 1"},
      {deep_head + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 143"},
      // A fault of the message itself comes before the text after it.
      {R"({"type":5} x)", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("abc" x)", "invalid type: string \"abc\", expected internally tagged enum ServerMessage at line 1 column 5"},
      // Not an object: the reader stands after the value.
      {R"("abc")", "invalid type: string \"abc\", expected internally tagged enum ServerMessage at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ServerMessage at line 1 column 1"},
      {"  null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 6"},
      {"\n\ntrue", "invalid type: boolean `true`, expected internally tagged enum ServerMessage at line 3 column 4"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum ServerMessage at line 1 column 5"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum ServerMessage at line 1 column 4"},
      // An array is refused before it is entered.
      {R"( ["cancel","j"])", "invalid type: sequence, expected internally tagged enum ServerMessage at line 1 column 1"},
      // No tag: the reader stands on the closing brace.
      {R"({"job_id":"j"})", "missing field `type` at line 1 column 14"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\n  \"job_id\": \"j\"\n}", "missing field `type` at line 3 column 1"},
      // A second tag: the reader stands on the end of its key.
      {R"({"type":"cancel","job_id":"j","type":"cancel"})", "duplicate field `type` at line 1 column 36"},
      {R"({"type":"a","t\u0079pe":"b"})", "duplicate field `type` at line 1 column 23"},
      // A tag that is not a string: after a scalar, before an array or object.
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"job_id":"j","type":null})", "invalid type: null, expected variant identifier at line 1 column 25"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier at line 1 column 11"},
      {R"({"type": ["cancel"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"({"type":{"cancel":1}})", "invalid type: map, expected variant identifier at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = decode_server_message(c.frame);
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error().message(), c.error) << c.frame;
  }
}

// These frames have a readable envelope and a known tag, and the message ends with the fault
// itself, without line and column. Member names are matched exactly, so jobId and JOB_ID count as
// unknown. A repeated member is refused even when both values agree, and null does not pass for a
// required string.
TEST(ServerMessage, FieldFaultsCarryNoPosition) {
  struct Case {
    std::string frame;
    std::string error;
  };
  // With several required members missing, one fixed order decides which is named, not their order
  // in the frame: success comes before agent_id, and agent_id before user_id. So auth_result with
  // user_id alone names success, and with success alone it names agent_id.
  const Case cases[] = {
      {R"({"type":"cancel"})", "missing field `job_id`"},
      {R"({"type":"cancel","jobId":"j","JOB_ID":"j"})", "missing field `job_id`"},
      {R"({"type":"cancel","job_id":"a","job_id":"a"})", "duplicate field `job_id`"},
      {R"({"type":"cancel","job_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"cancel","job_id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"type":"graph_cancel"})", "missing field `job_id`"},
      {R"({"type":"chat_cancel"})", "missing field `chat_id`"},
      {R"({"type":"asr_cancel","asr_id":[]})", "invalid type: sequence, expected a string"},
      {R"({"type":"asr_stream_stop"})", "missing field `session_id`"},
      {R"({"type":"asr_stream_cancel","session_id":{}})", "invalid type: map, expected a string"},
      {R"({"type":"embed_cancel","embed_id":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"type":"tool_cancel","tool_id":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"type":"model_plan_cancel"})", "missing field `plan_id`"},
      {R"({"type":"auth_result","success":"true","agent_id":"a","user_id":"u"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"auth_result","success":true})", "missing field `agent_id`"},
      {R"({"type":"auth_result","agent_id":"a","user_id":"u"})", "missing field `success`"},
      {R"({"type":"auth_result","user_id":"u"})", "missing field `success`"},
      {R"({"type":"auth_result","success":true,"agent_id":"a"})", "missing field `user_id`"},
      {R"({"type":"auth_result","success":true,"success":true,"agent_id":"a","user_id":"u"})",
       "duplicate field `success`"},
      {R"({"type":"auth_result","success":true,"agent_id":"a","user_id":"u","error":5})",
       "invalid type: integer `5`, expected a string"},
      // A field fault is found before text after the object is looked at.
      {R"({"type":"cancel"} trailing)", "missing field `job_id`"},
  };
  for (const auto& c : cases) {
    auto r = decode_server_message(c.frame);
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error().message(), c.error) << c.frame;
  }
}

TEST(ServerMessage, ControlMessagesKeepTheirFields) {
  {
    // The id stands before the tag here, so it is passed before the kind of message is known and
    // must still reach the result. Cancel and GraphCancel both hold a job_id, which is why the
    // alternative is checked before the field.
    const auto m = decoded(R"({"job_id":"j-1","type":"cancel"})");
    ASSERT_TRUE(m.is<SM::Cancel>());
    EXPECT_EQ(m.get_if<SM::Cancel>()->job_id, "j-1");
  }
  {
    // Required means present, not filled: an empty id is accepted and kept.
    const auto m = decoded(R"({"type":"cancel","job_id":""})");
    ASSERT_TRUE(m.is<SM::Cancel>());
    EXPECT_EQ(m.get_if<SM::Cancel>()->job_id, "");
  }
  {
    const auto m = decoded(R"({"type":"graph_cancel","job_id":"j-1"})");
    ASSERT_TRUE(m.is<SM::GraphCancel>());
    EXPECT_EQ(m.get_if<SM::GraphCancel>()->job_id, "j-1");
  }
  // A null error reads the same as a missing one, unlike null in a required member.
  for (const char* frame : {R"({"type":"auth_result","success":true,"agent_id":"a","user_id":"u"})",
                            R"({"type":"auth_result","error":null,"success":true,"agent_id":"a","user_id":"u"})"}) {
    const auto m = decoded(frame);
    // The pointer refers into m, so the message has to stay in a variable while its fields are
    // read. It is null for another alternative, and the check below ends the test before it is
    // used.
    const auto* a = m.get_if<SM::AuthResult>();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->success);
    EXPECT_EQ(a->agent_id, "a");
    EXPECT_EQ(a->user_id, "u");
    EXPECT_FALSE(a->error.has_value());
  }
  {
    // Empty ids are accepted here too, and the error text is kept as sent.
    const auto m = decoded(R"({"type":"auth_result","success":false,"agent_id":"","user_id":"","error":"bad token"})");
    const auto* a = m.get_if<SM::AuthResult>();
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->success);
    EXPECT_EQ(a->agent_id, "");
    EXPECT_EQ(a->user_id, "");
    EXPECT_EQ(a->error, "bad token");
  }
  // The frames are raw strings, so the \n in the tool_cancel frame is a two-character JSON escape,
  // while the expected id holds a real line break. That row shows that ids are unescaped.
  const struct {
    const char* frame;
    std::string id;
  } ids[] = {
      {R"({"type":"chat_cancel","chat_id":"c"})", "c"},
      {R"({"type":"asr_cancel","asr_id":"a"})", "a"},
      {R"({"type":"asr_stream_stop","session_id":"s1"})", "s1"},
      {R"({"type":"asr_stream_cancel","session_id":"s2","reason":"x"})", "s2"},
      {R"({"type":"embed_cancel","embed_id":"e"})", "e"},
      {R"({"type":"tool_cancel","tool_id":"t\n"})", "t\n"},
      {R"({"type":"model_plan_cancel","plan_id":"p"})", "p"},
  };
  for (const auto& c : ids) {
    const auto m = decoded(c.frame);
    // Brings the differently named id members down to one string. The choice has to be made with
    // if constexpr, since a plain if would need v.chat_id to compile for every alternative. An
    // alternative without a branch gives a text that matches no row, so a wrong choice shows up as
    // a failed comparison together with its frame.
    const std::string got = std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SM::ChatCancel>) return v.chat_id;
          else if constexpr (std::is_same_v<T, SM::AsrCancel>) return v.asr_id;
          else if constexpr (std::is_same_v<T, SM::AsrStreamStop> || std::is_same_v<T, SM::AsrStreamCancel>)
            return v.session_id;
          else if constexpr (std::is_same_v<T, SM::EmbedCancel>) return v.embed_id;
          else if constexpr (std::is_same_v<T, SM::ToolCancel>) return v.tool_id;
          else if constexpr (std::is_same_v<T, SM::ModelPlanCancel>) return v.plan_id;
          else return "<wrong variant>";
        },
        m.value);
    EXPECT_EQ(got, c.id) << c.frame;
  }
}

}  // namespace
}  // namespace node_lib::protocol
