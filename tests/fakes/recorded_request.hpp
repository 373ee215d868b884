// An HTTP request as a loopback server saw it (also a WebSocket upgrade).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;
  std::string body;            // the first kKeptBodyBytes of the body
  std::uint64_t body_size = 0; // the whole body's length
  bool body_matches_pattern = true;  // every byte equal to pattern_byte at its offset
  std::string body_sha256;     // the whole body's SHA-256, lower-case hex

  static constexpr std::size_t kKeptBodyBytes = 1 << 20;
  // The first value of a header (case-insensitive name), or none.
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace node_test
