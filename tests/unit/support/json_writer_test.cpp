// Writers: byte-exact compact and pretty text, escapes, floats that read back equal, untyped values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;

enum class Shape { image, music };
constexpr json::Enumeration<Shape, 2> shapes{"variant identifier",
                                            {{{"image", Shape::image}, {"music", Shape::music}}}};

struct Part {
  std::string id;
  std::optional<std::uint32_t> index;
};

struct Record {
  std::string name = "n";
  std::optional<std::string> lease;
  std::vector<std::string> empty_list;
  std::vector<std::string> omitted_when_empty;
  std::vector<Part> parts{{"a", 1}, {"b", std::nullopt}};
  std::vector<Part> no_parts;
  Shape shape = Shape::music;
  std::int64_t offset = -3;
  std::uint64_t big = UINT64_MAX;
  bool flag = true;
  double seconds = 2.0;
  float speed = 0.6f;
  nlohmann::json extra = nlohmann::json::parse(R"({"z":{},"a":[[],{"y":null,"x":1.5}]})");
};

void write_part(json::ObjectWriter& o, const Part& p) { o.field("id", p.id).field("index", p.index); }

void write_record(json::ObjectWriter& o, const Record& r) {
  o.field("type", "sample").field("name", r.name).field("lease", r.lease).field("empty_list", r.empty_list);
  o.nonempty("omitted_when_empty", r.omitted_when_empty);
  o.field("parts", r.parts, write_part).field("no_parts", r.no_parts, write_part);
  o.field("shape", r.shape, shapes).field("offset", r.offset).field("big", r.big).field("flag", r.flag);
  o.field("seconds", r.seconds).field("speed", r.speed).field("extra", r.extra).null("nothing");
  o.field("nested", r.parts[0], write_part);
}

TEST(JsonWriter, CompactIsByteExact) {
  const Record r;
  EXPECT_EQ(json::write_object([&](json::ObjectWriter& o) { write_record(o, r); }),
            R"({"type":"sample","name":"n","empty_list":[],"parts":[{"id":"a","index":1},{"id":"b"}],)"
            R"("no_parts":[],"shape":"music","offset":-3,"big":18446744073709551615,"flag":true,)"
            R"("seconds":2.0,"speed":0.6,"extra":{"a":[[],{"x":1.5,"y":null}],"z":{}},"nothing":null,)"
            R"("nested":{"id":"a","index":1}})");
}

TEST(JsonWriter, PrettyIsByteExact) {
  Record r;
  r.lease = "l";
  r.omitted_when_empty = {"x"};
  r.parts.resize(1);
  EXPECT_EQ(json::write_object([&](json::ObjectWriter& o) { write_record(o, r); }, json::Style::pretty),
            "{\n"
            "  \"type\": \"sample\",\n"
            "  \"name\": \"n\",\n"
            "  \"lease\": \"l\",\n"
            "  \"empty_list\": [],\n"
            "  \"omitted_when_empty\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"index\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"no_parts\": [],\n"
            "  \"shape\": \"music\",\n"
            "  \"offset\": -3,\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"flag\": true,\n"
            "  \"seconds\": 2.0,\n"
            "  \"speed\": 0.6,\n"
            "  \"extra\": {\n"
            "    \"a\": [\n"
            "      [],\n"
            "      {\n"
            "        \"x\": 1.5,\n"
            "        \"y\": null\n"
            "      }\n"
            "    ],\n"
            "    \"z\": {}\n"
            "  },\n"
            "  \"nothing\": null,\n"
            "  \"nested\": {\n"
            "    \"id\": \"a\",\n"
            "    \"index\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::write_object([](json::ObjectWriter&) {}, json::Style::pretty), "{}");
  EXPECT_EQ(json::to_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(json::to_pretty(nlohmann::json(5)), "5");
}

TEST(JsonWriter, ArraysAtTheTop) {
  const std::vector<Part> parts{{"a", 1}, {"b", 2}};
  EXPECT_EQ(json::write_array(parts, write_part), R"([{"id":"a","index":1},{"id":"b","index":2}])");
  EXPECT_EQ(json::write_array(std::vector<Part>{}, write_part, json::Style::pretty), "[]");
  EXPECT_EQ(json::write_array(std::vector<Shape>{Shape::image, Shape::music}, shapes), R"(["image","music"])");
}

TEST(JsonWriter, StringsEscapeQuotesBackslashAndControlsOnly) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f /", "\"\x7f /\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json::append_string(out, c.value);
    EXPECT_EQ(out, c.written);
    // And it reads back to the same bytes.
    Result<json::Document> d = json::parse(out);
    ASSERT_TRUE(d.ok()) << out;
    EXPECT_EQ(d->root().as_string(), c.value);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a\"b");
  w.value("\n");
  w.end_object();
  EXPECT_EQ(out, R"({"a\"b":"\n"})");
}

TEST(JsonWriter, FloatsTakeTheShortestFormAndNonFiniteIsNull) {
  struct Case {
    double value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::append_double(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
  std::string f;
  json::append_float(f, 0.6f);
  EXPECT_EQ(f, "0.6");
  f.clear();
  json::append_float(f, std::numeric_limits<float>::infinity());
  EXPECT_EQ(f, "null");
  // Inside untyped values as well.
  nlohmann::json list = {1.0, std::nan(""), -0.0, 7};
  EXPECT_EQ(json::to_compact(list), "[1.0,null,-0.0,7]");
}

TEST(JsonWriter, FloatsReadBackEqual) {
  std::mt19937_64 bits(20261215);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(bits());
    if (!std::isfinite(d)) continue;
    std::string out;
    json::append_double(out, d);
    Result<json::Document> back = json::parse(out);
    ASSERT_TRUE(back.ok()) << out;
    ASSERT_EQ(back->root().kind(), json::Kind::floating) << out;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->root().as_double()), std::bit_cast<std::uint64_t>(d)) << out;

    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits()));
    if (!std::isfinite(f)) continue;
    out.clear();
    json::append_float(out, f);
    float read = 0;
    ASSERT_FALSE(json::read_value(json::parse(out)->root(), read).has_value()) << out;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(f)) << out;
  }
}

TEST(JsonUntyped, KeysSortedLastDuplicateWinsKindsKept) {
  Result<nlohmann::json> v =
      json::parse_untyped(R"({"b":{"x":1},"a":[true,null,-2,1.5,"x",18446744073709551615],"b":2,"\u00e9":0,"B":0})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(json::to_compact(*v), "{\"B\":0,\"a\":[true,null,-2,1.5,\"x\",18446744073709551615],\"b\":2,\"\xc3\xa9\":0}");
  const nlohmann::json& a = (*v)["a"];
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  // An earlier duplicate that was a container leaves nothing behind.
  EXPECT_EQ(json::to_compact(*json::parse_untyped(R"({"k":[1,[2]],"k":{"z":[]}})")), R"({"k":{"z":[]}})");
  EXPECT_EQ(json::parse_untyped("[1,").error().message(), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonUntyped, DeepestValueBuildsWritesAndDestroys) {
  std::string text;
  for (int i = 0; i < 127; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "0";
  for (int i = 126; i >= 0; --i) text += i % 2 ? "]" : "}";
  Result<nlohmann::json> v = json::parse_untyped(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(json::to_compact(*v), text);
  Result<json::Document> again = json::parse(json::to_pretty(*v));
  EXPECT_TRUE(again.ok());
}

TEST(JsonUntyped, ValuesDeeperThanTheReaderAllowsWriteAndDestroyWithoutRecursion) {
  constexpr std::size_t depth = 200000;
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* innermost = &root;
  for (std::size_t i = 0; i < depth; ++i) {
    innermost->push_back(nlohmann::json::array());
    innermost = &innermost->back();
  }
  const std::string text = json::to_compact(root);
  EXPECT_EQ(text, std::string(depth + 1, '[') + std::string(depth + 1, ']'));
  EXPECT_EQ(json::parse_untyped(text).error().message(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
