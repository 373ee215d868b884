/*
 * Turns a Message into packets for a packet socket and back again. On the way out, encode writes
 * the body, packets puts its eight-byte size in front and cuts the result at kMaxPacket, and
 * send_packets sends the pieces in order. On the way in, receive takes the size from the first
 * packet, gathers the body up to it and hands it to decode. Integers are copied in the machine's
 * own byte order, so both ends must share it, and encode and decode must treat the same fields in
 * the same order.
 */
#include "platform/run_host_messages.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "platform/packet_socket.hpp"

namespace node_lib::platform::run_host_messages {

namespace {

// The first packet starts with the whole message's size, so a message larger than one packet
// (a long environment) follows in more.
class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u64(std::uint64_t v) { bytes(&v, sizeof(v)); }
  void i32(std::int32_t v) { bytes(&v, sizeof(v)); }
  // The length goes first and nothing marks the end, so a string may hold zero bytes: "ab" takes 8
  // + 2 = 10 bytes.
  void text(const std::string& s) {
    u64(s.size());
    out.append(s);
  }
  void texts(const std::vector<std::string>& list) {
    u64(list.size());
    for (const std::string& s : list) text(s);
  }
  std::string out;

 private:
  void bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
};

// Reads a body with one lasting failure flag: the first read past the end clears ok_, and from
// then on numbers come back as 0 and strings empty. A caller can therefore read all its fields and
// check ok() once at the end. It keeps a reference to the input, which must outlive it.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool ok() const { return ok_; }
  std::uint8_t u8() {
    std::uint8_t v = 0;
    bytes(&v, 1);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    bytes(&v, sizeof(v));
    return v;
  }
  std::int32_t i32() {
    std::int32_t v = 0;
    bytes(&v, sizeof(v));
    return v;
  }
  std::string text() {
    const std::uint64_t n = u64();
    // Compared with what is left, not as at_ + n, because a huge n would wrap that sum. at_ never
    // passes the end, so the subtraction cannot wrap.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::vector<std::string> texts() {
    const std::uint64_t n = u64();
    std::vector<std::string> list;
    // The count comes from the input, so nothing is reserved for it. Each string uses at least its
    // eight length bytes, so a count that is too large ends at the first failed read.
    for (std::uint64_t i = 0; ok_ && i < n; ++i) list.push_back(text());
    return list;
  }

 private:
  void bytes(void* p, std::size_t n) {
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return;
    }
    std::memcpy(p, in_.data() + at_, n);
    at_ += n;
  }
  const std::string& in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// These values go over the socket: kStart is 1, kStarted 5 and kGone 12. A name inserted in the
// middle renumbers those after it, so both ends must be built with the same list. Zero stays
// unused because Reader gives 0 for an empty body.
enum Kind : std::uint8_t {
  kStart = 1, kSignal, kRelease, kEnd, kStarted, kSignalled, kExited, kPing, kPong, kEnding, kAdopted, kGone
};

std::string encode(const Message& message) {
  Writer w;
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Start>) {
          w.u8(kStart);
          // The id must come straight after the kind: receive picks it out of the first packet at
          // a fixed place, before the body is decoded.
          w.u64(m.id);
          w.u8(m.new_process_group ? 1 : 0);
          for (const Stream s : m.streams) w.u8(static_cast<std::uint8_t>(s));
          w.text(m.executable);
          w.texts(m.argv);
          w.texts(m.env);
          w.text(m.working_dir);
        } else if constexpr (std::is_same_v<T, Signal>) {
          w.u8(kSignal);
          w.u64(m.request);
          w.u64(m.child);
          w.i32(m.signal);
          w.u8(m.group ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Release>) {
          w.u8(kRelease);
          w.u64(m.child);
        } else if constexpr (std::is_same_v<T, End>) {
          w.u8(kEnd);
        } else if constexpr (std::is_same_v<T, Ping>) {
          w.u8(kPing);
          w.u64(m.request);
        } else if constexpr (std::is_same_v<T, Pong>) {
          w.u8(kPong);
          w.u64(m.request);
        } else if constexpr (std::is_same_v<T, Ending>) {
          w.u8(kEnding);
        } else if constexpr (std::is_same_v<T, Adopted>) {
          w.u8(kAdopted);
          w.i32(m.pid);
          w.text(m.mark);
        } else if constexpr (std::is_same_v<T, Gone>) {
          w.u8(kGone);
          w.i32(m.pid);
        } else if constexpr (std::is_same_v<T, Started>) {
          w.u8(kStarted);
          w.u64(m.id);
          w.i32(m.pid);
          w.i32(m.error);
          w.text(m.mark);
        } else if constexpr (std::is_same_v<T, Signalled>) {
          w.u8(kSignalled);
          w.u64(m.request);
          w.i32(m.error);
        } else {
          // Takes whatever alternative was not named above, so a new message type needs its own
          // branch before this one.
          w.u8(kExited);
          w.u64(m.child);
          w.i32(m.code);
          w.i32(m.status);
        }
      },
      message);
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(w.out);
}

std::optional<Message> decode(const std::string& in) {
  Reader r(in);
  std::optional<Message> out;
  switch (r.u8()) {
    case kStart: {
      Start m;
      m.id = r.u64();
      m.new_process_group = r.u8() != 0;
      for (Stream& s : m.streams) {
        const std::uint8_t v = r.u8();
        // Checked before the cast, so that no value outside the enum gets into a Start: null is 2,
        // so a 3 is refused.
        if (v > static_cast<std::uint8_t>(Stream::null)) return std::nullopt;
        s = static_cast<Stream>(v);
      }
      m.executable = r.text();
      m.argv = r.texts();
      m.env = r.texts();
      m.working_dir = r.text();
      out = std::move(m);
      break;
    }
    case kSignal: {
      Signal m;
      m.request = r.u64();
      m.child = r.u64();
      m.signal = r.i32();
      m.group = r.u8() != 0;
      out = m;
      break;
    }
    case kRelease:
      out = Release{.child = r.u64()};
      break;
    case kEnd:
      out = End{};
      break;
    case kPing:
      out = Ping{.request = r.u64()};
      break;
    case kPong:
      out = Pong{.request = r.u64()};
      break;
    case kEnding:
      out = Ending{};
      break;
    case kAdopted: {
      Adopted m;
      m.pid = r.i32();
      m.mark = r.text();
      out = std::move(m);
      break;
    }
    case kGone:
      out = Gone{.pid = r.i32()};
      break;
    case kStarted: {
      Started m;
      m.id = r.u64();
      m.pid = r.i32();
      m.error = r.i32();
      m.mark = r.text();
      out = std::move(m);
      break;
    }
    case kSignalled: {
      Signalled m;
      m.request = r.u64();
      m.error = r.i32();
      out = m;
      break;
    }
    case kExited: {
      Exited m;
      m.child = r.u64();
      m.code = r.i32();
      m.status = r.i32();
      out = m;
      break;
    }
    default:
      return std::nullopt;
  }
  // The one check for all the reads above: a body that was too short left zeros and empty strings
  // in the message, which must not be passed on.
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace

// With a kMaxPacket of 100, say, a body of 250 bytes gives a first packet of 8 + 92 bytes, then
// packets of 100 and 58.
std::vector<std::string> packets(const Message& message) {
  const std::string body = encode(message);
  const std::uint64_t size = body.size();
  std::vector<std::string> out;
  std::string first(reinterpret_cast<const char*>(&size), sizeof(size));
  const std::size_t head = std::min(body.size(), kMaxPacket - first.size());
  first.append(body, 0, head);
  out.push_back(std::move(first));
  // A body that fits in the first packet adds nothing here. An empty packet must not be sent,
  // since receive takes one for the end of the link.
  for (std::size_t at = head; at < body.size(); at += kMaxPacket) out.push_back(body.substr(at, kMaxPacket));
  return out;
}

// Stops at the first error and leaves the later packets unsent. The deadline is one point in time
// for the whole list, not a fresh allowance for each packet.
int send_packets(int socket, const std::vector<std::string>& packets, const std::vector<int>& fds, const Deadline* deadline) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::span<const int> attached = i == 0 ? std::span<const int>(fds) : std::span<const int>();
    if (const int error = send_packet(socket, packets[i], attached, deadline); error != 0) return error;
  }
  return 0;
}

int send(int socket, const Message& message, const std::vector<int>& fds, const Deadline* deadline) {
  return send_packets(socket, packets(message), fds, deadline);
}

// EPROTO, which receive gives for a malformed message, is in the list; EPIPE, its error for a link
// that ends in mid-message, is not.
bool survivable(int error) { return error == E2BIG || error == EINVAL || error == ETIMEDOUT || error == EPROTO; }

// An empty result with `error` 0 is the end of the link, and with another value a failure. If a
// Start failed after its head was read, `failed_start` holds its id, so the caller can still
// answer it.
std::optional<Received> receive(int socket, int& error, std::optional<std::uint64_t>* failed_start) {
  error = 0;
  if (failed_start) failed_start->reset();
  // Left uninitialised: a report is a few bytes, and only what arrives is read (and paid for in pages).
  const std::unique_ptr<char[]> room(new char[kMaxPacket]);
  const std::span<char> buf(room.get(), kMaxPacket);
  Received received;
  int cut = 0;
  long n = receive_packet(socket, buf, received.fds, cut);
  if (n == 0 && cut == 0) return std::nullopt;
  std::uint64_t size = 0;
  if (n < 0) {
    error = static_cast<int>(-n);
    return std::nullopt;
  }
  if (static_cast<std::size_t>(n) < sizeof(size)) {
    error = EPROTO;
    return std::nullopt;
  }
  std::memcpy(&size, buf.data(), sizeof(size));
  // A Start's head names it: what could not be read of it is answered as its failure.
  if (failed_start && static_cast<std::size_t>(n) >= sizeof(size) + 1 + sizeof(std::uint64_t) &&
      static_cast<std::uint8_t>(buf[sizeof(size)]) == kStart) {
    // Bytes 0 to 7 are the size, 8 the kind and 9 to 16 the id, hence the minimum of 17 bytes. The
    // id is not aligned there, so it is copied out.
    std::uint64_t id = 0;
    std::memcpy(&id, buf.data() + sizeof(size) + 1, sizeof(id));
    *failed_start = id;
  }
  auto fault = [&](int e) -> std::optional<Received> {
    error = e;
    return std::nullopt;
  };
  // Tested only after the id has been taken, so that a Start whose first packet was cut is still
  // named in `failed_start`.
  if (cut != 0) return fault(cut);
  // An environment and arguments are bounded by the system far below this.
  if (size > (std::uint64_t{256} << 20)) return fault(EPROTO);
  std::string body(buf.data() + sizeof(size), static_cast<std::size_t>(n) - sizeof(size));
  // The rest follows at once from a sender that is not stuck itself: it gets a bound, so that a
  // message cut off after its first packet holds nothing else up.
  const Deadline rest = std::chrono::steady_clock::now() + kRestLimit;
  while (body.size() < size) {
    n = receive_packet(socket, buf, received.fds, cut, &rest);
    // The link ended inside a message, which must not look like the clean end reported above with
    // `error` 0.
    if (n == 0 && cut == 0) return fault(EPIPE);
    if (n < 0) return fault(static_cast<int>(-n));
    if (cut != 0) return fault(cut);
    body.append(buf.data(), static_cast<std::size_t>(n));
  }
  // The last packet may carry the body past the announced size; only an exact match is decoded.
  std::optional<Message> message = body.size() == size ? decode(body) : std::nullopt;
  if (!message) return fault(EPROTO);
  if (failed_start) failed_start->reset();
  received.message = std::move(*message);
  return received;
}

}  // namespace node_lib::platform::run_host_messages
