// URLs of the schemes http, https, ws and wss, parsed and written the way WHATWG's URL standard does:
// the scheme and host lower-cased, a domain taken to ASCII by UTS #46 (non-transitional, through
// libidn2), IPv4 in all its number forms written as four decimal parts, IPv6 compressed, the port
// checked and the scheme's default port dropped, "\" read as "/", slashes after the scheme optional,
// dot segments resolved and the rest percent-encoded. Every client that sends a request goes through
// this one parser, so the address a node derives is the address it connects to.
//
// Input is taken as UTF-8 (ill-formed bytes read as U+FFFD). Leading and trailing C0 controls and
// spaces are dropped, tabs and line breaks anywhere are removed.
//
// Failure texts, by kind:
//   "relative URL without a base"          no scheme, and no base to resolve against
//   "unsupported URL scheme \"<scheme>\""  a scheme other than the four
//   "empty host"                           no host, also after user information ("http://user@/")
//   "invalid port number"                  a port that is not all digits, or above 65535
//   "invalid IPv4 address"                 a host ending in a number that is no IPv4 address
//   "invalid IPv6 address"                 a bracketed host that is no IPv6 address
//   "invalid international domain name"    a domain UTS #46 refuses, or one that maps to nothing
//   "invalid domain character"             a forbidden code point in the host, also percent-encoded
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace node_lib::url {

// True for http, https, ws and wss (lower case).
bool is_supported_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss; none for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The scheme at the start of `input`, lower-cased, as the parser reads it; none when the input does
// not start with one (a relative reference, or no URL at all).
std::optional<std::string> scheme_of(std::string_view input);

// A parsed URL; every field holds its serialised (percent-encoded) form.
struct Url {
  std::string scheme;    // lower case, one of the four
  std::string username;  // empty when none
  std::string password;  // empty when none
  std::string host;      // lower-case ASCII domain, dotted-decimal IPv4, or "[" compressed IPv6 "]"
  std::optional<std::uint16_t> port;  // none: the scheme's default port
  std::string path = "/";             // starts with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The serialised URL.
  std::string href() const;
  // The port to connect to: the explicit one, else the scheme's default.
  std::uint16_t port_or_default() const;
  // The host to resolve and to check certificates against: host without IPv6 brackets.
  std::string hostname() const;
  // host, then ":" and the port when there is one (a request's Host header).
  std::string host_and_port() const;
  // path, then "?" and the query when there is one (a request's target).
  std::string target() const;

  // Changes the scheme to another of the four; the port is dropped when it is the new scheme's
  // default. False (and nothing changed) for any other scheme.
  bool set_scheme(std::string_view scheme);
  // Replaces the whole path; "?" and "#" in `path` are percent-encoded, dot segments resolved.
  void set_path(std::string_view path);

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL.
Result<Url> parse(std::string_view input);
// Parses `input` relative to `base` (as a redirect's Location is read); an absolute URL stands alone.
Result<Url> parse(std::string_view input, const Url& base);

}  // namespace node_lib::url
