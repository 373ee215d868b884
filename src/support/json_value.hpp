// The JSON tree of our own reader: exact positions, object members in document order with duplicates,
// and three number kinds (unsigned, signed, floating) as the text wrote them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::json {

// A place in the text. Lines count from 1. Columns count bytes within the line: the first byte of a
// line is column 1, and column 0 stands just before it (so an empty text fails at line 1 column 0).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// " at line <l> column <c>".
std::string position_suffix(Position at);

// Whether an error text carries the position suffix. Relay frames append it only for faults found
// before their fields are read; records read from a child's output append it on every error.
enum class Positions { omit, append };

// One reading failure: the message (e.g. "missing field `job_id`") and the place where reading
// stopped. Readers pass faults up unchanged; the caller decides on the suffix once, at the top.
struct Fault {
  std::string message;
  Position position;

  // The message, followed by the position suffix when `policy` is append.
  std::string text(Positions policy) const;
  Error error(Positions policy) const { return Error(text(policy)); }
  friend bool operator==(const Fault&, const Fault&) = default;
};

// Deepest nesting read: the outermost array or object is level 1; level 128 is refused with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // an integer without sign, fraction or exponent that fits 64 bits unsigned
  signed_integer,    // a negative integer without fraction or exponent that fits 64 bits signed
  floating,          // any other number: fraction, exponent, "-0", or an integer too wide for 64 bits
  string,
  array,
  object,
};

class Value;

// One object member. `key` is unescaped; `key_end` is the key's closing quote.
struct Member;

namespace detail {

struct Storage;

// Walks the children of one container: the elements of an array (Item = Value) or the members of
// an object (Item = Member).
template <class Item>
class ChildIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Item;

  ChildIterator() = default;
  ChildIterator(const Storage* storage, std::uint32_t index) : storage_(storage), index_(index) {}
  Item operator*() const;
  ChildIterator& operator++();
  ChildIterator operator++(int) {
    ChildIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ChildIterator& a, const ChildIterator& b) { return a.index_ == b.index_; }

 private:
  const Storage* storage_ = nullptr;
  std::uint32_t index_ = 0;  // 0 (the root, never a child) is the end
};

template <class Item>
class ChildRange {
 public:
  using iterator = ChildIterator<Item>;
  explicit ChildRange(iterator first) : first_(first) {}
  iterator begin() const { return first_; }
  iterator end() const { return {}; }

 private:
  iterator first_;
};

// Defined with the reader.
template <>
Value ChildIterator<Value>::operator*() const;
template <>
ChildIterator<Value>& ChildIterator<Value>::operator++();
template <>
Member ChildIterator<Member>::operator*() const;
template <>
ChildIterator<Member>& ChildIterator<Member>::operator++();

}  // namespace detail

// A view of one value inside a Document; valid as long as the Document lives (moving the Document
// keeps it valid). Cheap to copy. The as_* accessors require the matching kind (asserted).
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_integer() const;  // unsigned_integer or signed_integer
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const;
  std::uint64_t as_unsigned() const;  // Kind::unsigned_integer
  std::int64_t as_signed() const;     // Kind::signed_integer (always negative)
  double as_double() const;           // any number kind, converted
  std::string_view as_string() const; // unescaped UTF-8

  // Elements of an array or members of an object; 0 for every other kind.
  std::size_t size() const;

  using Elements = detail::ChildRange<Value>;
  using Members = detail::ChildRange<Member>;
  Elements elements() const;  // empty unless an array
  Members members() const;    // empty unless an object; document order, duplicates kept

  // The first / the last member named `key` (exact bytes), or nothing; nothing for a non-object.
  std::optional<Value> find(std::string_view key) const;
  std::optional<Value> find_last(std::string_view key) const;

  // The value's first byte, its last byte, and the place just before its first byte.
  Position begin() const;
  Position end() const;
  Position before() const;

  // The description of this value inside "invalid type" and "invalid value" texts: "null",
  // "boolean `true`", "integer `42`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
  std::string describe() const;

 private:
  friend class Document;
  friend class detail::ChildIterator<Value>;
  friend class detail::ChildIterator<Member>;
  Value(const detail::Storage* storage, std::uint32_t index) : storage_(storage), index_(index) {}

  const detail::Storage* storage_;
  std::uint32_t index_;
};

struct Member {
  std::string_view key;
  Position key_end;
  Value value;
};

// The tree of one parsed text. Move-only; owns every node and every unescaped string.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;

 private:
  friend Result<Document> parse(std::string_view text);
  friend Result<Document> parse_leading(std::string_view text, std::optional<Error>& trailing);
  explicit Document(std::unique_ptr<detail::Storage> storage);
  std::unique_ptr<detail::Storage> storage_;
};

// Reads exactly one JSON value (RFC 8259): leading and trailing whitespace (space, tab, line feed,
// carriage return) is skipped; anything else after the value is "trailing characters"; strings must
// be valid UTF-8 and escapes valid; nesting beyond kMaxDepth is "recursion limit exceeded". Every
// error text carries the position suffix, e.g. "EOF while parsing a value at line 1 column 0",
// "expected `,` or `}` at line 1 column 9". Uses no recursion, whatever the input.
Result<Document> parse(std::string_view text);

// The same, except that text after a complete value does not fail the parse: the value is returned
// and `trailing` holds the "trailing characters" error for the caller to report after the value's
// own faults. Other syntax errors (anywhere) still fail.
Result<Document> parse_leading(std::string_view text, std::optional<Error>& trailing);

}  // namespace node_lib::json
