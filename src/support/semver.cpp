/*
 * Reads a version by cutting the build part and then the pre-release off the text, validating
 * each, and parsing what remains as three numbers. Ordering works in layers: the full comparison
 * first asks for precedence and looks at build metadata only on a tie, and both use the same list
 * comparison for dotted identifiers. The comparisons expect fields as the parser leaves them,
 * where an empty string means the part is absent.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace node_lib::semver {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> number(std::string_view s) {
  // A lone "0" passes but "01" does not; a number beyond 64 bits fails in from_chars below.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts: "1..2" gives three and an empty text gives one, which is how
// valid_identifiers rejects "1.0.0-".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Dot-separated identifiers; in a pre-release, numeric identifiers have no leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Numerically (leading zeros, allowed in build metadata, ignored), then the longer text above.
    const auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    const std::string_view sa = strip(a), sb = strip(b);
    // Without leading zeros the longer number is the larger, so "9" sorts below "10" and digits of
    // any length compare without overflow.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(std::string_view a, std::string_view b) {
  const auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  // The shared identifiers all matched, so length decides: "alpha" is below "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The "+" is sought first because build metadata may contain "-": "1.0.0+a-b" has no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  // The first dash splits, so later ones stay in the identifier: "1.0.0-a-b" has pre-release
  // "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Negated, unlike the pre-release test: false orders below true, so an absent build ranks lower
  // here.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_lists(a.build, b.build);
}

}  // namespace node_lib::semver
