// Any bytes after a switching head, in reads of any sizes, through the layer that joins WebSocket
// fragments: unless it gave up on the stream, its output holds the same messages and control
// frames in the same order as its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/ws_frame_merge.hpp"

namespace {

using node_lib::platform::detail::WsFrameMerger;

const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

struct Item {
  unsigned opcode;
  std::string payload;
  bool ended;
  bool operator==(const Item&) const = default;
};

// The messages and control frames in `s` (a frame cut short counts with what arrived of it).
std::vector<Item> items(const std::string& s) {
  std::vector<Item> out;
  std::size_t open = SIZE_MAX;
  std::size_t at = 0;
  while (s.size() - at >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    std::uint64_t len = p[1] & 0x7f;
    std::size_t h = 2;
    if (len >= 126) {
      h = len == 126 ? 4 : 10;
      if (s.size() - at < h) break;
      len = 0;
      for (std::size_t i = 2; i < h; ++i) len = (len << 8) | p[i];
    }
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0f;
    const std::string payload = s.substr(at + h, static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - at - h)));
    if (opcode >= 8) {
      out.push_back({opcode, payload, true});
    } else if (open != SIZE_MAX) {
      out[open].payload += payload;
      out[open].ended = fin;
    } else {
      out.push_back({opcode, payload, fin});
      open = out.size() - 1;
    }
    if (opcode < 8 && fin) open = SIZE_MAX;
    if (len > s.size() - at - h) break;
    at += h + static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = 16 + data[0] * 4;
  std::uint32_t seed = data[1];
  const std::string frames(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string input = kHead + frames;
  WsFrameMerger merger(capacity);
  std::string out;
  std::size_t at = 0;
  while (at < input.size()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = std::min({merger.room_size(), input.size() - at, std::size_t{1} + (seed >> 16) % 97});
    if (n == 0) __builtin_trap();  // the room is never full while nothing is ready
    std::memcpy(merger.room(), input.data() + at, n);
    merger.received(n);
    at += n;
    std::string got(merger.ready(), '\0');
    merger.take(got.data(), got.size());
    out += got;
  }
  if (out.compare(0, kHead.size(), kHead) != 0) __builtin_trap();
  if (!merger.passing_through() && items(out.substr(kHead.size())) != items(frames)) __builtin_trap();
  return 0;
}
