/*
 * Two ways to read one string member of a root object. One parses the whole text into a tree and
 * looks the key up there; the other walks the text once with a single cursor, stepping over each
 * key and value and unescaping only the keys and the wanted strings. Each step of the walk starts
 * where the previous one left the cursor, so whitespace is skipped before each token is tested.
 * Both read through to the root's end, since a later duplicate key overrides an earlier one.
 */
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_scan.hpp"
#include "support/json_value.hpp"

namespace node_lib::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Peek {
 public:
  explicit Peek(std::string_view text) : text_(text) {}

  std::optional<std::string> member(std::string_view key) {
    skip_space();
    if (!take('{')) return std::nullopt;
    std::optional<std::string> found;
    skip_space();
    if (take('}')) return found;
    for (;;) {
      skip_space();
      const std::size_t key_begin = pos_;
      if (!skip_string()) return std::nullopt;
      const bool wanted = unescaped(key_begin, pos_) == key;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      const std::size_t value_begin = pos_;
      if (!skip_value()) return std::nullopt;
      if (wanted) {
        // The last member of that name counts, whatever came before it.
        found.reset();
        // A match that is not a string leaves the result empty: {"a":"x","a":1} yields nothing for
        // a.
        if (text_[value_begin] == '"') found = unescaped(value_begin, pos_);
      }
      skip_space();
      if (take(',')) continue;
      if (take('}')) return found;
      return std::nullopt;
    }
  }

 private:
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // From an opening quote past its closing one: only quotes and the backslashes before them are
  // looked at, so a long string costs a memchr.
  bool skip_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    const std::size_t open = pos_;
    std::size_t from = pos_ + 1;
    for (;;) {
      if (from >= text_.size()) return false;
      const void* hit = std::memchr(text_.data() + from, '"', text_.size() - from);
      if (hit == nullptr) return false;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      // A quote closes the string only after an even run of backslashes: \" has one and the search
      // goes on, \\" has two and the string ends. The count stops at the opening quote, so it
      // never reaches outside this token.
      std::size_t backslashes = 0;
      while (quote - backslashes - 1 > open && text_[quote - backslashes - 1] == '\\') ++backslashes;
      from = quote + 1;
      if (backslashes % 2 == 0) break;
    }
    pos_ = from;
    return true;
  }

  // One value; containers by counting brackets outside strings, without recursion.
  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return skip_string();
    if (c != '{' && c != '[') {
      const std::size_t begin = pos_;
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
             text_[pos_] != ']') {
        ++pos_;
      }
      return pos_ > begin;
    }
    // The first character read is the opener, so depth is at least 1 before any closer lowers it.
    // Strings are stepped over whole because a bracket inside one must not count.
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++pos_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  // The string token [begin, end) unescaped; the full parser does the rare escaped one.
  std::string unescaped(std::size_t begin, std::size_t end) const {
    const std::string_view token = text_.substr(begin, end - begin);
    // skip_string guarantees both quotes, so the size is at least 2 and the subtraction cannot
    // wrap.
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    Result<Document> document = parse(token);
    if (!document || !document->root().is_string()) return {};
    return std::string(document->root().as_string());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> root_string_member(std::string_view text, std::string_view key) {
  Result<Document> document = parse(text);
  if (!document) return std::nullopt;
  const std::optional<Value> member = document->root().find_last(key);
  if (!member || !member->is_string()) return std::nullopt;
  // Copied out because the document, which owns the characters, dies on return.
  return std::string(member->as_string());
}

std::optional<std::string> peek_root_string_member(std::string_view text, std::string_view key) {
  return Peek(text).member(key);
}

}  // namespace node_lib::json
