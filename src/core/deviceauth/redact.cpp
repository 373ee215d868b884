// Secrets out of the texts that quote an account service reply: read from the parsed reply when it
// is JSON, and from every "name=value" or "name: value" of a secret name when it is not.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deviceauth/deviceauth.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

namespace node_lib::deviceauth {
namespace {

constexpr std::array<std::string_view, 4> kSecretNames = {"access_token", "refresh_token", "id_token",
                                                          "device_code"};
constexpr std::string_view kMarker = "[redacted]";
// A secret this short is replaced where it stands and where a message quotes it, but not hunted in
// all other text: every "ab" or "42" of the reply would go with it.
constexpr std::size_t kMinHunted = 6;

bool is_secret_name(std::string_view key) {
  return std::find(kSecretNames.begin(), kSecretNames.end(), key) != kSecretNames.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The secret texts found, longest first, so that a longer one is never cut by a shorter one inside it.
class Secrets {
 public:
  void add(std::string_view value) {
    if (value.empty() || value == kMarker) return;
    if (std::find(values_.begin(), values_.end(), value) == values_.end()) values_.emplace_back(value);
  }
  void add_all(std::span<const std::string> values) {
    for (const std::string& v : values) add(v);
  }
  const std::vector<std::string>& sorted() {
    std::stable_sort(values_.begin(), values_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return values_;
  }

 private:
  std::vector<std::string> values_;
};

// `text` with the secrets replaced by the marker: a long one everywhere, a short one only where it
// stands quoted in backticks or double quotes (as a reader's message quotes a value). Markers
// already in the text stay whole.
std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kMarker)) {
      out.append(kMarker);
      i += kMarker.size();
      continue;
    }
    bool replaced = false;
    for (const std::string& s : secrets) {
      if (s.size() >= kMinHunted) {
        if (rest.starts_with(s)) {
          out.append(kMarker);
          i += s.size();
          replaced = true;
        }
      } else if ((rest[0] == '`' || rest[0] == '"') && rest.size() >= s.size() + 2 &&
                 rest.substr(1, s.size()) == s && rest[s.size() + 1] == rest[0]) {
        out.push_back(rest[0]);
        out.append(kMarker);
        out.push_back(rest[0]);
        i += s.size() + 2;
        replaced = true;
      }
      if (replaced) break;
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string as_json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

struct Edit {
  std::size_t begin;  // replaces [begin, end)
  std::size_t end;
  std::string text;
};

std::string apply(std::string_view text, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at) continue;  // inside an earlier edit
    out.append(text.substr(at, e.begin - at));
    out.append(e.text);
    at = e.end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// ---------------------------------------------------------------------------------------------------
// JSON: the parsed reply says which values are secret, whatever escapes spell their names.

class JsonReply {
 public:
  JsonReply(std::string_view text, json::Document document) : text_(text), document_(std::move(document)) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  // Values of the secret members, and every scalar inside them, in their written and read forms.
  void collect(Secrets& out) const {
    walk([&](const json::Member& m) {
      if (!is_secret(m)) return false;
      collect_inside(m.value, out);
      return true;
    });
  }

  // The text with each secret member's value replaced by "[redacted]", and every other key and
  // scalar that holds a secret rewritten without it.
  std::string redacted(const std::vector<std::string>& secrets) const {
    std::vector<Edit> edits;
    const auto scalar = [&](json::Value v) {
      if (v.is_array() || v.is_object()) return;
      if (v.is_string()) {
        const std::string clean = scrub(v.as_string(), secrets);
        if (clean != v.as_string()) edits.push_back({first(v), last(v) + 1, as_json_string(clean)});
      } else if (scrub(raw(v), secrets) != raw(v)) {
        edits.push_back({first(v), last(v) + 1, as_json_string(kMarker)});
      }
    };
    const auto member = [&](const json::Member& m) {
      const std::size_t key_last = offset(m.key_end);
      const std::string clean_key = scrub(m.key, secrets);
      if (clean_key != m.key) edits.push_back({opening_quote(key_last), key_last + 1, as_json_string(clean_key)});
      if (is_secret(m)) {
        edits.push_back({first(m.value), last(m.value) + 1, as_json_string(kMarker)});
        return true;
      }
      scalar(m.value);
      return false;
    };
    scalar(document_.root());
    walk(member, scalar);
    return apply(text_, std::move(edits));
  }

 private:
  static bool is_secret(const json::Member& m) {
    return is_secret_name(m.key) && !m.value.is_null() && !m.value.is_bool();
  }

  // Visits every member (depth first, without recursion); `member` returns true to skip the
  // member's value. `element` sees every array element.
  template <class OnMember, class OnElement = void (*)(json::Value)>
  void walk(OnMember member, OnElement element = [](json::Value) {}) const {
    std::vector<json::Value> stack{document_.root()};
    while (!stack.empty()) {
      const json::Value v = stack.back();
      stack.pop_back();
      if (v.is_object()) {
        for (const json::Member& m : v.members()) {
          if (!member(m)) stack.push_back(m.value);
        }
      } else if (v.is_array()) {
        for (const json::Value e : v.elements()) {
          element(e);
          stack.push_back(e);
        }
      }
    }
  }

  void collect_inside(json::Value root, Secrets& out) const {
    std::vector<json::Value> stack{root};
    while (!stack.empty()) {
      const json::Value v = stack.back();
      stack.pop_back();
      if (v.is_object()) {
        for (const json::Member& m : v.members()) stack.push_back(m.value);
      } else if (v.is_array()) {
        for (const json::Value e : v.elements()) stack.push_back(e);
      } else if (v.is_string()) {
        out.add(v.as_string());
        const std::string written = as_json_string(v.as_string());
        out.add(std::string_view(written).substr(1, written.size() - 2));
        const std::string_view as_sent = raw(v);
        out.add(as_sent.substr(1, as_sent.size() - 2));
      } else if (v.is_number()) {
        out.add(raw(v));
        // As a reader's message writes it: "integer `12`", "floating point `1.5`".
        const std::string described = v.describe();
        const auto open = described.find('`');
        if (open != std::string::npos) out.add(std::string_view(described).substr(open + 1, described.size() - open - 2));
      }
    }
  }

  std::size_t offset(json::Position p) const { return starts_[p.line - 1] + p.column - 1; }
  std::size_t first(json::Value v) const { return offset(v.begin()); }
  std::size_t last(json::Value v) const { return offset(v.end()); }
  std::string_view raw(json::Value v) const { return text_.substr(first(v), last(v) + 1 - first(v)); }

  // The opening quote of the key whose closing quote is at `closing`: the nearest quote before it
  // that no backslash escapes (only the opening one can be unescaped inside a key).
  std::size_t opening_quote(std::size_t closing) const {
    std::size_t j = closing;
    while (j > 0) {
      --j;
      if (text_[j] != '"') continue;
      std::size_t slashes = 0;
      while (j > slashes && text_[j - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return j;
    }
    return 0;
  }

  std::string_view text_;
  json::Document document_;
  std::vector<std::size_t> starts_;  // offset of each line's first byte
};

// ---------------------------------------------------------------------------------------------------
// Any other text: a secret name (in any case, its letters also written as %XX or \uXXXX), an
// optional closing quote, "=" or ":", and the value that follows.

// The character that starts at `i`, escapes decoded, and the bytes it takes; -1 for one outside ASCII.
std::pair<int, std::size_t> char_at(std::string_view t, std::size_t i) {
  if (t[i] == '\\' && i + 1 < t.size()) {
    if (t[i + 1] == 'u' && i + 5 < t.size() && is_hex(t[i + 2]) && is_hex(t[i + 3]) && is_hex(t[i + 4]) &&
        is_hex(t[i + 5])) {
      const int cp = (hex_value(t[i + 2]) << 12) | (hex_value(t[i + 3]) << 8) | (hex_value(t[i + 4]) << 4) |
                     hex_value(t[i + 5]);
      return {cp < 128 ? cp : -1, 6};
    }
    if (t[i + 1] == '/' || t[i + 1] == '\\' || t[i + 1] == '"' || t[i + 1] == '\'') return {t[i + 1], 2};
  }
  if (t[i] == '%' && i + 2 < t.size() && is_hex(t[i + 1]) && is_hex(t[i + 2])) {
    return {(hex_value(t[i + 1]) << 4) | hex_value(t[i + 2]), 3};
  }
  return {static_cast<unsigned char>(t[i]), 1};
}

// Where a secret name that starts at `i` ends, or nothing.
std::optional<std::size_t> name_end(std::string_view t, std::size_t i) {
  for (std::string_view name : kSecretNames) {
    std::size_t j = i;
    bool same = true;
    for (char want : name) {
      if (j >= t.size()) {
        same = false;
        break;
      }
      const auto [c, len] = char_at(t, j);
      if (c < 0 || lower(static_cast<char>(c)) != want) {
        same = false;
        break;
      }
      j += len;
    }
    if (same) return j;
  }
  return std::nullopt;
}

// The length of a quote mark at `i` (" ' \" \' %22 %27 \u0022 \u0027), or 0.
std::size_t quote_at(std::string_view t, std::size_t i) {
  if (i >= t.size()) return 0;
  if (t[i] == '"' || t[i] == '\'') return 1;
  if (t[i] == '\\' || t[i] == '%') {
    const auto [c, len] = char_at(t, i);
    if (len > 1 && (c == '"' || c == '\'')) return len;
  }
  return 0;
}

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  for (;;) {
    if (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n' || t[i] == '+')) {
      ++i;
    } else if (i + 2 < t.size() && t[i] == '%' && t[i + 1] == '2' && t[i + 2] == '0') {
      i += 3;
    } else {
      return i;
    }
  }
}

std::size_t separator_at(std::string_view t, std::size_t i) {
  if (i >= t.size()) return 0;
  if (t[i] == ':' || t[i] == '=') return 1;
  const auto [c, len] = char_at(t, i);
  return len == 3 && (c == ':' || c == '=') ? 3 : 0;
}

bool ends_bare_value(char c) {
  static constexpr std::string_view kEnds = " \t\r\n&,;}])<>\"'";
  return kEnds.find(c) != std::string_view::npos;
}

// The end of the value at `v`: quoted, bracketed or bare; the quote marks around a quoted value
// are not part of [content_begin, content_end).
struct Span {
  std::size_t content_begin;
  std::size_t content_end;
  std::size_t end;
};

Span value_at(std::string_view t, std::size_t v) {
  if (const std::size_t q = quote_at(t, v)) {
    std::size_t k = v + q;
    if (t[v] == '"') {
      while (k < t.size() && t[k] != '"') k += t[k] == '\\' ? 2 : 1;
    } else {
      while (k < t.size() && quote_at(t, k) == 0) ++k;
    }
    k = std::min(k, t.size());
    return {v + q, k, std::min(t.size(), k + quote_at(t, k))};
  }
  if (t[v] == '{' || t[v] == '[') {
    std::size_t depth = 0;
    std::size_t k = v;
    while (k < t.size()) {
      const char c = t[k];
      if (c == '"') {
        ++k;
        while (k < t.size() && t[k] != '"') k += t[k] == '\\' ? 2 : 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
      ++k;
    }
    k = std::min(k + 1, t.size());
    return {v, k, k};
  }
  std::size_t k = v;
  while (k < t.size() && !ends_bare_value(t[k])) ++k;
  return {v, k, k};
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>((hex_value(s[i + 1]) << 4) | hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Backslash escapes read loosely: \uXXXX below 0x80 and the one-letter ones; the rest kept as written.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, len] = char_at(s, i);
    if (s[i] == '\\' && len > 1 && c >= 0) {
      out.push_back(static_cast<char>(c));
      i += len;
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size()) {
      static constexpr std::string_view kFrom = "bfnrt";
      static constexpr std::string_view kTo = "\b\f\n\r\t";
      if (const auto at = kFrom.find(s[i + 1]); at != std::string_view::npos) {
        out.push_back(kTo[at]);
        i += 2;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// A value as written, and as it reads with its escapes undone.
void add_spellings(std::string_view content, Secrets& found) {
  found.add(content);
  found.add(percent_decoded(content));
  found.add(unescaped(content));
  found.add(percent_decoded(unescaped(content)));
  found.add(unescaped(percent_decoded(content)));
}

std::string redact_text(std::string_view t, Secrets& found) {
  std::vector<Edit> edits;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::optional<std::size_t> end = name_end(t, i);
    if (!end) {
      ++i;
      continue;
    }
    std::size_t j = *end + quote_at(t, *end);
    j = skip_blanks(t, j);
    const std::size_t sep = separator_at(t, j);
    if (sep == 0) {
      i = *end;
      continue;
    }
    j = skip_blanks(t, j + sep);
    if (j >= t.size() || t.substr(j).starts_with(kMarker)) {
      i = j;
      continue;
    }
    const Span value = value_at(t, j);
    if (value.content_end > value.content_begin) {
      const std::string_view content = t.substr(value.content_begin, value.content_end - value.content_begin);
      add_spellings(content, found);
      // Inside an object or array value, each string on its own may be repeated elsewhere.
      if (t[j] == '{' || t[j] == '[') {
        for (std::size_t k = 0; k < content.size(); ++k) {
          if (content[k] != '"') continue;
          const Span inner = value_at(content, k);
          add_spellings(content.substr(inner.content_begin, inner.content_end - inner.content_begin), found);
          k = inner.end == 0 ? k : inner.end - 1;
        }
      }
      edits.push_back({value.content_begin, value.content_end, std::string(kMarker)});
    } else if (value.content_begin > j) {
      // An empty quoted value is marked too, as a JSON reply's is: a reply that one stray byte keeps
      // from parsing must come out as it would have parsed.
      edits.push_back({value.content_begin, value.content_end, std::string(kMarker)});
    }
    i = std::max(value.end, *end);
  }
  return apply(t, std::move(edits));
}

// The secrets of a reply; the parsed form when it is JSON.
std::optional<JsonReply> parse_reply(std::string_view reply) {
  Result<json::Document> document = json::parse(reply);
  if (!document) return std::nullopt;
  return JsonReply(reply, std::move(document).value());
}

}  // namespace

std::string redact_secrets(std::string_view text, std::span<const std::string> known) {
  Secrets secrets;
  secrets.add_all(known);
  if (std::optional<JsonReply> reply = parse_reply(text)) {
    reply->collect(secrets);
    return reply->redacted(secrets.sorted());
  }
  const std::string redacted = redact_text(text, secrets);
  return scrub(redacted, secrets.sorted());
}

std::string redact_secrets_in(std::string_view message, std::string_view reply,
                              std::span<const std::string> known) {
  Secrets secrets;
  secrets.add_all(known);
  if (std::optional<JsonReply> parsed = parse_reply(reply)) {
    parsed->collect(secrets);
  } else {
    (void)redact_text(reply, secrets);
  }
  return scrub(message, secrets.sorted());
}

}  // namespace node_lib::deviceauth
