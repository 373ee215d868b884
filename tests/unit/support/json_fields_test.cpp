// Typed field readers: every message form with and without the position, the order in which faults
// are reported, null rules, integer widths and kinds, enumerations, nested records and lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;

enum class Shape { image, music, video };
// The order of this table is the order in which an unknown variant's message lists the choices.
// The text in front is used when the JSON value is not a string at all.
constexpr json::Enumeration<Shape, 3> shapes{
    "variant identifier", {{{"image", Shape::image}, {"music", Shape::music}, {"video", Shape::video}}}};

struct Inner {
  std::string id;
  std::optional<float> scale;
};

// Several initial values differ from the defaults in read_sample, such as 0 against 7 for `size`
// and 0 against -5 for `offset`. A test that sees 7 or -5 therefore knows that the reader set it.
// Keep them different when changing either side.
struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  std::uint64_t size = 0;
  Shape shape = Shape::image;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::int64_t offset = 0;
  float ratio = 0;
  double weight = 0;
  bool flag = false;
  std::optional<nlohmann::json> extra;
};

json::Outcome read_inner(json::Value v, Inner& out) {
  json::ObjectReader r(v, "struct Inner");
  r.required("id", out.id);
  r.optional("scale", out.scale);
  return r.finish();
}

// Only `name` and `inners` are required. The order of the calls matters when several required keys
// are missing, since the first one asked for is reported. An optional field takes null as absent,
// while a defaulted one takes its default only when the key is missing and refuses null.
json::Outcome read_sample(json::Value v, Sample& out) {
  json::ObjectReader r(v, "struct Sample");
  r.required("name", out.name);
  r.optional("count", out.count);
  r.defaulted("size", out.size, 7u);
  r.defaulted("shape", out.shape, Shape::image, shapes);
  r.defaulted("tags", out.tags, std::vector<std::string>{});
  r.optional("inner", out.inner, read_inner);
  r.required("inners", out.inners, read_inner);
  r.defaulted("offset", out.offset, -5);
  r.defaulted("ratio", out.ratio, 0.6f);
  r.defaulted("weight", out.weight, 1.5);
  r.defaulted("flag", out.flag, false);
  r.optional("extra", out.extra);
  return r.finish();
}

// Binds the reader, so that the tests choose only the text and whether positions are appended.
Result<Sample> decode(const std::string& text, json::Positions policy) {
  return json::decode<Sample>(text, read_sample, policy);
}

TEST(JsonFields, MessageFormsWithAndWithoutPosition) {
  struct Case {
    std::string text;
    std::string message;
    std::string suffix;  // the position suffix, when the policy appends it
  };
  // The position depends on the kind of fault. A wrong scalar is reported at its last character:
  // in `{"name":null}` the null ends at column 12. A wrong sequence or map is reported just before
  // its opening bracket, so `{"name":[1]}` gives 8 and a bare `[]` gives 0. A duplicate is
  // reported at the end of the second key, and a missing field at the closing brace of the record
  // that lacks it. Most texts lack `inners` too, which shows that a faulty value is reported ahead
  // of a missing field.
  const std::vector<Case> cases = {
      {R"({})", "missing field `name`", " at line 1 column 2"},
      {R"({"name":"a"})", "missing field `inners`", " at line 1 column 12"},
      {"{\"name\":\"a\",\n\"inners\":[{}]}", "missing field `id`", " at line 2 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`", " at line 1 column 18"},
      {R"({"name":"a","inners":[],"tags":[],"tags":[]})", "duplicate field `tags`", " at line 1 column 40"},
      {R"({"name":null})", "invalid type: null, expected a string", " at line 1 column 12"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string", " at line 1 column 12"},
      {R"({"name":false})", "invalid type: boolean `false`, expected a string", " at line 1 column 13"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string", " at line 1 column 9"},
      {R"({"name":-7})", "invalid type: integer `-7`, expected a string", " at line 1 column 10"},
      {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string", " at line 1 column 11"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string", " at line 1 column 8"},
      {R"({"name": {}})", "invalid type: map, expected a string", " at line 1 column 9"},
      {R"({"count":"x\"y"})", R"(invalid type: string "x\"y", expected u32)", " at line 1 column 15"},
      {R"({"count":512.0})", "invalid type: floating point `512.0`, expected u32", " at line 1 column 14"},
      {R"({"count":1e3})", "invalid type: floating point `1000.0`, expected u32", " at line 1 column 12"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32", " at line 1 column 11"},
      {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32", " at line 1 column 19"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64", " at line 1 column 10"},
      {R"({"size":null})", "invalid type: null, expected u64", " at line 1 column 12"},
      {R"({"offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
       " at line 1 column 29"},
      {R"({"ratio":"1"})", R"(invalid type: string "1", expected f32)", " at line 1 column 12"},
      {R"({"weight":null})", "invalid type: null, expected f64", " at line 1 column 14"},
      {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)", " at line 1 column 14"},
      {R"({"tags":"a"})", R"(invalid type: string "a", expected a sequence)", " at line 1 column 11"},
      {R"({"tags":null})", "invalid type: null, expected a sequence", " at line 1 column 12"},
      {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string", " at line 1 column 14"},
      {R"({"shape":"Image"})", "unknown variant `Image`, expected one of `image`, `music`, `video`",
       " at line 1 column 16"},
      {R"({"shape":""})", "unknown variant ``, expected one of `image`, `music`, `video`", " at line 1 column 11"},
      {R"({"shape":null})", "invalid type: null, expected variant identifier", " at line 1 column 13"},
      {R"({"shape":2})", "invalid type: integer `2`, expected variant identifier", " at line 1 column 10"},
      {R"({"inner":"x"})", R"(invalid type: string "x", expected struct Inner)", " at line 1 column 12"},
      {R"({"inner":{"id":"a","scale":"b"}})", R"(invalid type: string "b", expected f32)", " at line 1 column 30"},
      {R"("text")", R"(invalid type: string "text", expected struct Sample)", " at line 1 column 6"},
      {R"([])", "invalid type: sequence, expected struct Sample", " at line 1 column 0"},
      {R"(null)", "invalid type: null, expected struct Sample", " at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // The same text is decoded under both policies, so the suffix is shown to be the only
    // difference between the two messages.
    Result<Sample> omitted = decode(c.text, json::Positions::omit);
    ASSERT_FALSE(omitted.ok()) << c.text;
    EXPECT_EQ(omitted.error().message(), c.message) << c.text;
    Result<Sample> appended = decode(c.text, json::Positions::append);
    ASSERT_FALSE(appended.ok()) << c.text;
    EXPECT_EQ(appended.error().message(), c.message + c.suffix) << c.text;
  }
}

TEST(JsonFields, SyntaxErrorsAlwaysCarryThePosition) {
  for (json::Positions policy : {json::Positions::omit, json::Positions::append}) {
    // The object takes 12 characters and a blank follows, so the stray letter stands at column 14.
    // Omitting positions applies to field faults only, since the parser's message carries its
    // position under both policies.
    EXPECT_EQ(decode(R"({"name":"a"} x)", policy).error().message(), "trailing characters at line 1 column 14");
    EXPECT_EQ(decode("", policy).error().message(), "EOF while parsing a value at line 1 column 0");
  }
}

TEST(JsonFields, FaultsComeInDocumentOrderThenMissingInDeclarationOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // read_sample asks for `count` before `size`, yet with both faulty the one that stands first in
  // the text is expected. The reader therefore cannot simply report the first fault it meets; it
  // has to choose by position, and missing keys come into play only when no value is faulty.
  const std::vector<Case> cases = {
      // Several missing: the first declared.
      {R"({})", "missing field `name`"},
      {R"({"inners":[]})", "missing field `name`"},
      // Values are read before required keys are checked.
      {R"({"count":"x"})", R"(invalid type: string "x", expected u32)"},
      // Among faulty values the first in the document wins, whatever the declaration order.
      {R"({"count":"x","size":"y"})", R"(invalid type: string "x", expected u32)"},
      {R"({"size":"y","count":"x"})", R"(invalid type: string "y", expected u64)"},
      // A duplicate is reported where the second key stands; its value is not examined.
      {R"({"name":"a","name":5})", "duplicate field `name`"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":5,"name":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"count":"x","name":"a","name":"b"})", R"(invalid type: string "x", expected u32)"},
      {R"({"name":"a","name":"b","count":"x"})", "duplicate field `name`"},
      // A fault inside a nested record counts where that record stands.
      {R"({"inners":[{"id":1}],"count":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"count":"x","inners":[{"id":1}]})", R"(invalid type: string "x", expected u32)"},
      {R"({"name":"a","inners":[{"id":"a"},{}]})", "missing field `id`"},
  };
  for (const Case& c : cases) {
    Result<Sample> r = decode(c.text, json::Positions::omit);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonFields, DefaultsOptionalsAndIgnoredKeys) {
  // Unknown keys are skipped with whatever they hold. `NAME` is one of them because keys keep
  // their case; taken for `name`, its number would be a fault and a duplicate.
  Result<Sample> minimal = decode(R"({"name":"","inners":[],"zzz":[1,{"a":null}],"NAME":1,"count":null})",
                                  json::Positions::append);
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_EQ(minimal->name, "");
  EXPECT_FALSE(minimal->count.has_value());
  // 7, and below it -5, 0.6 and 1.5, are the defaults given in read_sample, not the initial values
  // of the struct.
  EXPECT_EQ(minimal->size, 7u);
  EXPECT_EQ(minimal->shape, Shape::image);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_FALSE(minimal->inner.has_value());
  EXPECT_EQ(minimal->offset, -5);
  EXPECT_EQ(minimal->ratio, 0.6f);
  EXPECT_EQ(minimal->weight, 1.5);
  EXPECT_FALSE(minimal->extra.has_value());

  // The integers sit at the edge of their types: the largest u32 and u64 and the smallest i64.
  // Whole numbers are accepted for the floating fields `scale` and `weight`. The last key
  // unescapes to `name2`, which is unknown and so no duplicate of `name`.
  Result<Sample> full = decode(R"({"extra":{"b":1,"a":[null]},"inners":[{"id":"x","scale":2}],"name":"n",
      "count":4294967295,"size":18446744073709551615,"shape":"video","tags":["t","u"],"inner":{"id":"i"},
      "offset":-9223372036854775808,"ratio":1e39,"weight":3,"flag":true,"n\u0061me2":0})",
                               json::Positions::append);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->count, 4294967295u);
  EXPECT_EQ(full->size, UINT64_MAX);
  EXPECT_EQ(full->shape, Shape::video);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"t", "u"}));
  ASSERT_TRUE(full->inner.has_value());
  EXPECT_EQ(full->inner->id, "i");
  ASSERT_EQ(full->inners.size(), 1u);
  EXPECT_EQ(full->inners[0].scale, 2.0f);
  EXPECT_EQ(full->offset, INT64_MIN);
  EXPECT_TRUE(std::isinf(full->ratio));  // beyond the float range: the nearest float is infinity
  EXPECT_EQ(full->weight, 3.0);
  EXPECT_TRUE(full->flag);
  // The untyped value is an nlohmann object, which sorts its keys, so `a` comes out first although
  // the text has `b` first.
  EXPECT_EQ(json::to_compact(*full->extra), R"({"a":[null],"b":1})");

  // An optional untyped value takes null as absent; a required one keeps null.
  Result<Sample> null_extra = decode(R"({"name":"a","inners":[],"extra":null})", json::Positions::omit);
  ASSERT_TRUE(null_extra.ok());
  EXPECT_FALSE(null_extra->extra.has_value());
}

TEST(JsonFields, KeysAreComparedAfterUnescaping) {
  // The escape stands for the letter a, so this key is `name`. Comparing the raw text would report
  // `name` as missing here and overlook the duplicate below.
  Result<Sample> r = decode(R"({"n\u0061me":"a","inners":[]})", json::Positions::omit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(decode(R"({"name":"a","n\u0061me":"b"})", json::Positions::omit).error().message(),
            "duplicate field `name`");
}

TEST(JsonFields, LargeObjectsFindTheirFields) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // `k7` is repeated as well, and earlier than `name`, but no reader asks for it. Getting `name`
  // in the message shows that duplicates count only for the fields that are read.
  text += R"("name":"a","inners":[],"k7":"late","name":"b"})";
  Result<Sample> r = decode(text, json::Positions::omit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplicate field `name`");
}

// Fields read in any order against the document's, and keys whose hashes collide ("costarring" and
// "liquid" share their 32-bit FNV-1a hash), are found, and only true duplicates are reported.
TEST(JsonFields, SmallObjectsFindFieldsInAnyOrder) {
  struct Pair {
    std::string a;
    std::string b;
    std::optional<std::string> c;
  };
  // Makes a reader for two keys chosen by the case. The keys are asked for in a fixed order while
  // the texts vary theirs. The inner lambda copies the two pointers because it is used after this
  // call has returned; they point at literals, which stay valid.
  auto read_pair = [](const char* ka, const char* kb) {
    return [ka, kb](json::Value v, Pair& out) -> json::Outcome {
      json::ObjectReader r(v, "struct Pair");
      r.required(ka, out.a);
      r.required(kb, out.b);
      r.optional("c", out.c);
      return r.finish();
    };
  };
  struct Case {
    std::string text;
    const char* ka;
    const char* kb;
    std::string result;  // "a|b|c" or the error
  };
  // The colliding keys are tried in both orders. The telling case is `{"liquid":"2"}`:
  // `costarring` has the same hash but must be reported as missing, so a match of hashes has to be
  // confirmed by comparing the keys themselves.
  const std::vector<Case> cases = {
      {R"({"x":"1","y":"2","c":"3"})", "x", "y", "1|2|3"},
      {R"({"c":"3","y":"2","x":"1"})", "x", "y", "1|2|3"},
      {R"({"y":"2","x":"1"})", "x", "y", "1|2|-"},
      {R"({"costarring":"1","liquid":"2"})", "costarring", "liquid", "1|2|-"},
      {R"({"liquid":"2","costarring":"1"})", "costarring", "liquid", "1|2|-"},
      {R"({"liquid":"2","costarring":"1","liquid":"3"})", "costarring", "liquid", "duplicate field `liquid`"},
      {R"({"liquid":"2"})", "costarring", "liquid", "missing field `costarring`"},
      {R"({"y":"2","x":"1","c":"3","x":"0"})", "x", "y", "duplicate field `x`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Pair> r = json::decode<Pair>(c.text, read_pair(c.ka, c.kb), json::Positions::omit);
    // Success and failure are brought into one string so that a single comparison serves both; a
    // dash stands for an absent `c`.
    const std::string got = r ? r->a + "|" + r->b + "|" + r->c.value_or("-") : r.error().message();
    EXPECT_EQ(got, c.result);
  }
}

// Reads one bare number as T and returns either its text or the fault's message, so that accepted
// and refused numbers fit in one table.
template <class T>
std::string read_number(const std::string& text) {
  Result<json::Document> d = json::parse(text);
  if (!d) return d.error().message();
  T out{};
  // An Outcome is true when there is a fault, the reverse of a Result, which is true on success.
  if (json::Outcome fault = json::read_value(d->root(), out)) return fault->message;
  // Floating values go through the JSON writer, which gives `3.0` for 3, where std::to_string
  // would give six decimals. A float is widened first, so 0.1 prints as 0.10000000149011612 and
  // shows that it was rounded to float.
  if constexpr (std::is_floating_point_v<T>) {
    std::string s;
    json::append_double(s, static_cast<double>(out));
    return s;
  } else {
    // The narrow types are promoted to int here, so a std::uint8_t of 255 prints as digits and not
    // as a character.
    return std::to_string(out);
  }
}

TEST(JsonFields, IntegerWidthsAndKinds) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An integer that does not fit the target is an invalid value, while a number of another kind is
  // an invalid type. The kind comes from the text: `512.0` and `-0` are floating point, and so is
  // an integer beyond the 64-bit ranges. Thus 9223372036854775808 still fits u64 and is an invalid
  // value for i64, but 18446744073709551616 is an invalid type even for u64. -9223372036854775809
  // also turns into a double, whose nearest value ends in 808.
  const std::vector<Case> cases = {
      {read_number<std::uint8_t>("255"), "255"},
      {read_number<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {read_number<std::uint16_t>("65535"), "65535"},
      {read_number<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
      {read_number<std::uint32_t>("4294967295"), "4294967295"},
      {read_number<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {read_number<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {read_number<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32"},
      {read_number<std::uint32_t>("512.0"), "invalid type: floating point `512.0`, expected u32"},
      {read_number<std::uint64_t>("18446744073709551615"), "18446744073709551615"},
      {read_number<std::uint64_t>("18446744073709551616"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {read_number<std::int8_t>("-128"), "-128"},
      {read_number<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8"},
      {read_number<std::int8_t>("128"), "invalid value: integer `128`, expected i8"},
      {read_number<std::int16_t>("-32768"), "-32768"},
      {read_number<std::int16_t>("32768"), "invalid value: integer `32768`, expected i16"},
      {read_number<std::int32_t>("-2147483648"), "-2147483648"},
      {read_number<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {read_number<std::int64_t>("9223372036854775807"), "9223372036854775807"},
      {read_number<std::int64_t>("-9223372036854775808"), "-9223372036854775808"},
      {read_number<std::int64_t>("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_number<std::int64_t>("-9223372036854775809"),
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {read_number<std::int64_t>("1.0"), "invalid type: floating point `1.0`, expected i64"},
      {read_number<double>("3"), "3.0"},
      {read_number<double>("-3"), "-3.0"},
      {read_number<double>("0.5"), "0.5"},
      {read_number<double>("true"), "invalid type: boolean `true`, expected f64"},
      {read_number<float>("0.1"), "0.10000000149011612"},
      {read_number<float>("\"0.1\""), R"(invalid type: string "0.1", expected f32)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonFields, EnumerationsNameTheirValues) {
  EXPECT_EQ(shapes.name(Shape::music), "music");
  // The lookup gives an optional and matches the case exactly, so `Video` finds nothing.
  EXPECT_EQ(shapes.find("video"), Shape::video);
  EXPECT_FALSE(shapes.find("Video").has_value());
  Result<json::Document> d = json::parse(R"(" image")");
  Shape s{};
  // An enumeration can be called like a record reader, which is how read_sample passes it to
  // defaulted. The blank in front is part of the name looked up and is not trimmed.
  EXPECT_EQ(shapes(d->root(), s)->message, "unknown variant ` image`, expected one of `image`, `music`, `video`");
}

TEST(JsonFields, ListsOfRecordsAtTheTop) {
  // read_list needs to be told how to read one element, while decode passes only the value and the
  // output. The lambda closes that gap.
  auto read_inners = [](json::Value v, std::vector<Inner>& out) { return json::read_list(v, out, read_inner); };
  Result<std::vector<Inner>> ok = json::decode<std::vector<Inner>>(R"([{"id":"a"},{"id":"b"}])", read_inners,
                                                                   json::Positions::append);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  Result<std::vector<Inner>> bad =
      json::decode<std::vector<Inner>>("[{\"id\":\"a\"},\n {}]", read_inners, json::Positions::append);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "missing field `id` at line 2 column 3");
  EXPECT_EQ(json::decode<std::vector<Inner>>("{}", read_inners, json::Positions::append).error().message(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonFields, ReaderReportsPresenceAndStatus) {
  Result<json::Document> d = json::parse(R"({"a":1})");
  Inner out;
  json::ObjectReader r(d->root(), "struct Inner");
  EXPECT_TRUE(r.has("a"));
  EXPECT_FALSE(r.has("b"));
  // Asking has about `b` was only a question and left no fault behind, so the missing `id` is the
  // one that finish reports.
  r.required("id", out.id);
  // Given a policy, finish returns a Status with the finished message instead of an Outcome.
  // Column 7 is the closing brace of `{"a":1}`.
  Status s = r.finish(json::Positions::append);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "missing field `id` at line 1 column 7");
}

}  // namespace
