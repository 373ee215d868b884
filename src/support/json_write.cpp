/*
 * Turns values into JSON text by appending straight to a string the caller owns, so nothing
 * already written is revisited. Writer keeps one counter per open container, and those counters
 * decide both when a comma is due and how deep pretty output indents. Values and opening brackets
 * pass through before_value(), while key() does that work itself for object members and leaves a
 * flag for the value that follows. ObjectWriter ties the closing brace to scope, and to_compact()
 * and to_pretty() run a whole nlohmann tree through a temporary Writer.
 */
#include "support/json_write.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

namespace node_lib::json {

// Copies unescaped stretches in one append and breaks them only at a byte that needs an escape.
// Bytes from 0x80 up count as ordinary because the test is made on unsigned char; as signed values
// they would fall below 0x20.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

template <class F>
void append_floating(std::string& out, F value) {
  // Must come first: to_chars would spell these values as inf or nan, which JSON does not have.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars adds no terminating zero, so the length comes from the returned end pointer.
  const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += digits;
  // A whole number keeps a fraction, so that it reads back as a float and not as an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_double(std::string& out, double value) { append_floating(out, value); }
void append_float(std::string& out, float value) { append_floating(out, value); }

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

// The depth is the number of open containers, so open() and close() must change counts_ at the
// right moment relative to this call.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

// Directly after a key the separator is already written, so only the flag is cleared. At the top
// level there is nothing to separate.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  assert(!counts_.empty() && !after_key_);
  const std::uint32_t written = counts_.back();
  // Popped before the line break so the bracket lines up with the line that opened the container.
  // An empty container stays on one line, as [] or {}.
  counts_.pop_back();
  if (style_ == Style::pretty && written > 0) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view key) {
  assert(!counts_.empty() && !after_key_);
  // The member is counted here and not again by its value, so a second key sees 1 and writes the
  // comma.
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
  append_string(out_, key);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::value(std::string_view v) {
  before_value();
  append_string(out_, v);
}

void Writer::value(float v) {
  before_value();
  append_float(out_, v);
}

void Writer::value(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

// Walks the tree with an explicit stack. emit() writes a scalar whole, but for a container only
// the opening bracket, leaving its children to the loop. For {"a":[1]} the steps are {, the key,
// [, 1, ], }.
void Writer::untyped(const nlohmann::json& root) {
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Level> stack;
  auto emit = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean: value(v.get<bool>()); break;
      case nlohmann::json::value_t::number_integer: value(v.get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: value(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: value(v.get<double>()); break;
      case nlohmann::json::value_t::string: value(v.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::array:
        begin_array();
        stack.push_back(Level{&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::object:
        begin_object();
        stack.push_back(Level{&v, v.cbegin()});
        break;
      default: null(); break;  // null; we never build binary or discarded values
    }
  };
  emit(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    // Advanced before emit(), since a push may reallocate the stack and leave `top` dangling.
    const auto it = top.next++;
    if (top.container->is_object()) key(it.key());
    emit(*it);  // may grow the stack: `top` is not used after this
  }
}

ObjectWriter::ObjectWriter(Writer& writer) : writer_(writer) { writer_.begin_object(); }

ObjectWriter::~ObjectWriter() {
  if (open_) writer_.end_object();
}

void ObjectWriter::close() {
  assert(open_);
  // Cleared so that the destructor does not write a second brace.
  open_ = false;
  writer_.end_object();
}

ObjectWriter& ObjectWriter::null(std::string_view key) {
  writer_.key(key);
  writer_.null();
  return *this;
}

std::string to_compact(const nlohmann::json& value) {
  std::string out;
  Writer(out, Style::compact).untyped(value);
  return out;
}

std::string to_pretty(const nlohmann::json& value) {
  std::string out;
  Writer(out, Style::pretty).untyped(value);
  return out;
}

}  // namespace node_lib::json
