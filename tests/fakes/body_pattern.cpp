#include "fakes/body_pattern.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace node_test {

namespace {

// The pattern repeats with a prime period, so it never lines up with buffer sizes; copying from one
// precomputed period keeps 200 MiB bodies cheap to make and to check.
constexpr std::size_t kPatternPeriod = 65521;

const std::vector<char>& pattern_period() {
  static const std::vector<char> period = [] {
    std::vector<char> p(kPatternPeriod);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return p;
  }();
  return period;
}

// Calls f(offset within the output, pattern bytes) for consecutive pieces covering out.
template <typename F>
void for_pattern_pieces(std::uint64_t offset, std::size_t size, F f) {
  const auto& period = pattern_period();
  std::size_t done = 0;
  while (done < size) {
    const std::size_t at = static_cast<std::size_t>((offset + done) % kPatternPeriod);
    const std::size_t len = std::min(size - done, kPatternPeriod - at);
    f(done, period.data() + at, len);
    done += len;
  }
}

}  // namespace

char pattern_byte(std::uint64_t offset) { return pattern_period()[offset % kPatternPeriod]; }

void fill_pattern(std::uint64_t offset, std::span<char> out) {
  for_pattern_pieces(offset, out.size(),
                     [&](std::size_t at, const char* src, std::size_t len) { std::memcpy(out.data() + at, src, len); });
}

bool matches_pattern(std::uint64_t offset, std::string_view data) {
  bool same = true;
  for_pattern_pieces(offset, data.size(), [&](std::size_t at, const char* src, std::size_t len) {
    same = same && std::memcmp(data.data() + at, src, len) == 0;
  });
  return same;
}

}  // namespace node_test
