// JSON writing: compact (relay frames, command results) and pretty (files: two spaces a level, a colon
// and a space after each key, no final newline). Keys come out in the order the code writes them;
// strings escape quotation mark, reverse solidus and control characters and keep every other byte
// (UTF-8) as is; floats take the shortest form that reads back to the same value, non-finite as null.
//
// A record writer is a function `void write_x(json::ObjectWriter&, const X&)`, one call per key:
//
//   void write_segment(json::ObjectWriter& o, const AsrSpeakerSegment& s) {
//     o.field("speaker", s.speaker).field("speaker_index", s.speaker_index);
//     o.field("lease_id", s.lease_id);               // std::optional: omitted when absent
//     o.field("tokens", s.tokens, write_token);      // list of records, [] when empty
//     o.nonempty("plugins", s.plugins, write_plugin);// omitted when empty
//     o.field("kind", s.kind, kJobKinds);            // enumeration (json_read.hpp) as its string
//   }
//   std::string text = json::write_object([&](json::ObjectWriter& o) {
//     o.field("type", "progress");
//     write_segment(o, segment);                     // a record's members inline (flattened)
//   });
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace node_lib::json {

enum class Style { compact, pretty };

// Appends `text` as a JSON string literal: quotes, then \" \\ \b \f \n \r \t and \u00xx (lower-case
// hex) for the other control characters below 0x20; every other byte unchanged.
void append_string(std::string& out, std::string_view text);

// Appends the shortest decimal form of `value` that reads back to the same double ("1.0", "0.1",
// "1e+300", "-0.0"), or null when it is not finite. A whole value keeps a ".0" so it reads back as a
// float.
void append_double(std::string& out, double value);
// The same for a float: the shortest form that reads back to the same float ("0.6").
void append_float(std::string& out, float value);

// A stream of JSON tokens into `out`, placing commas, and line breaks and indentation when pretty.
// The caller keeps the structure right (a key before every value inside an object); misuse asserts.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; its value follows.
  void key(std::string_view key);

  void null();
  void value(bool v);
  void value(std::string_view v);
  void value(const std::string& v) { value(std::string_view(v)); }
  void value(const char* v) { value(std::string_view(v)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  void value(I v) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(static_cast<std::int64_t>(v));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
  void value(float v);
  void value(double v);
  // An untyped value: objects in the (sorted) order nlohmann holds them; no recursion. (A name of
  // its own: nlohmann::json converts implicitly from almost anything.)
  void untyped(const nlohmann::json& v);

  Style style() const { return style_; }
  std::string& out() { return out_; }

 private:
  void signed_integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<std::uint32_t> counts_;  // members or elements written so far, one per open container
  bool after_key_ = false;
};

// Writes one object onto a Writer: "{" now, "}" at close() or destruction.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& writer);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes `key` and `value`: a std::optional is omitted when empty, a std::vector is an array
  // (written also when empty), anything else goes to Writer::value. `write`, when given, writes the
  // value (or each element / the held value): a record writer `void(ObjectWriter&, const T&)` writes
  // it as a nested object, a value writer `void(Writer&, const T&)` as it likes (nlohmann::json values go to Writer::untyped), and an Enumeration
  // writes the value's fixed string.
  template <class T>
  ObjectWriter& field(std::string_view key, const T& value);
  template <class T, class F>
  ObjectWriter& field(std::string_view key, const T& value, F&& write);
  // A literal text value.
  ObjectWriter& field(std::string_view key, const char* value);

  // Like field() for a list, but omits the key altogether when the list is empty.
  template <class T>
  ObjectWriter& nonempty(std::string_view key, const std::vector<T>& list);
  template <class T, class F>
  ObjectWriter& nonempty(std::string_view key, const std::vector<T>& list, F&& write);

  // Writes "null" for `key` (the rare member that is null on purpose).
  ObjectWriter& null(std::string_view key);

  // Like field() for an optional, but writes null instead of omitting an empty one (records whose
  // readers expect every member).
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& value) {
    if (value) return field(key, *value);
    return null(key);
  }

  // Ends the object now; later calls are errors.
  void close();

  Writer& writer() { return writer_; }

 private:
  template <class T, class F>
  void put(const T& value, F& write);

  Writer& writer_;
  bool open_ = true;
};

// Writes the object that `fill` (`void(ObjectWriter&)`) describes and returns the text.
template <class F>
std::string write_object(F&& fill, Style style = Style::compact);

// Writes the array of `list`, each element by `write` (as for ObjectWriter::field), and returns it.
template <class T, class F>
std::string write_array(const std::vector<T>& list, F&& write, Style style = Style::compact);

// An untyped value as compact or pretty text.
std::string to_compact(const nlohmann::json& value);
std::string to_pretty(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------------
// Template definitions.

namespace detail {

template <class T>
struct is_optional_w : std::false_type {};
template <class T>
struct is_optional_w<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector_w : std::false_type {};
template <class T, class A>
struct is_vector_w<std::vector<T, A>> : std::true_type {};

struct BuiltinWriter {
  template <class T>
    requires(std::is_same_v<T, nlohmann::json> || requires(Writer& w, const T& v) { w.value(v); })
  void operator()(Writer& w, const T& v) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      w.untyped(v);
    } else {
      w.value(v);
    }
  }
};

}  // namespace detail

template <class T, class F>
void ObjectWriter::put(const T& value, F& write) {
  if constexpr (std::is_invocable_v<F&, ObjectWriter&, const T&>) {
    ObjectWriter nested(writer_);
    write(nested, value);
  } else if constexpr (std::is_invocable_v<F&, Writer&, const T&>) {
    write(writer_, value);
  } else if constexpr (requires { { write.name(value) } -> std::convertible_to<std::string_view>; }) {
    writer_.value(std::string_view(write.name(value)));
  } else if constexpr (detail::is_optional_w<T>::value) {
    if (value) {
      put(*value, write);
    } else {
      writer_.null();
    }
  } else if constexpr (detail::is_vector_w<T>::value) {
    writer_.begin_array();
    for (const auto& element : value) put(element, write);
    writer_.end_array();
  } else {
    static_assert(detail::is_vector_w<T>::value, "no way to write this value");
  }
}

template <class T>
ObjectWriter& ObjectWriter::field(std::string_view key, const T& value) {
  return field(key, value, detail::BuiltinWriter{});
}

template <class T, class F>
ObjectWriter& ObjectWriter::field(std::string_view key, const T& value, F&& write) {
  if constexpr (detail::is_optional_w<T>::value) {
    if (!value) return *this;
    return field(key, *value, write);
  } else {
    writer_.key(key);
    put(value, write);
    return *this;
  }
}

inline ObjectWriter& ObjectWriter::field(std::string_view key, const char* value) {
  writer_.key(key);
  writer_.value(std::string_view(value));
  return *this;
}

template <class T>
ObjectWriter& ObjectWriter::nonempty(std::string_view key, const std::vector<T>& list) {
  return nonempty(key, list, detail::BuiltinWriter{});
}

template <class T, class F>
ObjectWriter& ObjectWriter::nonempty(std::string_view key, const std::vector<T>& list, F&& write) {
  if (list.empty()) return *this;
  return field(key, list, write);
}

template <class F>
std::string write_object(F&& fill, Style style) {
  std::string out;
  Writer writer(out, style);
  {
    ObjectWriter object(writer);
    fill(object);
  }
  return out;
}

template <class T, class F>
std::string write_array(const std::vector<T>& list, F&& write, Style style) {
  std::string out;
  Writer writer(out, style);
  writer.begin_array();
  for (const auto& element : list) {
    if constexpr (std::is_invocable_v<F&, ObjectWriter&, const T&>) {
      ObjectWriter nested(writer);
      write(nested, element);
    } else if constexpr (std::is_invocable_v<F&, Writer&, const T&>) {
      write(writer, element);
    } else {
      writer.value(std::string_view(write.name(element)));
    }
  }
  writer.end_array();
  return out;
}

}  // namespace node_lib::json
