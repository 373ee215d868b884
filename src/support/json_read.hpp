// Typed reading of records from the JSON tree, with the exact texts the relay and the runtime rely on:
// "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <expectation>",
// "invalid value: integer `-1`, expected u32", "unknown variant `v`, expected one of `a`, `b`".
//
// A record reader is a function `std::optional<Fault> read_x(json::Value, X&)`, written with an
// ObjectReader, one call per field in declaration order:
//
//   std::optional<json::Fault> read_provider(json::Value v, GraphProviderCapability& out) {
//     json::ObjectReader r(v, "struct GraphProviderCapability");
//     r.required("id", out.id);
//     r.optional("scale", out.scale);               // std::optional<float>; null or absent = none
//     r.defaulted("task", out.task, "transcribe");  // absent = default, null = invalid type
//     r.required("providers", out.providers, read_provider);  // list of nested records
//     r.defaulted("kind", out.kind, JobKind::image, kJobKinds);  // enumeration
//     return r.finish();
//   }
//   Result<GraphProviderCapability> x = json::decode<GraphProviderCapability>(text, read_provider,
//                                                                            json::Positions::append);
//
// The reported fault is the one a streaming reader meets first: faults of values and duplicate keys
// in the order of the members in the document, then the first missing required field in the order of
// the calls. Output fields may hold partial values after a fault: use the record only on success.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json_value.hpp"
#include "support/result.hpp"

namespace node_lib::json {

// What a reader returns: nothing on success, else the first fault.
using Outcome = std::optional<Fault>;

// Expectation texts of the built-in field types.
namespace expect {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
}  // namespace expect

// Fault texts. Positions follow the place where a streaming reader stops: after a scalar (its last
// byte), before an array or object that is of the wrong type, at the closing brace for a missing
// field, at the key's closing quote for a duplicate.
Fault invalid_type(Value found, std::string_view expectation);   // "invalid type: <found>, expected <e>"
Fault invalid_value(Value found, std::string_view expectation);  // "invalid value: <found>, expected <e>"
Fault missing_field(std::string_view key, Position at);          // "missing field `key`"
Fault duplicate_field(std::string_view key, Position at);        // "duplicate field `key`"
// "unknown variant `v`, expected one of `a`, `b`"; `found` is a string value.
Fault unknown_variant(Value found, std::initializer_list<std::string_view> names);
Fault unknown_variant(Value found, const std::string_view* names, std::size_t count);

// Built-in value readers. Integers take JSON integers within their width ("invalid value" outside it,
// "invalid type" for a floating number, e.g. 512.0); floats take any number (f32 stores the nearest
// value); strings, booleans only their JSON type; nlohmann::json takes any value, null included.
// Expectations: "a string", "a boolean", "u8" "u16" "u32" "u64" "i8" "i16" "i32" "i64", "f32" "f64".
Outcome read_value(Value v, std::string& out);
Outcome read_value(Value v, bool& out);
Outcome read_value(Value v, std::uint8_t& out);
Outcome read_value(Value v, std::uint16_t& out);
Outcome read_value(Value v, std::uint32_t& out);
Outcome read_value(Value v, std::uint64_t& out);
Outcome read_value(Value v, std::int8_t& out);
Outcome read_value(Value v, std::int16_t& out);
Outcome read_value(Value v, std::int32_t& out);
Outcome read_value(Value v, std::int64_t& out);
Outcome read_value(Value v, float& out);
Outcome read_value(Value v, double& out);
Outcome read_value(Value v, nlohmann::json& out);  // untyped: sorted keys, last duplicate wins

// An array ("a sequence"), each element read by `read` (a callable `Outcome(Value, T&)`); the first
// faulty element fails the list.
template <class T, class F>
Outcome read_list(Value v, std::vector<T>& out, F&& read);

// A list of built-in values (e.g. std::vector<std::string>).
template <class T>
Outcome read_value(Value v, std::vector<T>& out);

// An enumeration written as fixed strings. Use as the reader (and writer, json_write.hpp) of a field:
//   inline constexpr json::Enumeration<JobKind, 3> kJobKinds{
//       "variant identifier", {{{"image", JobKind::image}, {"music", JobKind::music}, ...}}};
// A string outside the table fails with "unknown variant `v`, expected one of `image`, `music`, ..."
// (names in table order); any other JSON type with "invalid type: <found>, expected <expectation>".
template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
class Enumeration {
 public:
  constexpr Enumeration(std::string_view expectation, std::array<Variant<E>, N> variants)
      : expectation_(expectation), variants_(variants) {}

  Outcome operator()(Value v, E& out) const;
  // The fixed string of `value`; empty if `value` is not in the table.
  constexpr std::string_view name(E value) const {
    for (const auto& variant : variants_)
      if (variant.value == value) return variant.name;
    return {};
  }
  // The value named `name`, or nothing.
  constexpr std::optional<E> find(std::string_view name) const {
    for (const auto& variant : variants_)
      if (variant.name == name) return variant.value;
    return std::nullopt;
  }
  constexpr const std::array<Variant<E>, N>& variants() const { return variants_; }
  constexpr std::string_view expectation() const { return expectation_; }

 private:
  std::string_view expectation_;
  std::array<Variant<E>, N> variants_;
};

// Reads the members of one object as a record (see the top of this file). A value that is not an
// object makes finish() report "invalid type: <found>, expected <expectation>" (e.g. "struct
// JobRequest"); the field calls then do nothing. Keys are compared exactly; keys no call names are
// ignored whatever their values. Each call may take a reader: a callable `Outcome(Value, T&)` for the
// field's type, or, for a std::vector<T> field, one for its element type T.
class ObjectReader {
 public:
  ObjectReader(Value value, std::string_view expectation);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Must be present; null is an invalid type (unless the reader takes null, e.g. nlohmann::json).
  template <class T>
  ObjectReader& required(std::string_view key, T& out);
  template <class T, class F>
  ObjectReader& required(std::string_view key, T& out, F&& read);

  // May be absent or null, both leaving `out` empty.
  template <class T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out);
  template <class T, class F>
  ObjectReader& optional(std::string_view key, std::optional<T>& out, F&& read);

  // Absent takes `fallback`; null is an invalid type.
  template <class T, class D>
  ObjectReader& defaulted(std::string_view key, T& out, D&& fallback);
  template <class T, class D, class F>
  ObjectReader& defaulted(std::string_view key, T& out, D&& fallback, F&& read);

  // Whether a member named `key` exists (for fields whose presence matters by itself).
  bool has(std::string_view key) const;

  // Nothing when every call succeeded; else the first fault in document order, else the first
  // missing required field in call order, else the invalid type of a non-object value.
  Outcome finish() const;
  // The same as a Status, with or without the position suffix.
  Status finish(Positions policy) const;

  // The object being read (for readers that need a member no call covers).
  Value value() const { return value_; }

 private:
  // The member indices of the first two occurrences of `key`, or nothing.
  std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> lookup(std::string_view key) const;
  // Whether a fault at member `index` could still be the first one.
  bool matters(std::uint32_t index) const { return !fault_ || index < fault_index_; }
  void fault_at(std::uint32_t index, Fault fault);
  void missing(std::string_view key);
  // Common to the three kinds: finds `key`, records a duplicate, and says what is left to read.
  struct Taken {
    bool absent = false;          // no member named `key`
    std::optional<Value> value;   // the first occurrence, unless an earlier fault makes it moot
    std::uint32_t index = 0;      // its member index
  };
  Taken take(std::string_view key);

  template <class T, class F>
  static Outcome read_with(Value v, T& out, F& read);

  // Objects up to this size are searched member by member, key hashes first; larger ones through a
  // sorted index.
  static constexpr std::size_t kLinearLimit = 16;

  Value value_;
  std::string_view expectation_;
  bool is_object_;
  std::vector<Member> members_;  // in document order
  std::vector<std::uint32_t> sorted_;  // member indices sorted by key, for large objects
  std::array<std::uint32_t, kLinearLimit> hashes_{};  // small objects: each member's key hash
  // Small objects whose keys are all different: a search may stop at the first match, and starts
  // where the last one matched, since fields are mostly read in the order they are written.
  bool distinct_keys_ = false;
  mutable std::uint32_t cursor_ = 0;
  std::optional<Fault> fault_;
  std::uint32_t fault_index_ = 0;
  std::optional<Fault> missing_;
};

// Parses `text` (syntax errors always carry the position) and reads its value with `read`
// (`Outcome(Value, T&)`); field faults carry the position when `policy` is append.
template <class T, class F>
Result<T> decode(std::string_view text, F&& read, Positions policy);

// ---------------------------------------------------------------------------------------------------
// Template definitions.

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Marks a call without an explicit reader.
struct BuiltinReader {
  template <class T>
  Outcome operator()(Value v, T& out) const {
    return read_value(v, out);
  }
};

}  // namespace detail

template <class T, class F>
Outcome read_list(Value v, std::vector<T>& out, F&& read) {
  if (!v.is_array()) return invalid_type(v, expect::kSequence);
  out.clear();
  out.reserve(v.size());
  for (Value element : v.elements()) {
    T item{};
    if (Outcome fault = read(element, item)) return fault;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

template <class T>
Outcome read_value(Value v, std::vector<T>& out) {
  return read_list(v, out, detail::BuiltinReader{});
}

template <class E, std::size_t N>
Outcome Enumeration<E, N>::operator()(Value v, E& out) const {
  if (!v.is_string()) return invalid_type(v, expectation_);
  if (std::optional<E> found = find(v.as_string())) {
    out = *found;
    return std::nullopt;
  }
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = variants_[i].name;
  return unknown_variant(v, names.data(), N);
}

template <class T, class F>
Outcome ObjectReader::read_with(Value v, T& out, F& read) {
  if constexpr (std::is_invocable_r_v<Outcome, F&, Value, T&>) {
    return read(v, out);
  } else {
    static_assert(detail::is_vector<T>::value,
                  "a reader must read the field's type, or the element type of a list field");
    return read_list(v, out, read);
  }
}

template <class T>
ObjectReader& ObjectReader::required(std::string_view key, T& out) {
  return required(key, out, detail::BuiltinReader{});
}

template <class T, class F>
ObjectReader& ObjectReader::required(std::string_view key, T& out, F&& read) {
  Taken t = take(key);
  if (t.absent) {
    missing(key);
  } else if (t.value) {
    if (Outcome fault = read_with(*t.value, out, read)) fault_at(t.index, std::move(*fault));
  }
  return *this;
}

template <class T>
ObjectReader& ObjectReader::optional(std::string_view key, std::optional<T>& out) {
  return optional(key, out, detail::BuiltinReader{});
}

template <class T, class F>
ObjectReader& ObjectReader::optional(std::string_view key, std::optional<T>& out, F&& read) {
  Taken t = take(key);
  out.reset();
  if (t.value && !t.value->is_null()) {
    T item{};
    if (Outcome fault = read_with(*t.value, item, read)) {
      fault_at(t.index, std::move(*fault));
    } else {
      out = std::move(item);
    }
  }
  return *this;
}

template <class T, class D>
ObjectReader& ObjectReader::defaulted(std::string_view key, T& out, D&& fallback) {
  return defaulted(key, out, std::forward<D>(fallback), detail::BuiltinReader{});
}

template <class T, class D, class F>
ObjectReader& ObjectReader::defaulted(std::string_view key, T& out, D&& fallback, F&& read) {
  Taken t = take(key);
  if (t.absent) {
    out = std::forward<D>(fallback);
  } else if (t.value) {
    if (Outcome fault = read_with(*t.value, out, read)) fault_at(t.index, std::move(*fault));
  }
  return *this;
}

Result<Document> parse(std::string_view text);

template <class T, class F>
Result<T> decode(std::string_view text, F&& read, Positions policy) {
  Result<Document> document = parse(text);
  if (!document) return std::move(document).error();
  T out{};
  if (Outcome fault = read(document->root(), out)) return fault->error(policy);
  return out;
}

}  // namespace node_lib::json
