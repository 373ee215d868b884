/*
 * Feeds byte streams to WsFrameMerger and checks what it hands on: an HTTP upgrade head, then
 * WebSocket frames in which neighbouring fragments of a message are joined. frame() encodes the
 * input and the expected output, run() pushes pieces through a merger as separate reads, and
 * parse() splits output back into frames where their exact boundaries are not fixed. The last test
 * calls the merger directly, to check how much of a large frame may bypass its buffer.
 */
#include "platform/net/ws_frame_merge.hpp"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

namespace node_lib::platform::detail {
namespace {

constexpr unsigned kCont = 0, kText = 1, kBin = 2, kPing = 9;
const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Encodes the length in its shortest form. A payload of 5 bytes gives the single byte 05, 200
// gives 7E 00 C8, and 70,000 gives 7F followed by eight bytes, high byte first. first_extra sets
// further bits in the first byte, such as 0x40 for a reserved bit.
std::string frame(bool fin, unsigned opcode, const std::string& payload, unsigned first_extra = 0,
                  bool masked = false) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | first_extra | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xffff) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xff);
  }
  if (masked) f += std::string(4, '\0');  // a zero key leaves the payload as it is
  return f + payload;
}

// Feeds each piece as one read and collects everything handed on.
std::string run(const std::vector<std::string>& pieces, std::size_t capacity = WsFrameMerger::kDefaultCapacity) {
  WsFrameMerger merger(capacity);
  std::string out;
  for (const auto& piece : pieces) {
    std::size_t at = 0;
    while (at < piece.size()) {
      // A piece larger than the room is split over several reads, so a piece counts as one read
      // only while it fits.
      const std::size_t n = std::min(merger.room_size(), piece.size() - at);
      // Everything ready was taken in the previous round, so the merger must offer room again; the
      // loop advances by n and depends on it.
      EXPECT_GT(n, 0u);
      std::memcpy(merger.room(), piece.data() + at, n);
      merger.received(n);
      at += n;
      std::string got(merger.ready(), '\0');
      EXPECT_EQ(merger.take(got.data(), got.size()), got.size());
      out += got;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::string expected;
};

TEST(WebSocketFrameMerge, RewritesWhatHasArrived) {
  const std::string big_a(200, 'a');
  const std::string big_b(70000, 'b');
  // The header of this frame is four bytes, 00 7E 00 C8, so a cut after three bytes falls inside
  // the length.
  const std::string split16 = frame(false, kCont, big_a);
  // The header is two bytes, so a cut after three leaves a whole header and one payload byte, "x",
  // in the first read.
  const std::string partial = frame(true, kCont, "xyz");
  // Would merge into one "ab" frame. Placed after a frame that stops the merging, it must come out
  // as two frames, which shows that the rest of the stream is left alone too.
  const std::string body = frame(false, kText, "a") + frame(true, kCont, "b");
  // A merged frame takes the opcode of its first fragment and the FIN bit of its last. In the
  // control frame case "ab" therefore leaves as unfinished text, and "cd" follows the ping as a
  // final continuation. Fragments are joined only when they arrive in the same read; nothing
  // complete is held back to wait for more.
  const std::vector<Case> cases = {
      {"tiny fragments become one frame",
       {kHead + frame(false, kText, "a") + frame(false, kCont, "b") + frame(true, kCont, "c")},
       kHead + frame(true, kText, "abc")},
      {"binary keeps its opcode",
       {kHead + frame(false, kBin, "a") + frame(true, kCont, "b")},
       kHead + frame(true, kBin, "ab")},
      {"a control frame between fragments keeps its place",
       {kHead + frame(false, kText, "a") + frame(false, kCont, "b") + frame(true, kPing, "p") +
        frame(false, kCont, "c") + frame(true, kCont, "d")},
       kHead + frame(false, kText, "ab") + frame(true, kPing, "p") + frame(true, kCont, "cd")},
      {"a frame partly arrived passes as it arrives",
       {kHead + frame(false, kText, "ab") + partial.substr(0, 3), partial.substr(3)},
       kHead + frame(false, kText, "ab") + partial},
      {"a frame split inside its header waits for the rest of it",
       {kHead + frame(false, kText, "a") + split16.substr(0, 3), split16.substr(3) + frame(true, kCont, "c")},
       kHead + frame(false, kText, "a") + frame(true, kCont, big_a + "c")},
      {"16- and 64-bit lengths in and out",
       {kHead + frame(false, kText, big_a) + frame(true, kCont, big_b)},
       kHead + frame(true, kText, big_a + big_b)},
      {"two messages are not joined",
       {kHead + frame(true, kText, "ab") + frame(false, kText, "c") + frame(true, kCont, "d")},
       kHead + frame(true, kText, "ab") + frame(true, kText, "cd")},
      {"an empty last fragment goes on its own",
       {kHead + frame(false, kText, "a") + frame(false, kCont, "\xc3") + frame(true, kCont, "")},
       kHead + frame(false, kText, "a\xc3") + frame(true, kCont, "")},
      {"a head split inside its end",
       {kHead.substr(0, kHead.size() - 1), kHead.substr(kHead.size() - 1) + body},
       kHead + frame(true, kText, "ab")},
      {"a masked frame passes the rest unchanged",
       {kHead + frame(false, kText, "a") + frame(false, kCont, "b", 0, true) + frame(true, kCont, "c")},
       kHead + frame(false, kText, "a") + frame(false, kCont, "b", 0, true) + frame(true, kCont, "c")},
      {"an RSV bit passes the rest unchanged",
       {kHead + frame(false, kText, "a") + frame(false, kCont, "b", 0x40) + body},
       kHead + frame(false, kText, "a") + frame(false, kCont, "b", 0x40) + body},
      {"a reserved opcode passes the rest unchanged",
       {kHead + frame(false, kText, "a") + frame(true, 0x3, "b") + body},
       kHead + frame(false, kText, "a") + frame(true, 0x3, "b") + body},
      {"a length in more bytes than it needs passes the rest unchanged",
       {kHead + std::string("\x01\x7e\x00\x01", 4) + "a" + body},
       kHead + std::string("\x01\x7e\x00\x01", 4) + "a" + body},
      {"a continuation outside a message passes the rest unchanged",
       {kHead + frame(true, kCont, "a") + body},
       kHead + frame(true, kCont, "a") + body},
      {"a refused upgrade passes unchanged",
       {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\n" + body},
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\n" + body},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pieces), c.expected) << c.name;
}

struct Parsed {
  bool fin;
  unsigned opcode;
  std::string payload;
};

// Expects whole, unmasked frames: the mask bit is dropped from the length and no key is skipped.
// The header length h is 2, 4 or 10 bytes, depending on the length form.
std::vector<Parsed> parse(const std::string& s) {
  std::vector<Parsed> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    std::uint64_t len = p[1] & 0x7f;
    std::size_t h = 2;
    if (len == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
      h = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      h = 10;
    }
    out.push_back({(p[0] & 0x80) != 0, p[0] & 0x0fu, s.substr(at + h, len)});
    at += h + len;
  }
  return out;
}

TEST(WebSocketFrameMerge, AMergedFrameIsAtMostTheCapacity) {
  constexpr std::size_t kCapacity = 64;
  std::string frames = frame(false, kText, "x");
  // Together with the first frame this makes 1000 one-byte fragments, of which only the last has
  // FIN set.
  for (int i = 0; i < 999; ++i) frames += frame(i == 998, kCont, "x");
  // Reads as small as the head and as large as the room.
  const std::string out = run({kHead, frames}, kCapacity);
  ASSERT_EQ(out.substr(0, kHead.size()), kHead);
  const auto parsed = parse(out.substr(kHead.size()));
  std::string joined;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_LE(parsed[i].payload.size(), kCapacity);
    // However the message is cut, only the first frame may carry the text opcode and only the last
    // one FIN; otherwise a reader would see several messages.
    EXPECT_EQ(parsed[i].opcode, i == 0 ? kText : kCont);
    EXPECT_EQ(parsed[i].fin, i + 1 == parsed.size());
    joined += parsed[i].payload;
  }
  EXPECT_EQ(joined, std::string(1000, 'x'));
  // With at most 64 bytes a frame, 1000 bytes need at least 16 frames. The looser bound proves
  // that merging took place without fixing where each read ends.
  EXPECT_LT(parsed.size(), 100u);
}

TEST(WebSocketFrameMerge, ALargeFramePassesStraightToTheReader) {
  WsFrameMerger merger;
  // The first 100 bytes of the frame hold its 10-byte header and 90 bytes of payload.
  const std::string start = kHead + frame(true, kBin, std::string(1 << 20, 'z')).substr(0, 100);
  std::memcpy(merger.room(), start.data(), start.size());
  merger.received(start.size());
  EXPECT_EQ(merger.direct_limit(), 0u);  // the head and the frame's start are still to be taken
  std::string got(merger.ready(), '\0');
  merger.take(got.data(), got.size());
  EXPECT_EQ(got, start);
  // 1,048,576 less the 90 payload bytes already buffered leaves 1,048,486 that can go directly to
  // the reader.
  const std::size_t rest = (1 << 20) - (100 - 10);
  EXPECT_EQ(merger.direct_limit(), rest);
  // Stopping one byte short shows that the limit counts down with each direct read and ends
  // exactly at the frame's edge.
  merger.received_direct(rest - 1);
  EXPECT_EQ(merger.direct_limit(), 1u);
  merger.received_direct(1);
  EXPECT_EQ(merger.direct_limit(), 0u);  // the next frame's header is read and rewritten
  EXPECT_FALSE(merger.passing_through());
}

}  // namespace
}  // namespace node_lib::platform::detail
