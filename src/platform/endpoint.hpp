// Where a URL points for the HTTP and WebSocket clients, and how a redirect's Location resolves.
// Private to platform/ (and its fuzz target): pure functions, no I/O.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace node_lib::platform::detail {

struct Endpoint {
  bool tls = false;
  std::string scheme;       // lower case, as parsed
  std::string host;         // for resolving and certificate checks (no IPv6 brackets)
  std::string host_header;  // host[:port] as written in the URL
  std::uint16_t port = 0;
  std::string target;       // path and query, "/" when empty

  // "https://host:port": the part of a URL that error texts may show.
  std::string origin() const;
  bool same_origin(const Endpoint& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Splits an absolute URL whose scheme is one of the two given (http/https or ws/wss).
Result<Endpoint> parse_endpoint(std::string_view url, std::string_view plain_scheme,
                                std::string_view tls_scheme);

// The absolute URL a redirect's Location names, resolved against the URL that answered, without
// its fragment; an error (without either URL in it) when one of them is not a valid reference.
Result<std::string> resolve_location(std::string_view base_url, std::string_view location);

}  // namespace node_lib::platform::detail
