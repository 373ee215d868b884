// Any bytes as the frames a WebSocket server sends after a valid upgrade.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fakes/raw_server.hpp"
#include "fuzz_run.hpp"
#include "platform/net/websocket.hpp"
#include "support/utf8.hpp"

namespace {

using namespace node_lib;
namespace asio = boost::asio;

// Gives false for just one outcome, a text message whose bytes are not valid UTF-8. A refused
// connection, a failed read and the end of the stream count as true, since broken frames may end
// the connection in those ways. The bound of 10000 reads ends the loop even if messages keep
// coming.
asio::awaitable<bool> read_all(std::string url) {
  platform::WebSocketOptions options;
  options.handshake_timeout = std::chrono::seconds(2);
  auto connected = co_await platform::connect_websocket(std::move(url), options);
  if (!connected.ok()) co_return true;
  auto& reader = connected.connection->reader;
  for (int i = 0; i < 10000; ++i) {
    auto message = co_await reader.read();
    if (!message || !*message) co_return true;
    // A text message is valid UTF-8, whatever its fragments were.
    if ((*message)->kind == platform::WebSocketMessage::Kind::text && !text::is_valid_utf8((*message)->data)) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node_test::RawServer server;
  node_test::RawReply reply;
  reply.websocket_upgrade = true;
  const std::string frames(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the frames are cut into two writes: with 10 bytes and a first byte
  // of 23 the writes hold 3 and 7 bytes. Empty input is kept away from the modulo.
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  reply.writes = {frames.substr(0, split), frames.substr(split)};
  server.set_reply(reply);
  if (!node_fuzz::run_bounded(read_all(server.url("ws", "/agent")))) __builtin_trap();
  return 0;
}
