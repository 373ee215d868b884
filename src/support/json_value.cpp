// The JSON reader: one pass, an explicit stack instead of recursion, nodes in chunks that double.
#include "support/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "support/json_write.hpp"

namespace node_lib::json {

namespace detail {

// One value. Children of a container are linked through `next`; an object's children alternate key
// (a string node) and value. Index 0 is the root, never a child, so 0 also means "none".
struct Node {
  std::uint32_t begin = 0;  // offset of the first byte
  std::uint32_t end = 0;    // offset of the last byte
  std::uint32_t next = 0;   // next sibling
  std::uint32_t count = 0;  // string: length in `strings`; array: elements; object: members
  union {
    bool boolean;
    std::uint64_t unsigned_integer;
    std::int64_t signed_integer;
    double floating;
    std::uint32_t first_child;  // containers
    std::uint32_t offset;       // strings: offset in `strings`
  };
  Kind kind = Kind::null;

  Node() : unsigned_integer(0) {}
};

// Nodes in chunks that never move: growing never copies what is already read. Chunk k holds 64 << k
// nodes, so each allocation is as large as everything before it: a document pays for its nodes in
// proportion to their number, with no step at any size, and never needs twice its size while it grows.
class NodeArena {
 public:
  Node& operator[](std::uint32_t i) { return at(i); }
  const Node& operator[](std::uint32_t i) const { return at(i); }
  std::uint32_t size() const { return size_; }
  // Appends a default node and returns its index.
  std::uint32_t push() {
    if (size_ == next_chunk_at_) {
      const std::uint64_t count = kFirstChunk << chunks_.size();
      chunks_.push_back(std::make_unique<Node[]>(count));
      next_chunk_at_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_chunk_at_ + count, std::numeric_limits<std::uint32_t>::max()));
    }
    return size_++;
  }

 private:
  static constexpr std::uint32_t kFirstChunkBits = 6;
  static constexpr std::uint32_t kFirstChunk = 1u << kFirstChunkBits;
  Node& at(std::uint32_t i) const {
    // Chunk k starts at 64 * (2^k - 1): k is the bit width of i / 64 + 1, less one.
    const std::uint64_t scaled = (static_cast<std::uint64_t>(i) >> kFirstChunkBits) + 1;
    const auto k = static_cast<std::uint32_t>(std::bit_width(scaled) - 1);
    const std::uint64_t first = (std::uint64_t{kFirstChunk} << k) - kFirstChunk;
    return chunks_[k][i - first];
  }
  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::uint32_t size_ = 0;
  std::uint32_t next_chunk_at_ = 0;
};

struct Storage {
  NodeArena nodes;
  std::string strings;                    // every unescaped string, back to back
  std::vector<std::uint32_t> line_starts{0};  // offset of each line's first byte

  // The place just after `offset` bytes: the column of byte offset-1, on its line.
  Position after(std::uint32_t offset) const {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const auto line = static_cast<std::uint32_t>(it - line_starts.begin());
    return Position{line, offset - *(it - 1)};
  }

  std::string_view string_of(const Node& n) const {
    return std::string_view(strings).substr(n.offset, n.count);
  }
};

}  // namespace detail

using detail::Node;
using detail::Storage;

std::string position_suffix(Position at) {
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string Fault::text(Positions policy) const {
  return policy == Positions::append ? message + position_suffix(position) : message;
}

// ---------------------------------------------------------------------------------------------------
// Value

namespace {
const Node& node_of(const Storage* s, std::uint32_t i) { return s->nodes[i]; }
}  // namespace

Kind Value::kind() const { return node_of(storage_, index_).kind; }

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
}

bool Value::is_integer() const {
  const Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer;
}

bool Value::as_bool() const {
  assert(is_bool());
  return node_of(storage_, index_).boolean;
}

std::uint64_t Value::as_unsigned() const {
  assert(kind() == Kind::unsigned_integer);
  return node_of(storage_, index_).unsigned_integer;
}

std::int64_t Value::as_signed() const {
  assert(kind() == Kind::signed_integer);
  return node_of(storage_, index_).signed_integer;
}

double Value::as_double() const {
  const Node& n = node_of(storage_, index_);
  switch (n.kind) {
    case Kind::unsigned_integer: return static_cast<double>(n.unsigned_integer);
    case Kind::signed_integer: return static_cast<double>(n.signed_integer);
    case Kind::floating: return n.floating;
    default: assert(false && "not a number"); return 0;
  }
}

std::string_view Value::as_string() const {
  assert(is_string());
  return storage_->string_of(node_of(storage_, index_));
}

std::size_t Value::size() const {
  const Node& n = node_of(storage_, index_);
  return n.kind == Kind::array || n.kind == Kind::object ? n.count : 0;
}

Value::Elements Value::elements() const {
  const Node& n = node_of(storage_, index_);
  return Elements(Elements::iterator(storage_, n.kind == Kind::array && n.count ? n.first_child : 0));
}

Value::Members Value::members() const {
  const Node& n = node_of(storage_, index_);
  return Members(Members::iterator(storage_, n.kind == Kind::object && n.count ? n.first_child : 0));
}

std::optional<Value> Value::find(std::string_view key) const {
  for (const Member& m : members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

std::optional<Value> Value::find_last(std::string_view key) const {
  std::optional<Value> found;
  for (const Member& m : members())
    if (m.key == key) found = m.value;
  return found;
}

Position Value::begin() const { return storage_->after(node_of(storage_, index_).begin + 1); }
Position Value::end() const { return storage_->after(node_of(storage_, index_).end + 1); }
Position Value::before() const { return storage_->after(node_of(storage_, index_).begin); }

std::string Value::describe() const {
  const Node& n = node_of(storage_, index_);
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(n.signed_integer) + "`";
    case Kind::floating: {
      std::string out = "floating point `";
      append_double(out, n.floating);
      out += '`';
      return out;
    }
    case Kind::string: {
      std::string out = "string ";
      append_string(out, storage_->string_of(n));
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

namespace detail {

template <>
Value ChildIterator<Value>::operator*() const {
  return Value(storage_, index_);
}

template <>
ChildIterator<Value>& ChildIterator<Value>::operator++() {
  index_ = node_of(storage_, index_).next;
  return *this;
}

template <>
Member ChildIterator<Member>::operator*() const {
  const Node& key = node_of(storage_, index_);
  return Member{storage_->string_of(key), storage_->after(key.end + 1), Value(storage_, key.next)};
}

template <>
ChildIterator<Member>& ChildIterator<Member>::operator++() {
  index_ = node_of(storage_, node_of(storage_, index_).next).next;  // past the key and its value
  return *this;
}

}  // namespace detail

Document::Document(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
Value Document::root() const { return Value(storage_.get(), 0); }

// ---------------------------------------------------------------------------------------------------
// The reader

namespace {

constexpr std::uint32_t kNoNode = 0;

class Parser {
 public:
  explicit Parser(std::string_view text, std::optional<Error>* trailing = nullptr)
      : text_(text), trailing_(trailing), storage_(std::make_unique<Storage>()) {}

  // The tree, or the syntax error with its position. With `trailing` given, text after the value
  // is reported there instead of failing the parse.
  Result<std::unique_ptr<Storage>> run();

 private:
  struct Frame {
    std::uint32_t node;
    std::uint32_t last = kNoNode;  // last child linked so far
  };

  // A syntax error: `offset` bytes consumed, as a position.
  Error fail(const char* message, std::size_t offset) const {
    return Error(std::string(message) + position_suffix(position_after(offset)));
  }
  // An error about the byte at `at` (peeked, not yet consumed).
  Error fail_at(const char* message, std::size_t at) const {
    return fail(message, std::min(at + 1, text_.size()));
  }
  Position position_after(std::size_t offset) const {
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = static_cast<std::uint32_t>(offset - line_start);
    return p;
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        storage_->line_starts.push_back(static_cast<std::uint32_t>(pos_ + 1));
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Appends a node and links it into the innermost open container.
  std::uint32_t add(Kind kind, std::size_t begin) {
    const std::uint32_t index = storage_->nodes.push();
    Node& n = storage_->nodes[index];
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.last == kNoNode) {
        storage_->nodes[f.node].first_child = index;
      } else {
        storage_->nodes[f.last].next = index;
      }
      f.last = index;
    }
    return index;
  }
  void finish_node(std::uint32_t index) {
    storage_->nodes[index].end = static_cast<std::uint32_t>(pos_ - 1);
  }

  std::optional<Error> scalar_or_open();
  std::optional<Error> literal(const char* word, Kind kind, bool flag);
  std::optional<Error> number();
  std::optional<Error> string();

  std::string_view text_;
  std::optional<Error>* trailing_;
  std::size_t pos_ = 0;
  std::unique_ptr<Storage> storage_;
  std::vector<Frame> stack_;
};

std::optional<Error> Parser::literal(const char* word, Kind kind, bool flag) {
  const std::size_t begin = pos_;
  for (const char* w = word; *w != '\0'; ++w) {
    if (at_end()) return fail("EOF while parsing a value", text_.size());
    if (peek() != *w) return fail("expected ident", pos_ + 1);
    ++pos_;
  }
  const std::uint32_t index = add(kind, begin);
  storage_->nodes[index].boolean = flag;
  finish_node(index);
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Error> Parser::number() {
  const std::size_t begin = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail("EOF while parsing a value", text_.size());
  if (!is_digit(peek())) return fail_at("invalid number", pos_);
  const std::size_t int_begin = pos_;
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return fail_at("invalid number", pos_);
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  if (!at_end() && peek() == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value", text_.size());
    if (!is_digit(peek())) return fail_at("invalid number", pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::size_t frac_end = pos_;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", text_.size());
    if (!is_digit(peek())) return fail_at("invalid number", pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::string_view token = text_.substr(begin, pos_ - begin);

  if (integral) {
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(text_.data() + int_begin, text_.data() + int_end, magnitude);
    (void)ptr;
    if (ec == std::errc()) {
      if (!negative) {
        const std::uint32_t index = add(Kind::unsigned_integer, begin);
        storage_->nodes[index].unsigned_integer = magnitude;
        finish_node(index);
        return std::nullopt;
      }
      // "-0" has no signed integer form of its own: it reads as the float -0.0.
      constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude != 0 && magnitude <= limit) {
        const std::uint32_t index = add(Kind::signed_integer, begin);
        storage_->nodes[index].signed_integer =
            magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
        finish_node(index);
        return std::nullopt;
      }
    }
    // Too wide for 64 bits: a float, as other readers treat it.
  }

  double value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is an error. The decimal exponent of the first
    // significant digit tells them apart.
    long exponent = 0;
    if (frac_end != pos_) {
      std::size_t e = frac_end + 1;
      bool minus = false;
      if (text_[e] == '+' || text_[e] == '-') minus = text_[e++] == '-';
      for (; e < pos_; ++e) {
        exponent = std::min<long>(exponent * 10 + (text_[e] - '0'), 100000000);
      }
      if (minus) exponent = -exponent;
    }
    long magnitude = 0;
    std::size_t first = int_begin;
    while (first < int_end && text_[first] == '0') ++first;
    if (first < int_end) {
      magnitude = static_cast<long>(int_end - first) - 1;
    } else {
      std::size_t f = int_end + 1;
      while (f < frac_end && text_[f] == '0') ++f;
      magnitude = -static_cast<long>(f - int_end);
    }
    if (magnitude + exponent >= 0) return fail("number out of range", pos_);
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail("invalid number", pos_);
  }
  const std::uint32_t index = add(Kind::floating, begin);
  storage_->nodes[index].floating = value;
  finish_node(index);
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, at most U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The offset of the first byte from `from` on that ends a string's plain run (a quote, a backslash, a
// control or a non-ASCII byte), or the text's size. A long string (a prompt, inline data) is nearly
// all plain run, so this looks at eight bytes per step.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = from;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit ends up set where it is zero (the quote and backslash terms), below 0x20, or
    // set already. A borrow may also flag a later byte than a truly flagged one, never an earlier one,
    // so the lowest flag is the first byte that ends the run.
    const std::uint64_t flags =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word) | word;
    if (const std::uint64_t hits = flags & kHighs; hits != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
  }
  while (i < text.size() && !ends_plain_run(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

std::optional<Error> Parser::string() {
  const std::size_t begin = pos_;
  ++pos_;  // the opening quote
  std::string& out = storage_->strings;
  const std::size_t offset = out.size();
  for (;;) {
    // Copy the plain run up to the next quote, escape, control or non-ASCII byte in one go.
    const std::size_t run = plain_run_end(text_, pos_);
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return fail("EOF while parsing a string", text_.size());
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text_.substr(pos_));
      if (length == 0) return fail_at("invalid unicode code point", pos_);
      out.append(text_.data() + pos_, length);
      pos_ += length;
      continue;
    }
    // An escape.
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string", text_.size());
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return fail("invalid escape", pos_);
    }
    auto hex4 = [&](std::uint32_t& cp) -> std::optional<Error> {
      cp = 0;
      for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail("EOF while parsing a string", text_.size());
        const int d = hex_digit(peek());
        ++pos_;
        if (d < 0) return fail("invalid escape", pos_);
        cp = cp * 16 + static_cast<std::uint32_t>(d);
      }
      return std::nullopt;
    };
    std::uint32_t cp = 0;
    if (auto err = hex4(cp)) return err;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() && pos_ < text_.size() && peek() == '\\') {
        return fail("EOF while parsing a string", text_.size());
      }
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (at_end()) return fail("EOF while parsing a string", text_.size());
        return fail("lone leading surrogate in hex escape", pos_);
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (auto err = hex4(low)) return err;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }
  if (out.size() > std::numeric_limits<std::uint32_t>::max()) return fail("input too large", pos_);
  const std::uint32_t index = add(Kind::string, begin);
  Node& n = storage_->nodes[index];
  n.offset = static_cast<std::uint32_t>(offset);
  n.count = static_cast<std::uint32_t>(out.size() - offset);
  finish_node(index);
  return std::nullopt;
}

// Reads a scalar, or opens an array or object (pushing its frame). Whitespace is already skipped.
std::optional<Error> Parser::scalar_or_open() {
  if (at_end()) return fail("EOF while parsing a value", text_.size());
  const char c = peek();
  switch (c) {
    case 'n': return literal("null", Kind::null, false);
    case 't': return literal("true", Kind::boolean, true);
    case 'f': return literal("false", Kind::boolean, false);
    case '"': return string();
    case '[':
    case '{': {
      if (stack_.size() >= kMaxDepth) return fail_at("recursion limit exceeded", pos_);
      const std::uint32_t index = add(c == '[' ? Kind::array : Kind::object, pos_);
      stack_.push_back(Frame{index});
      ++pos_;
      return std::nullopt;
    }
    default:
      if (c == '-' || is_digit(c)) return number();
      return fail_at("expected value", pos_);
  }
}

Result<std::unique_ptr<Storage>> Parser::run() {
  if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return make_error("input too large" + position_suffix(Position{1, 0}));
  }
  skip_whitespace();
  if (auto err = scalar_or_open()) return *err;
  bool fresh = true;  // the innermost open container was just opened
  while (!stack_.empty()) {
    const std::uint32_t node = stack_.back().node;
    const bool object = storage_->nodes[node].kind == Kind::object;
    const char closer = object ? '}' : ']';
    skip_whitespace();
    if (at_end()) {
      return fail(object ? "EOF while parsing an object" : "EOF while parsing a list", text_.size());
    }
    if (peek() == closer) {
      ++pos_;
      stack_.pop_back();
      finish_node(node);
      fresh = false;
      continue;
    }
    if (!fresh) {
      if (peek() != ',') return fail_at(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
      ++pos_;
      skip_whitespace();
      if (at_end()) {
        return fail(object ? "EOF while parsing an object" : "EOF while parsing a value", text_.size());
      }
      if (peek() == closer) return fail_at("trailing comma", pos_);
    }
    fresh = false;
    if (object) {
      if (peek() != '"') return fail_at("key must be a string", pos_);
      if (auto err = string()) return *err;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object", text_.size());
      if (peek() != ':') return fail_at("expected `:`", pos_);
      ++pos_;
      skip_whitespace();
    }
    const std::size_t depth = stack_.size();
    if (auto err = scalar_or_open()) return *err;
    ++storage_->nodes[node].count;
    fresh = stack_.size() > depth;
  }
  skip_whitespace();
  if (!at_end()) {
    if (trailing_ == nullptr) return fail_at("trailing characters", pos_);
    *trailing_ = fail_at("trailing characters", pos_);
  }
  return std::move(storage_);
}

}  // namespace

Result<Document> parse(std::string_view text) {
  Result<std::unique_ptr<Storage>> storage = Parser(text).run();
  if (!storage) return std::move(storage).error();
  return Document(std::move(*storage));
}

Result<Document> parse_leading(std::string_view text, std::optional<Error>& trailing) {
  trailing.reset();
  Result<std::unique_ptr<Storage>> storage = Parser(text, &trailing).run();
  if (!storage) return std::move(storage).error();
  return Document(std::move(*storage));
}

}  // namespace node_lib::json
