/*
 * A URL is screened for control bytes and a well-formed scheme, copied with that scheme in lower
 * case, and admitted at the first glob pattern that matches the whole copy; an empty scope admits
 * nothing.
 */
#include "window/url_scope.hpp"

#include <string>

namespace node_lib::window {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match with "*" only; iterative with one backtrack point, so linear in practice.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character: "a*bc" on "abbc" fails at the second b, then
      // matches with the star holding the first.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool opener_allows(std::string_view url, std::span<const shell::OpenerPattern> scope) {
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up would otherwise be negative and count as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return false;
  std::string normalised;
  normalised.reserve(url.size());
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    normalised += lower(c);
  }
  normalised += url.substr(colon);
  for (const auto& pattern : scope) {
    if (glob_matches(pattern.url, normalised)) return true;
  }
  return false;
}

}  // namespace node_lib::window
