/*
 * Turns URL text into the details a client connects with, checking the scheme before the full
 * parse and filling the other fields from the parsed URL, while redirect resolution works apart
 * from that and yields only text.
 */
#include "platform/net/endpoint.hpp"

#include <optional>
#include <utility>

namespace node_lib::platform::detail {

std::string Endpoint::origin() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<Endpoint> parse_endpoint(std::string_view text, std::string_view plain_scheme,
                                std::string_view tls_scheme, const url::Url* base) {
  Endpoint e;
  const std::optional<std::string> scheme = url::scheme_of(text);
  // The text's own scheme wins; a relative "/next" takes the base's, and with no base the empty
  // scheme is refused below.
  e.scheme = scheme ? *scheme : base != nullptr ? base->scheme : std::string();
  if (e.scheme != plain_scheme && e.scheme != tls_scheme) {
    // This parse runs only for its error message, so it relies on text without a scheme failing.
    if (!scheme) return make_error("invalid URL: " + url::parse(text).error().message());
    return make_error("unsupported URL scheme \"" + e.scheme + "\" (expected " + std::string(plain_scheme) +
                      " or " + std::string(tls_scheme) + ")");
  }
  Result<url::Url> parsed = base != nullptr ? url::parse(text, *base) : url::parse(text);
  if (!parsed) return make_error("invalid URL: " + parsed.error().message());
  e.url = std::move(*parsed);
  e.tls = e.scheme == tls_scheme;
  e.host = e.url.hostname();
  e.host_header = e.url.host_and_port();
  e.port = e.url.port_or_default();
  // A URL may name port 0, but nothing can be reached there.
  if (e.port == 0) return make_error("invalid URL: port 0 cannot be connected to");
  e.target = e.url.target();
  return e;
}


Result<std::string> resolve_location(std::string_view base_url, std::string_view location) {
  Result<url::Url> base = url::parse(base_url);
  if (!base) return make_error("invalid redirect location");
  Result<url::Url> next = url::parse(location, *base);
  if (!next) return make_error("invalid redirect location");
  next->fragment.reset();
  return next->href();
}

}  // namespace node_lib::platform::detail
