// Compiles every part of the JSON API the way record readers and writers use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;

enum class Kind { image, music, video };
// The first text describes the expected value in type faults; the table pairs each JSON name with
// its enumerator.
constexpr json::Enumeration<Kind, 3> kinds{
    "variant identifier", {{{"image", Kind::image}, {"music", Kind::music}, {"video", Kind::video}}}};

struct Inner {
  std::string id;
};
struct Outer {
  std::string name;
  std::optional<std::uint32_t> count;
  std::uint64_t size = 0;
  Kind kind = Kind::image;
  std::vector<std::string> tags;
  std::vector<Inner> inners;
  std::optional<Inner> inner;
  std::optional<nlohmann::json> extra;
  float ratio = 1.0f;
};

// A record reader takes the value and an output record and returns the fault, if there is one.
// With this shape it can be handed to required or optional for a nested record, and to decode for
// the whole text.
json::Outcome read_inner(json::Value v, Inner& out) {
  json::ObjectReader r(v, "struct Inner");
  r.required("id", out.id);
  return r.finish();
}

json::Outcome read_outer(json::Value v, Outer& out) {
  json::ObjectReader r(v, "struct Outer");
  r.required("name", out.name);
  r.optional("count", out.count);
  r.defaulted("size", out.size, 0u);
  r.defaulted("kind", out.kind, Kind::image, kinds);
  r.defaulted("tags", out.tags, std::vector<std::string>{});
  r.required("inners", out.inners, read_inner);
  r.optional("inner", out.inner, read_inner);
  r.optional("extra", out.extra);
  r.defaulted("ratio", out.ratio, 1.0f);
  // The calls above return nothing that is checked here; the faults come out of finish, so it has
  // to be called last.
  return r.finish();
}

void write_inner(json::ObjectWriter& o, const Inner& x) { o.field("id", x.id); }

void write_outer(json::ObjectWriter& o, const Outer& x) {
  // field returns the writer, so calls can be chained. An enumeration or a nested writer goes in
  // as a third argument, and the same write_inner serves a single record and a list.
  o.field("type", "outer").field("name", x.name).field("count", x.count).field("size", x.size);
  o.field("kind", x.kind, kinds).field("tags", x.tags).field("inners", x.inners, write_inner);
  o.field("inner", x.inner, write_inner).field("extra", x.extra).field("ratio", x.ratio);
  o.nonempty("maybe", x.tags);
}

TEST(JsonApi, Compiles) {
  // The text lacks the required `name` and `inners`, so no record comes out, and the outcome is
  // deliberately not checked. The calls are here to make the compiler build the templates for each
  // field type.
  Result<Outer> r = json::decode<Outer>("{}", read_outer, json::Positions::append);
  (void)r;
  Outer o;
  std::string text = json::write_object([&](json::ObjectWriter& w) { write_outer(w, o); });
  (void)text;
}

}  // namespace
