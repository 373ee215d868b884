// What either process of the window link may be sent by the other: bytes cut into frames, and each
// frame (and the input itself, most inputs not being frame-shaped) read as a message of either
// direction. Nothing may crash or hold more than a frame and a piece, and whatever is read writes
// back to a text that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The frame length announced by the header at `at`, when all four of its bytes are there.
std::optional<std::size_t> announced(std::string_view bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < kFrameHeaderBytes) return std::nullopt;
  std::size_t size = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_both(bytes);
  // Fed in two pieces, as a socket may cut them, and drained after each. What the reader gives must
  // be the frames of the input in order, and what it keeps the rest: never a whole frame, and never
  // more in memory than the unfinished frame it had and the piece just fed.
  FrameReader reader;
  // The cut comes from the last byte, scaled to the input: the first is a header's and nearly always 0.
  const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.back()) * (bytes.size() + 1) / 256;
  std::size_t fed = 0;
  std::size_t taken = 0;  // input bytes of the frames handed out, headers included
  bool broken = false;
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    const std::size_t unfinished = reader.buffered();
    reader.feed(piece);
    if (reader.held() > unfinished + piece.size()) __builtin_trap();
    if (!broken) fed += piece.size();
    const std::string_view so_far = bytes.substr(0, fed);
    for (;;) {
      auto next = reader.next();
      if (!next) {
        broken = true;
        break;
      }
      if (!*next) break;
      const std::optional<std::size_t> length = announced(so_far, taken);
      if (!length || **next != so_far.substr(taken + kFrameHeaderBytes, *length)) __builtin_trap();
      taken += kFrameHeaderBytes + *length;
      read_both(**next);
    }
    const std::optional<std::size_t> length = announced(so_far, taken);
    if (broken) {
      // Only a header announcing more than the limit breaks the reader, and it then keeps nothing.
      if (!length || *length <= kMaxFrameBytes || reader.held() != 0) __builtin_trap();
      continue;
    }
    if (reader.buffered() != fed - taken) __builtin_trap();
    if (length && reader.buffered() >= kFrameHeaderBytes + *length) __builtin_trap();
  }
  return 0;
}
