// The URL parser and writer for the four schemes.
#include "support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace node_lib::url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomain = "invalid international domain name";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";

Error failure(std::string_view text) { return Error(std::string(text)); }

// These take int so that -1, which parse_ipv6 uses for the end of input, and bytes above 0x7F
// count as neither letter nor digit.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for a character is_hex accepts. Setting bit 0x20 folds the case: 'B' becomes 'b',
// which gives 1 + 10 = 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Special URLs read "\" as "/".
bool is_slash(char c) { return c == '/' || c == '\\'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives at least one part, so callers may use back(): "" gives one empty part and "a..b" gives
// "a", "" and "b". The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// ---------------------------------------------------------------------------------------------------
// Percent-encoding. Input bytes are well-formed UTF-8 here, so encoding byte by byte is encoding the
// code point's UTF-8 form.

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

// "%" is in none of the sets, so escapes already in the input stay as they are: "%20" is not
// turned into "%2520". A character in the set, such as a space, becomes "%20".
void append_encoded(std::string& out, char ch, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c)) {
    out += ch;
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_encoded(std::string& out, std::string_view s, bool (*in_set)(unsigned char)) {
  for (char c : s) append_encoded(out, c, in_set);
}

// "%XY" becomes its byte; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Hosts.

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal. Values saturate far above any valid one.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Stopping at 2^40 keeps value * 16 + 15 within 64 bits, while the result still exceeds the 2^32
  // limit that parse_ipv4 applies.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : in) {
    const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
    if (!ok) return std::nullopt;
    value = std::min(kCap, value * radix + static_cast<unsigned>(hex_value(c)));
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  const std::size_t count = numbers.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the others leave.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // "127.1" has count 2: the last part may fill 24 bits, and 127 << 24 plus 1 is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string write_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Expects the text between the brackets. piece is the index of the next 16-bit group to fill;
// compress is the index right after a "::", if one was seen. Groups behind the "::" are first
// stored next to it and moved to the end when the input is used up.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };
  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    // The "::" itself uses up a piece, so it stands for at least one zero group.
    compress = ++piece;
  }
  while (c() != -1) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    // At most four digits are taken; a fifth is then neither ":" nor the end and is refused below.
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(c())) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++p;
      ++length;
    }
    if (c() == '.') {
      // The last 32 bits written as a dotted IPv4 address.
      if (length == 0) return std::nullopt;
      // The digits read as hexadecimal are the first decimal part, so they are read again. The
      // address needs two free pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (c() != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(c())) return std::nullopt;
        while (is_digit(c())) {
          const auto digit = static_cast<unsigned>(c() - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: for 192.168, 192 is stored first, then 192 * 256 + 168
        // = 49320, which is 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++p;
      // A single ":" at the end is an error; for "1::" the second colon is still there and the
      // next round handles it.
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2:3", compress is 2 and piece is 4, so two swaps move 3 from index 3 to 7 and 2 from
    // index 2 to 6, leaving zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written "::".
std::string write_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as "0"; the strict comparison below keeps the
  // first of equally long runs.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      compress = i;
      longest = end - i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool skipping_zeros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping_zeros && address[i] == 0) continue;
    skipping_zeros = false;
    if (compress == i) {
      // After a piece its own ":" is already written, so one more completes the "::"; at the start
      // both are missing.
      out += i == 0 ? "::" : ":";
      skipping_zeros = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written, so a zero piece gives
      // "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  return out;
}

// Catches separators that percent-decoding brings into a host: "a%2Fb" decodes to "a/b" and is
// refused here. A "%" that did not decode is refused as well.
bool has_forbidden_domain_code_point(std::string_view domain) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == 0x7F || kForbidden.find(ch) != std::string_view::npos) return true;
  }
  return false;
}

bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split(domain, '.')) {
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

int idna_to_ascii(const std::string& domain, int flags, std::string& out) {
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &ascii, flags);
  // The library allocates the result; this owner releases it with the matching function on every
  // path. out keeps its old value when the call fails.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(ascii, &idn2_free);
  if (rc == IDN2_OK && ascii != nullptr) out = ascii;
  return rc;
}

// The code points UTS #46 maps differently in its transitional mode: ß, ẞ, ς, ZWNJ and ZWJ.
bool has_deviation_character(std::string_view utf8) {
  for (std::string_view deviation : {"\xC3\x9F", "\xE1\xBA\x9E", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (utf8.find(deviation) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII without punycode labels maps to its lower case alone.
  if (!needs_idna(domain)) return lower(domain);
  std::string ascii;
  int rc = idna_to_ascii(domain, IDN2_NONTRANSITIONAL, ascii);
  // Non-transitional libidn2 also applies IDNA2008's code point table, which refuses symbols UTS #46
  // allows (U+2603). Its transitional mode checks UTS #46's own table and maps the same way unless a
  // deviation character is present, so it has the last word on such a refusal.
  if (rc == IDN2_DISALLOWED && !has_deviation_character(domain)) {
    rc = idna_to_ascii(domain, IDN2_TRANSITIONAL, ascii);
  }
  if (rc != IDN2_OK || ascii.empty()) return failure(kInvalidDomain);
  return ascii;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure(kInvalidIpv6);
    const std::optional<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(kInvalidIpv6);
    return "[" + write_ipv6(*address) + "]";
  }
  const std::string domain = text::utf8_lossy(percent_decode(input));
  // UTS #46 passes these through unchanged, so they are refused before it (libidn2 would stop at a
  // NUL, or refuse a space with a less telling text) and again after it for those mapped to them.
  if (has_forbidden_domain_code_point(domain)) return failure(kInvalidDomainCharacter);
  Result<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (has_forbidden_domain_code_point(*ascii)) return failure(kInvalidDomainCharacter);
  if (!ends_in_number(*ascii)) return ascii;
  const std::optional<std::uint32_t> address = parse_ipv4(*ascii);
  if (!address) return failure(kInvalidIpv4);
  return write_ipv4(*address);
}

// Digits only, at most 65535; empty means no port.
Result<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return failure(kInvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value cannot overflow however long the text is. Leading zeros
    // are allowed: "0080" gives 80.
    if (value > 65535) return failure(kInvalidPort);
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// ---------------------------------------------------------------------------------------------------
// The parts after the scheme.

std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, even within the scheme: "ht", a line
  // break and "tp:" read as "http:".
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return text::utf8_lossy(std::move(out));
}

// Length without the ":", or 0 when there is no scheme. "a/b:c" gives 0, because "/" ends the scan
// before the colon.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return i < s.size() && s[i] == ':' ? i : 0;
}

// The encoded spellings count too, because append_encoded leaves "%2e" in the buffer as it is.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Reads segments onto `segments` until "?" or "#" (or, when `whole`, the end); returns the rest.
std::string_view read_path(std::string_view in, std::vector<std::string>& segments, bool whole) {
  // in starts after the path's leading slash. Each slash or the end closes the segment in buffer:
  // "a/../b/." adds a, removes it, adds b, and ends with an empty segment, which join_path writes
  // as "/b/".
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool end = i == in.size();
    if (!end && !is_slash(in[i]) && (whole || (in[i] != '?' && in[i] != '#'))) {
      append_encoded(buffer, in[i], in_path_set);
      continue;
    }
    const bool slash = !end && is_slash(in[i]);
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty last segment, so the path keeps its closing
      // slash.
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    buffer.clear();
    if (!slash) return in.substr(i);
  }
}

// read_path adds at least one segment when it finishes, so a path built from its result starts
// with "/"; an empty input gives "/".
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

// Undoes join_path. path must not be empty, since its first character, the slash, is skipped.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view segment : split(path.substr(1), '/')) segments.emplace_back(segment);
  return segments;
}

// A lone "?" or "#" sets an empty query or fragment, which differs from none: href still writes
// the sign.
void read_query_and_fragment(std::string_view rest, Url& url) {
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    std::string query;
    append_encoded(query, rest.substr(1, hash == std::string_view::npos ? hash : hash - 1), in_special_query_set);
    url.query = std::move(query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    append_encoded(fragment, rest.substr(1), in_fragment_set);
    url.fragment = std::move(fragment);
  }
}

// User information, host and port from the text right after the slashes; returns the rest.
Result<std::string_view> read_authority(std::string_view in, Url& url) {
  // The authority is cut off first, so an "@" or ":" in the path or query is not taken for part of
  // it.
  std::size_t end = in.find_first_of("/\\?#");
  if (end == std::string_view::npos) end = in.size();
  const std::string_view authority = in.substr(0, end);
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Earlier "@" belong to the user information and are encoded there.
    const std::string_view info = authority.substr(0, at);
    // Only the first ":" divides: "a:b:c@h" gives the user name a and the password "b%3Ac".
    const std::size_t colon = info.find(':');
    append_encoded(url.username, info.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) append_encoded(url.password, info.substr(colon + 1), in_userinfo_set);
    host_port = authority.substr(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  // Colons within brackets belong to an IPv6 address: in "[::1]:80" the port starts after the
  // colon at index 5.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return failure(kEmptyHost);
  Result<std::string> host = parse_host(host_text);
  if (!host) return std::move(host).error();
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    Result<std::optional<std::uint16_t>> port = parse_port(host_port.substr(colon + 1));
    if (!port) return std::move(port).error();
    // The scheme's own port is left unset, so under http "h:80" and "h" give the same result.
    // url.scheme must therefore be set before this call.
    if (*port != default_port(url.scheme)) url.port = *port;
  }
  return in.substr(end);
}

// Everything from the authority on (the slashes after the scheme already skipped).
Result<Url> parse_authority_on(std::string_view rest, Url url) {
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  Result<std::string_view> after = read_authority(rest, url);
  if (!after) return std::move(after).error();
  rest = *after;
  // read_path expects the text after this slash; without one it gets a "?", a "#" or nothing and
  // yields the path "/".
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::vector<std::string> segments;
  rest = read_path(rest, segments, false);
  url.path = join_path(segments);
  read_query_and_fragment(rest, url);
  return url;
}

// A reference without its own authority takes the base's.
Result<Url> parse_relative(std::string_view rest, const Url& base, Url url) {
  // With base path "/a/b" and query q: "//h/x" takes only the scheme, "/x" replaces the path, "c"
  // gives "/a/c", "?r" keeps the path, and "#f" or an empty reference keeps path and query. The
  // base's fragment is never taken over.
  const bool slash = !rest.empty() && is_slash(rest.front());
  if (slash && rest.size() > 1 && is_slash(rest[1])) return parse_authority_on(rest, std::move(url));
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  std::vector<std::string> segments;
  if (slash) {
    rest = read_path(rest.substr(1), segments, false);
    url.path = join_path(segments);
    read_query_and_fragment(rest, url);
    return url;
  }
  url.path = base.path;
  if (rest.empty() || rest.front() == '#') url.query = base.query;
  if (!rest.empty() && rest.front() != '?' && rest.front() != '#') {
    segments = split_path(base.path);
    // The base's last segment is replaced: "/a/b" leaves a, and "../c" then removes that too and
    // gives "/c".
    if (!segments.empty()) segments.pop_back();
    rest = read_path(rest, segments, false);
    url.path = join_path(segments);
  }
  read_query_and_fragment(rest, url);
  return url;
}

Result<Url> parse_with(std::string_view input, const Url* base) {
  // rest is a view into this string, so it must live until the parsing is done; the Url holds
  // strings of its own.
  const std::string cleaned = preprocess(input);
  std::string_view rest = cleaned;
  Url url;
  const std::size_t length = scheme_length(rest);
  if (length == 0) {
    if (base == nullptr) return failure(kNoBase);
    url.scheme = base->scheme;
    return parse_relative(rest, *base, std::move(url));
  }
  url.scheme = lower(rest.substr(0, length));
  if (!is_supported_scheme(url.scheme)) return Error("unsupported URL scheme \"" + url.scheme + "\"");
  rest.remove_prefix(length + 1);
  // "http:path" against an http base is relative to it; with any other base or none, the slashes
  // after a special scheme are optional.
  if (base != nullptr && base->scheme == url.scheme) return parse_relative(rest, *base, std::move(url));
  return parse_authority_on(rest, std::move(url));
}

}  // namespace

bool is_supported_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// The one table of schemes: is_supported_scheme is derived from it. It compares exactly, so
// callers pass lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<std::string> scheme_of(std::string_view input) {
  const std::string cleaned = preprocess(input);
  const std::size_t length = scheme_length(cleaned);
  if (length == 0) return std::nullopt;
  return lower(std::string_view(cleaned).substr(0, length));
}

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host_and_port();
  out += target();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  // 0 stands for a scheme without a known default.
  return default_port(scheme).value_or(0);
}

std::string Url::hostname() const {
  // Only an IPv6 host has brackets: "[::1]" gives "::1".
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::host_and_port() const {
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string Url::target() const {
  if (!query) return path;
  return path + "?" + *query;
}

// Changes nothing when the scheme is not supported. A port equal to the new default is unset, as
// in read_authority: 443 vanishes on a change to https. An unset port stays unset and so follows
// the new scheme.
bool Url::set_scheme(std::string_view new_scheme) {
  if (!is_supported_scheme(new_scheme)) return false;
  scheme = std::string(new_scheme);
  if (port == default_port(scheme)) port.reset();
  return true;
}

// Takes text for the path alone: "?" and "#" are encoded, so "/a?b" becomes "/a%3Fb" and the query
// stays as it was. Dot segments are resolved, and a missing leading slash is added.
void Url::set_path(std::string_view new_path) {
  std::string value;
  for (char c : new_path) {
    if (c != '\t' && c != '\n' && c != '\r') value += c;
  }
  value = text::utf8_lossy(std::move(value));
  std::string_view rest = value;
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::vector<std::string> segments;
  (void)read_path(rest, segments, true);
  path = join_path(segments);
}

Result<Url> parse(std::string_view input) { return parse_with(input, nullptr); }

Result<Url> parse(std::string_view input, const Url& base) { return parse_with(input, &base); }

}  // namespace node_lib::url
