// Where a URL points for the HTTP and WebSocket clients, and how a redirect's Location resolves, both
// through the one URL parser. Private to platform/ (and its fuzz targets): pure functions, no I/O.
#pragma once

#include "support/result.hpp"
#include "support/url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace node_lib::platform::detail {

struct Endpoint {
  url::Url url;             // the parsed URL this endpoint was derived from
  bool tls = false;
  std::string scheme;       // lower case, as parsed
  std::string host;         // for resolving and certificate checks (no IPv6 brackets)
  std::string host_header;  // host[:port] as the URL writes it
  std::uint16_t port = 0;
  std::string target;       // path and query

  // "https://host:port": the part of a URL that error texts may show.
  std::string origin() const;
  bool same_origin(const Endpoint& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Parses a URL whose scheme is one of the two given (http/https or ws/wss) with the one URL parser;
// relative to `base` when one is given (a redirect's Location).
Result<Endpoint> parse_endpoint(std::string_view text, std::string_view plain_scheme,
                                std::string_view tls_scheme, const url::Url* base = nullptr);

// The absolute URL a redirect's Location names, resolved against the URL that answered, without
// its fragment; an error (without either URL in it) when one of them is not a valid URL.
Result<std::string> resolve_location(std::string_view base_url, std::string_view location);

}  // namespace node_lib::platform::detail
