// Any bytes as the answer to an HTTP request: response heads (interim ones too), bodies with any
// framing, and the redirect Location the client resolves and follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fakes/raw_server.hpp"
#include "fuzz_run.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/net/http_client.hpp"

namespace {

using namespace node_lib;
namespace asio = boost::asio;

struct Seen {
  bool sent = false;
  unsigned status = 0;
  std::optional<std::string> location;
  bool body_read = false;
};

asio::awaitable<Seen> fetch(std::string url, unsigned max_redirects) {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(2);
  options.max_redirects = max_redirects;
  const platform::HttpClient client(options);
  platform::HttpRequest request;
  request.url = std::move(url);
  Seen seen;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return seen;
  seen.sent = true;
  seen.status = response->status();
  seen.location = response->header("Location");
  auto body = co_await response->read_text(1 << 20);
  seen.body_read = body.ok();
  co_return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node_test::RawServer server;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  // Written in two pieces, split where the first byte says, so that heads also arrive in parts.
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  node_test::RawReply reply;
  reply.writes = {answer.substr(0, split), answer.substr(split)};
  server.set_reply(reply);
  const std::string url = server.url("http", "/a/b?c=d");

  const Seen seen = node_fuzz::run_bounded(fetch(url, 0));
  // Interim answers never reach the caller.
  if (seen.sent && seen.status >= 100 && seen.status <= 199) __builtin_trap();

  if (!seen.location) return 0;
  auto next = platform::detail::resolve_location(url, *seen.location);
  if (!next) return 0;
  if (next->find('#') != std::string::npos) __builtin_trap();  // fragments stay with the client
  auto endpoint = platform::detail::parse_endpoint(*next, "http", "https");
  auto origin = platform::detail::parse_endpoint(url, "http", "https");
  // Followed only where it stays on this server, which answers the same again: a redirect loop.
  if (endpoint && origin && endpoint->same_origin(*origin)) (void)node_fuzz::run_bounded(fetch(url, 2));
  return 0;
}
