// The URL parser eats relay URLs from the settings file and redirect locations from any server.
// Whatever parses must write a URL that parses back to itself, with a host and a path that starts
// with "/"; the same holds relative to a base and after the relay's HTTP address is derived.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/relay_http.hpp"
#include "support/url.hpp"

namespace {

using namespace node_lib;

void check(const url::Url& u) {
  if (u.host.empty() || u.path.empty() || u.path.front() != '/') __builtin_trap();
  if (!url::is_supported_scheme(u.scheme)) __builtin_trap();
  if (u.port && u.port == url::default_port(u.scheme)) __builtin_trap();  // default ports are dropped
  const std::string href = u.href();
  Result<url::Url> again = url::parse(href);
  if (!again || !(*again == u) || again->href() != href) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<url::Url> u = url::parse(text)) check(*u);

  static const Result<url::Url> base = url::parse("https://user:pw@relay.example:8443/api/fleet/list?x=1#top");
  if (Result<url::Url> u = url::parse(text, *base)) check(*u);

  if (Result<std::string> http = relay_http::relay_http_url(text, "/api/fleet")) {
    Result<url::Url> u = url::parse(*http);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->path != "/api/fleet") __builtin_trap();
    check(*u);
  }
  return 0;
}
