/*
 * Turns a server's raw bytes into what the WebSocket layer reads, moving only forward through its
 * modes: response head, then frames or unchanged passing. Raw bytes land in in_, received()
 * rewrites them into out_, and take() drains that before more are read. Complete data frames
 * gather in run_, which is written out before whatever follows it, so order is kept. Between calls
 * in_ holds at most nine bytes of an unfinished header and run_ is empty.
 */
#include "platform/net/ws_frame_merge.hpp"

#include <cstring>
#include <limits>
#include <string_view>

namespace node_lib::platform::detail {

namespace {

constexpr unsigned kContinuation = 0x0;
constexpr unsigned kBinary = 0x2;
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr std::string_view kSwitching = "HTTP/1.1 101";

struct Header {
  std::size_t size = 0;  // 0: not all of it has arrived
  bool fin = false;
  unsigned opcode = 0;
  std::uint64_t length = 0;
  bool sound = true;  // nothing this layer does not expect
};

// A server frame header at `p` (`n` bytes available).
Header read_header(const unsigned char* p, std::size_t n) {
  Header h;
  // Size stays 0 on each early return, so the caller keeps these bytes and parses again from the
  // frame's first byte.
  if (n < 2) return h;
  h.fin = (p[0] & 0x80) != 0;
  h.opcode = p[0] & 0x0f;
  const bool rsv = (p[0] & 0x70) != 0;
  const bool masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7f;
  std::size_t size = 2;
  if (len7 == 126) {
    size = 4;
    if (n < size) return h;
    h.length = (std::uint64_t{p[2]} << 8) | p[3];
    // A length must use its shortest form: 100 sent in the 16-bit form is unsound.
    if (h.length < 126) h.sound = false;
  } else if (len7 == 127) {
    size = 10;
    if (n < size) return h;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
    if (h.length <= 0xffff || (h.length >> 63) != 0) h.sound = false;
  } else {
    h.length = len7;
  }
  h.size = size;
  const bool control = h.opcode >= 8;
  const bool known = h.opcode <= kBinary || (h.opcode >= 8 && h.opcode <= 0xa);
  if (rsv || masked || !known || (control && (!h.fin || h.length > 125))) h.sound = false;
  return h;
}

void put_header(std::string& out, bool fin, unsigned opcode, std::size_t length) {
  unsigned char h[10];
  std::size_t n = 2;
  h[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    h[1] = static_cast<unsigned char>(length);
  } else if (length <= 0xffff) {
    h[1] = 126;
    h[2] = static_cast<unsigned char>(length >> 8);
    h[3] = static_cast<unsigned char>(length);
    n = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(std::uint64_t{length} >> (56 - 8 * i));
    n = 10;
  }
  out.append(reinterpret_cast<const char*>(h), n);
}

}  // namespace

// The longest header is 10 bytes, so with 16 there is room to read on even when nine wait.
WsFrameMerger::WsFrameMerger(std::size_t capacity) : in_(std::max<std::size_t>(capacity, 16), '\0') {}

std::size_t WsFrameMerger::take(char* to, std::size_t n) {
  n = std::min(n, ready());
  std::memcpy(to, out_.data() + out_at_, n);
  out_at_ += n;
  if (out_at_ == out_.size()) {
    out_.clear();
    out_at_ = 0;
  }
  return n;
}

std::size_t WsFrameMerger::direct_limit() const {
  // Reading directly past bytes still held here would deliver them out of order.
  if (ready() > 0 || in_size_ > 0) return 0;
  if (mode_ == Mode::pass) return std::numeric_limits<std::size_t>::max();
  if (mode_ == Mode::frames && payload_left_ > 0) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, std::numeric_limits<std::size_t>::max()));
  }
  return 0;
}

void WsFrameMerger::received_direct(std::size_t n) {
  if (mode_ == Mode::frames) payload_left_ -= std::min<std::uint64_t>(n, payload_left_);
}

void WsFrameMerger::received(std::size_t n) {
  in_size_ += n;
  std::size_t at = 0;
  // The order matters: one read may end the head, carry frames and then need passing, each step
  // going on from `at`.
  if (mode_ == Mode::head) scan_head(at);
  if (mode_ == Mode::frames) merge_frames(at);
  if (mode_ == Mode::pass) {
    emit(in_.data() + at, in_size_ - at);
    at = in_size_;
  }
  // What is left is the start of a frame header.
  std::memmove(in_.data(), in_.data() + at, in_size_ - at);
  in_size_ -= at;
}

// Passes the response head; frames start after it, when it switched protocols.
void WsFrameMerger::scan_head(std::size_t& at) {
  while (at < in_size_) {
    const char c = in_[at++];
    if (status_line_.size() < kSwitching.size()) status_line_ += c;
    // A mismatching '\r' may itself begin the end mark, so it counts as one matched. The count is
    // a member because the mark may be split across reads.
    head_end_matched_ = c == kHeadEnd[head_end_matched_] ? head_end_matched_ + 1 : (c == '\r' ? 1 : 0);
    if (head_end_matched_ == 4) {
      emit(in_.data(), at);
      mode_ = status_line_ == kSwitching ? Mode::frames : Mode::pass;
      return;
    }
  }
  emit(in_.data(), at);
}

void WsFrameMerger::merge_frames(std::size_t& at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
  while (at < in_size_) {
    const std::size_t avail = in_size_ - at;
    if (payload_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, avail));
      emit(in_.data() + at, n);
      payload_left_ -= n;
      at += n;
      continue;
    }
    const Header h = read_header(bytes + at, avail);
    if (h.size == 0) break;
    const bool data = h.opcode < 8;
    // Fragments out of order are Beast's to refuse.
    const bool in_order = !data || (h.opcode == kContinuation) == in_message_;
    if (!h.sound || !in_order) {
      flush_run();
      // `at` still points at this header, so received() passes it on unchanged.
      mode_ = Mode::pass;
      return;
    }
    if (data) in_message_ = !h.fin;
    // Subtracting cannot wrap, as the header is complete; adding h.size to a huge length could.
    const bool whole = h.length <= avail - h.size;
    if (data && whole) {
      // An empty last fragment goes on its own: where a message ends stays where its sender ended it.
      if (h.fin && h.length == 0) flush_run();
      if (!run_open_) {
        run_open_ = true;
        run_opcode_ = h.opcode;
      }
      // Text "ab" without FIN, then a final continuation "c", leave as one text frame "abc" of
      // length 3.
      run_.append(in_.data() + at + h.size, static_cast<std::size_t>(h.length));
      run_fin_ = h.fin;
      at += h.size + static_cast<std::size_t>(h.length);
      if (h.fin) flush_run();
      continue;
    }
    // A control frame, or a frame still arriving: it goes as it came, after the run before it.
    flush_run();
    const std::size_t n = whole ? h.size + static_cast<std::size_t>(h.length) : avail;
    emit(in_.data() + at, n);
    // With a 4-byte header, length 1000 and 300 bytes available, 296 payload bytes go now and 704
    // remain.
    payload_left_ = h.length - (n - h.size);
    at += n;
  }
  // An unfinished run goes without FIN rather than wait; later fragments start a new run as
  // continuations.
  flush_run();
}

void WsFrameMerger::flush_run() {
  // The flag decides, not the size, since a run may hold an empty payload.
  if (!run_open_) return;
  put_header(out_, run_fin_, run_opcode_, run_.size());
  out_ += run_;
  run_.clear();
  run_open_ = false;
}

}  // namespace node_lib::platform::detail
