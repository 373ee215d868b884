// URLs as the clients take them apart, and redirect locations resolved against them. The input is
// a URL, optionally followed by a line feed and a Location value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/endpoint.hpp"

namespace {

using namespace node_lib::platform::detail;

void check(const node_lib::Result<Endpoint>& e, std::string_view plain, std::string_view tls) {
  if (!e) return;
  if (e->port == 0 || e->host.empty() || e->target.empty() || e->target[0] != '/') __builtin_trap();
  if (e->scheme != (e->tls ? tls : plain)) __builtin_trap();
  if (e->origin().find(e->host) == std::string::npos) __builtin_trap();
  if (!e->same_origin(*e)) __builtin_trap();
  // Nothing that ends a request line or a header gets into the request.
  for (std::string_view part : {std::string_view(e->target), std::string_view(e->host_header)}) {
    if (part.find_first_of(std::string_view("\r\n \0", 4)) != std::string_view::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view url = input.substr(0, newline);
  check(parse_endpoint(url, "http", "https"), "http", "https");
  check(parse_endpoint(url, "ws", "wss"), "ws", "wss");
  if (newline == std::string_view::npos) return 0;
  auto next = resolve_location(url, input.substr(newline + 1));
  if (!next) return 0;
  if (next->find('#') != std::string::npos) __builtin_trap();
  check(parse_endpoint(*next, "http", "https"), "http", "https");
  return 0;
}
