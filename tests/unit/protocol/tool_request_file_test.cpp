/*
 * Takes a tool request through decoding and then through the pretty encoder, comparing the
 * resulting text byte for byte. A helper wraps the bare request JSON in a tool_request envelope
 * and hands back the decoded payload. The tests then encode that payload, in one case after
 * editing its first asset the way the tool flow does.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/requests.hpp"
#include "protocol/server_message.hpp"

namespace node_lib::protocol {
namespace {

// The request text is pasted in unquoted, so it must be a complete JSON value. The checks are
// EXPECT, since a fatal gtest assertion cannot be used in a function that returns a value; on
// failure the caller gets a default ToolRequest.
ToolRequest tool_request_from(const std::string& request) {
  auto r = decode_server_message(R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
                                 R"("request":)" +
                                 request + "}");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok() || !r->is<ServerMessage::ToolRequest>()) return {};
  return std::move(r->get_if<ServerMessage::ToolRequest>()->request);
}

TEST(ToolRequestFile, BareRequestWritesAllFiveMembers) {
  const auto request = tool_request_from(R"({"command":"c","plugin":"p"})");
  // The member order is fixed by the encoder, not by the input, which gave command first. Absent
  // inputs and options are written as null, but absent assets as an empty array.
  EXPECT_EQ(encode_tool_request_pretty(request),
            "{\n"
            "  \"plugin\": \"p\",\n"
            "  \"command\": \"c\",\n"
            "  \"inputs\": null,\n"
            "  \"options\": null,\n"
            "  \"assets\": []\n"
            "}");
}

TEST(ToolRequestFile, RewrittenRequestIsByteExact) {
  auto request = tool_request_from(
      R"({"plugin":"matte","command":"run","ignored":[1],)"
      R"("inputs":{"video":{"$asset":0},"b":[1,"x",{},[]],"a":-3,"b":[0.5,true,false,null]},)"
      R"("options":{"quote":"q\"\\\n\t\u0001é","z":{"y":{}}},)"
      R"("assets":[{"name":"in.mp4","url":"https://x/in.mp4","content_type":"video/mp4","metadata":{},"extra":1},)"
      R"({},{"metadata":null,"path":"/already"}]})");
  ASSERT_EQ(request.assets.size(), 3U);
  // An empty asset object is accepted, with all five members unset.
  EXPECT_FALSE(request.assets[1].name || request.assets[1].url || request.assets[1].path ||
               request.assets[1].content_type || request.assets[1].metadata);
  // A null metadata counts as absent, unlike the {} of the first asset, which is kept and written
  // back as {}.
  EXPECT_FALSE(request.assets[2].metadata.has_value());
  // What the tool flow does before writing the file: the fetched asset gets its local path.
  request.inputs["video"] = "/work/run/in.mp4";
  request.assets[0].path = "/work/run/in.mp4";
  request.assets[0].url.reset();
  // The unknown members "ignored" and "extra" are gone, and keys inside inputs come out sorted.
  // The repeated "b" keeps its last value, [0.5,true,false,null]. Control character U+0001 stays
  // escaped while é is written as plain UTF-8.
  EXPECT_EQ(encode_tool_request_pretty(request),
            "{\n"
            "  \"plugin\": \"matte\",\n"
            "  \"command\": \"run\",\n"
            "  \"inputs\": {\n"
            "    \"a\": -3,\n"
            "    \"b\": [\n"
            "      0.5,\n"
            "      true,\n"
            "      false,\n"
            "      null\n"
            "    ],\n"
            "    \"video\": \"/work/run/in.mp4\"\n"
            "  },\n"
            "  \"options\": {\n"
            "    \"quote\": \"q\\\"\\\\\\n\\t\\u0001é\",\n"
            "    \"z\": {\n"
            "      \"y\": {}\n"
            "    }\n"
            "  },\n"
            "  \"assets\": [\n"
            "    {\n"
            "      \"name\": \"in.mp4\",\n"
            "      \"url\": null,\n"
            "      \"path\": \"/work/run/in.mp4\",\n"
            "      \"content_type\": \"video/mp4\",\n"
            "      \"metadata\": {}\n"
            "    },\n"
            "    {\n"
            "      \"name\": null,\n"
            "      \"url\": null,\n"
            "      \"path\": null,\n"
            "      \"content_type\": null,\n"
            "      \"metadata\": null\n"
            "    },\n"
            "    {\n"
            "      \"name\": null,\n"
            "      \"url\": null,\n"
            "      \"path\": \"/already\",\n"
            "      \"content_type\": null,\n"
            "      \"metadata\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace node_lib::protocol
