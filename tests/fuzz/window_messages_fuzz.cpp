// What either process of the window link may be sent by the other: bytes cut into frames, and each
// frame (and the input itself, most inputs not being frame-shaped) read as a message of either
// direction. Nothing may crash or hold more than a frame and a piece, and whatever is read writes
// back to a text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/window_messages.hpp"

namespace {

using namespace node_lib::window_messages;

template <class Decode>
void read_message(std::string_view text, Decode decode) {
  auto message = decode(text);
  if (!message) return;
  const std::string written = encode(*message);
  auto again = decode(written);
  if (!again || encode(*again) != written) __builtin_trap();
}

void read_both(std::string_view text) {
  read_message(text, decode_from_window);
  read_message(text, decode_to_window);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_both(bytes);
  // Fed in two pieces, as a socket may cut them.
  FrameReader reader;
  const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    reader.feed(piece);
    for (;;) {
      auto next = reader.next();
      if (!next || !*next) break;
      if ((*next)->size() > kMaxFrameBytes) __builtin_trap();
      read_both(**next);
    }
    if (reader.buffered() > kMaxFrameBytes + kFrameHeaderBytes + bytes.size()) __builtin_trap();
  }
  return 0;
}
