// The reader: syntax messages with their positions, the nesting limit, number kinds, strings, and the
// tree (document order, duplicates, positions).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

#include "support/json_value.hpp"

namespace {

using namespace node_lib;

}  // namespace

namespace node_lib::json {
void PrintTo(const Position& p, std::ostream* os) { *os << p.line << ":" << p.column; }
}  // namespace node_lib::json

namespace {

using namespace node_lib;

TEST(JsonReader, SyntaxMessagesCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},         // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},     // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"}, // above U+10FFFF
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": [1,\n  2 x]\n}", "expected `,` or `]` at line 3 column 5"},
  };
  for (const Case& c : cases) {
    Result<json::Document> r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonReader, WhitespaceAroundTheValueIsAccepted) {
  for (const char* text : {" \t\r\n{}", "{} \t\r\n", "\n[ ]\n", " 1 ", "\"x\"\n"}) {
    EXPECT_TRUE(json::parse(text).ok()) << text;
  }
  // Only the four JSON whitespace characters.
  EXPECT_EQ(json::parse("{}\f").error().message(), "trailing characters at line 1 column 3");
  EXPECT_EQ(json::parse("\v{}").error().message(), "expected value at line 1 column 1");
}

TEST(JsonReader, LeadingValueIsReadWithTheTrailingTextReportedApart) {
  struct Case {
    const char* text;
    bool parsed;
    const char* error;  // the trailing text's error, or the parse error
  };
  const Case cases[] = {
      {"{\"a\":1}", true, ""},
      {"{\"a\":1} x", true, "trailing characters at line 1 column 9"},
      {"{}\n\n  {}", true, "trailing characters at line 3 column 3"},
      {"{\"a\":} x", false, "expected value at line 1 column 6"},
      {"", false, "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    std::optional<Error> trailing = Error("stale");
    auto doc = json::parse_leading(c.text, trailing);
    ASSERT_EQ(doc.ok(), c.parsed) << c.text;
    if (!c.parsed) {
      EXPECT_EQ(doc.error().message(), c.error) << c.text;
      continue;
    }
    EXPECT_TRUE(doc->root().is_object()) << c.text;
    EXPECT_EQ(trailing ? trailing->message() : "", c.error) << c.text;
  }
}

std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonReader, NestingLimitIs127Levels) {
  for (bool objects : {false, true}) {
    Result<json::Document> deepest = json::parse(nested(127, objects));
    ASSERT_TRUE(deepest.ok()) << deepest.error().message();
    json::Value v = deepest->root();
    for (int level = 1; level < 127; ++level) {
      v = objects ? *v.find("a") : *v.elements().begin();
    }
    EXPECT_EQ(v.size(), 1u);

    Result<json::Document> refused = json::parse(nested(128, objects));
    ASSERT_FALSE(refused.ok());
    const std::size_t column = objects ? 127 * 5 + 1 : 128;
    EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // A huge depth fails the same way, without exhausting the stack.
  EXPECT_EQ(json::parse(std::string(1000000, '[')).error().message(),
            "recursion limit exceeded at line 1 column 128");
  // Width is not depth.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(json::parse(wide).ok());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    json::Kind kind;
    std::string describe;
  };
  const std::vector<Case> cases = {
      {"0", json::Kind::unsigned_integer, "integer `0`"},
      {"42", json::Kind::unsigned_integer, "integer `42`"},
      {"18446744073709551615", json::Kind::unsigned_integer, "integer `18446744073709551615`"},
      {"18446744073709551616", json::Kind::floating, "floating point `18446744073709551616.0`"},
      {"-1", json::Kind::signed_integer, "integer `-1`"},
      {"-9223372036854775808", json::Kind::signed_integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", json::Kind::floating, "floating point `-9223372036854775808.0`"},
      {"-0", json::Kind::floating, "floating point `-0.0`"},
      {"512.0", json::Kind::floating, "floating point `512.0`"},
      {"1.5", json::Kind::floating, "floating point `1.5`"},
      {"1e2", json::Kind::floating, "floating point `100.0`"},
      {"1E-2", json::Kind::floating, "floating point `0.01`"},
      {"1e-400", json::Kind::floating, "floating point `0.0`"},
      {"-1e-400", json::Kind::floating, "floating point `-0.0`"},
      {"0.000000000000000000000000000000000000000001e-300", json::Kind::floating, "floating point `0.0`"},
  };
  for (const Case& c : cases) {
    Result<json::Document> r = json::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->root().kind(), c.kind) << c.text;
    EXPECT_EQ(r->root().describe(), c.describe) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->root().as_unsigned(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->root().as_signed(), INT64_MIN);
  EXPECT_TRUE(std::signbit(json::parse("-0")->root().as_double()));
  EXPECT_EQ(json::parse("0.1")->root().as_double(), 0.1);
  EXPECT_EQ(json::parse("2.2250738585072011e-308")->root().as_double(), 2.2250738585072011e-308);
}

TEST(JsonReader, StringsAreUnescaped) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    Result<json::Document> r = json::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->root().as_string(), c.value) << c.text;
  }
  EXPECT_EQ(json::parse(R"("a\"b")")->root().describe(), R"(string "a\"b")");
}

TEST(JsonReader, ObjectsKeepMembersInDocumentOrderWithDuplicates) {
  Result<json::Document> r = json::parse(R"({"b":1,"a":2,"b":3,"a\u0062":4})");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> keys;
  for (const json::Member& m : r->root().members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "ab"}));
  EXPECT_EQ(r->root().size(), 4u);
  EXPECT_EQ(r->root().find("b")->as_unsigned(), 1u);
  EXPECT_EQ(r->root().find_last("b")->as_unsigned(), 3u);
  EXPECT_FALSE(r->root().find("c").has_value());
  EXPECT_FALSE(json::parse("[1]")->root().find("a").has_value());
}

TEST(JsonReader, ValuesKnowWhereTheyStand) {
  const std::string text = "{\n  \"key\": [true, {}],\n  \"s\": \"x\"\n}";
  Result<json::Document> r = json::parse(text);
  ASSERT_TRUE(r.ok());
  json::Value root = r->root();
  EXPECT_EQ(root.begin(), (json::Position{1, 1}));
  EXPECT_EQ(root.end(), (json::Position{4, 1}));
  EXPECT_EQ(root.before(), (json::Position{1, 0}));
  auto it = root.members().begin();
  const json::Member key = *it;
  EXPECT_EQ(key.key, "key");
  EXPECT_EQ(key.key_end, (json::Position{2, 7}));
  EXPECT_EQ(key.value.begin(), (json::Position{2, 10}));
  EXPECT_EQ(key.value.end(), (json::Position{2, 19}));
  EXPECT_EQ(key.value.before(), (json::Position{2, 9}));
  std::vector<json::Kind> kinds;
  for (json::Value e : key.value.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<json::Kind>{json::Kind::boolean, json::Kind::object}));
  const json::Member s = *++it;
  EXPECT_EQ(s.value.end(), (json::Position{3, 10}));
  EXPECT_TRUE(++it == root.members().end());
}

TEST(JsonReader, LargeDocumentsKeepEveryValue) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + (i % 3 ? "," : ",{\"k\":[" + std::to_string(i) + "]},");
  text += "0]";
  Result<json::Document> r = json::parse(text);
  ASSERT_TRUE(r.ok());
  std::uint64_t expected = 0;
  std::size_t seen = 0;
  for (json::Value v : r->root().elements()) {
    ++seen;
    if (v.is_object()) {
      EXPECT_EQ((*v.find("k")->elements().begin()).as_unsigned(), expected - 1);
      continue;
    }
    if (seen == r->root().size()) break;
    ASSERT_EQ(v.as_unsigned(), expected++);
  }
  EXPECT_EQ(seen, r->root().size());
  EXPECT_EQ(expected, 20000u);
}

// Node storage grows in chunks that double (64, 128, 256, ... nodes): every size on either side of a
// chunk's end keeps each value where it was read.
TEST(JsonReader, ValuesSurviveEveryChunkBoundary) {
  for (const std::size_t count : {62u, 63u, 64u, 65u, 190u, 191u, 192u, 447u, 448u, 449u, 16319u, 16320u, 16321u}) {
    SCOPED_TRACE(count);
    // The array itself is one node: `count` elements make count + 1 nodes.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i);
    text += "]";
    Result<json::Document> r = json::parse(text);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->root().size(), count);
    std::uint64_t expected = 0;
    for (json::Value v : r->root().elements()) ASSERT_EQ(v.as_unsigned(), expected++);
  }
}

TEST(JsonReader, DocumentsMoveWithTheirValues) {
  Result<json::Document> r = json::parse(R"({"a":"some longer text than fits a small string"})");
  ASSERT_TRUE(r.ok());
  json::Document moved = std::move(*r);
  json::Document again = std::move(moved);
  EXPECT_EQ(again.root().find("a")->as_string(), "some longer text than fits a small string");
}

}  // namespace
