/*
 * Turns messages between the node and its run host into packets and back. On the way out, encode()
 * writes a kind byte and the fields, packets() puts an 8-byte size before them and cuts the result
 * to fit, and send_packets() hands the pieces to the socket in order. On the way in, receive()
 * gathers packets until that size is reached, and decode() rebuilds the one alternative the kind
 * byte names. The functions keep no state between calls, so packets of two messages must not be
 * interleaved on one socket.
 */
#include "platform/host/run_host_messages.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/host/packet_socket.hpp"

namespace node_lib::platform::run_host_messages {

namespace {

// Each kind's layout is written once, in layout() below, and read and written by the same lines: a
// Writer appends each field, a Reader fills it.
class Writer {
 public:
  // Numbers go out as their raw bytes in memory order; both ends run on one machine, so nothing is
  // swapped.
  void field(const std::uint8_t& v) { bytes(&v, sizeof(v)); }
  void field(const std::uint64_t& v) { bytes(&v, sizeof(v)); }
  void field(const std::int32_t& v) { bytes(&v, sizeof(v)); }
  void field(const bool& v) { out.push_back(v ? 1 : 0); }
  void field(const Stream& v) { out.push_back(static_cast<char>(v)); }
  // The length goes first, so a string may hold zero bytes: "ab" takes 10 bytes, 8 for the length
  // and 2 for the text.
  void field(const std::string& s) {
    field(static_cast<std::uint64_t>(s.size()));
    out.append(s);
  }
  void field(const std::vector<std::string>& list) {
    field(static_cast<std::uint64_t>(list.size()));
    for (const std::string& s : list) field(s);
  }
  std::string out;

 private:
  void bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
};

// Failure sticks: once a field does not fit, later reads take nothing and ok() stays false, so
// layout() needs no check after each field. The input is held by reference and must outlive the
// reader.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool ok() const { return ok_; }
  void field(std::uint8_t& v) { bytes(&v, sizeof(v)); }
  void field(std::uint64_t& v) { bytes(&v, sizeof(v)); }
  void field(std::int32_t& v) { bytes(&v, sizeof(v)); }
  void field(bool& v) {
    std::uint8_t b = 0;
    field(b);
    v = b != 0;
  }
  void field(Stream& v) {
    std::uint8_t b = 0;
    field(b);
    // A value past the last enumerator fails the whole message, so a Stream that decode() returns
    // is one of the three named ones.
    if (b > static_cast<std::uint8_t>(Stream::null)) ok_ = false;
    v = static_cast<Stream>(b);
  }
  void field(std::string& s) {
    std::uint64_t n = 0;
    field(n);
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could with a huge
    // length from the link.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return;
    }
    s = in_.substr(at_, n);
    at_ += n;
  }
  void field(std::vector<std::string>& list) {
    std::uint64_t n = 0;
    field(n);
    // Nothing is reserved from the count: a huge one with little data behind it stops at the first
    // element that does not fit.
    for (std::uint64_t i = 0; ok_ && i < n; ++i) field(list.emplace_back());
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

// A kind's fields in order, after its number on the link. `M` is the message, const when written.
template <class IO, class M>
void layout(IO& io, M& m) {
  using T = std::remove_const_t<M>;
  if constexpr (std::is_same_v<T, Start>) {
    // The id must stay the first field: receive() copies it straight from the first packet, at
    // offset 9 (8 size bytes and the kind byte), before the rest has been decoded.
    io.field(m.id);
    io.field(m.new_process_group);
    for (auto& stream : m.streams) io.field(stream);
    io.field(m.executable);
    io.field(m.argv);
    io.field(m.env);
    io.field(m.working_dir);
  } else if constexpr (std::is_same_v<T, Signal>) {
    io.field(m.request);
    io.field(m.child);
    io.field(m.signal);
    io.field(m.group);
  } else if constexpr (std::is_same_v<T, Release>) {
    io.field(m.child);
  } else if constexpr (std::is_same_v<T, End> || std::is_same_v<T, Ending>) {
  } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
    io.field(m.request);
  } else if constexpr (std::is_same_v<T, Started>) {
    io.field(m.id);
    io.field(m.pid);
    io.field(m.error);
    io.field(m.mark);
  } else if constexpr (std::is_same_v<T, Signalled>) {
    io.field(m.request);
    io.field(m.error);
  } else if constexpr (std::is_same_v<T, Exited>) {
    io.field(m.child);
    io.field(m.code);
    io.field(m.status);
  } else if constexpr (std::is_same_v<T, Adopted>) {
    io.field(m.pid);
    io.field(m.mark);
  } else {
    // A kind added to Message without a branch above stops the build here.
    static_assert(std::is_same_v<T, Gone>);
    io.field(m.pid);
  }
}

// A kind's number on the link: its place in Message, from 1.
constexpr std::uint8_t kStart = 1;
// receive() compares the raw kind byte with kStart, so moving Start within Message must fail the
// build.
static_assert(std::is_same_v<std::variant_alternative_t<kStart - 1, Message>, Start>);

std::string encode(const Message& message) {
  Writer w;
  // Counted from 1, so Start is 1, Gone is 12, and 0 is no kind. Reordering Message changes these
  // numbers for both ends.
  w.field(static_cast<std::uint8_t>(message.index() + 1));
  std::visit([&w](const auto& m) { layout(w, m); }, message);
  // A member is not moved out implicitly on return; without the move the whole body would be
  // copied.
  return std::move(w.out);
}

template <std::size_t... I>
std::optional<Message> decode_kind(Reader& r, std::size_t index, std::index_sequence<I...>) {
  std::optional<Message> out;
  // The one alternative at `index`, made and filled.
  const auto fill = [&]<std::size_t J>() {
    Message& made = out.emplace(std::in_place_index<J>);
    layout(r, std::get<J>(made));
    return true;
  };
  (void)((index == I && fill.template operator()<I>()) || ...);
  return out;
}

std::optional<Message> decode(const std::string& in) {
  Reader r(in);
  std::uint8_t kind = 0;
  r.field(kind);
  // This keeps kind - 1 within the alternatives, so decode_kind() finds a match.
  if (!r.ok() || kind == 0 || kind > std::variant_size_v<Message>) return std::nullopt;
  std::optional<Message> out =
      decode_kind(r, kind - 1, std::make_index_sequence<std::variant_size_v<Message>>());
  // Fields read before a failure are dropped with the rest; a half-filled message is not returned.
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace

// The size counts the body alone, not its own 8 bytes. An End has a 1-byte body and makes one
// 9-byte packet; a body of exactly kMaxPacket bytes makes two, the second carrying the last 8.
std::vector<std::string> packets(const Message& message) {
  const std::string body = encode(message);
  const std::uint64_t size = body.size();
  std::vector<std::string> out;
  std::string first(reinterpret_cast<const char*>(&size), sizeof(size));
  const std::size_t head = std::min(body.size(), kMaxPacket - first.size());
  first.append(body, 0, head);
  out.push_back(std::move(first));
  for (std::size_t at = head; at < body.size(); at += kMaxPacket) out.push_back(body.substr(at, kMaxPacket));
  return out;
}

// Stops at the first failure, when earlier packets may already have gone out. One deadline covers
// all the packets together.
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

bool survivable(int error) { return error == E2BIG || error == EINVAL || error == ETIMEDOUT || error == EPROTO; }

std::optional<Received> receive(int socket, int& error, std::optional<std::uint64_t>* failed_start) {
  error = 0;
  // An id left from an earlier call must not be taken for this message's.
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
    std::uint64_t id = 0;
    std::memcpy(&id, buf.data() + sizeof(size) + 1, sizeof(id));
    *failed_start = id;
  }
  auto fault = [&](int e) -> std::optional<Received> {
    error = e;
    return std::nullopt;
  };
  // Checked only after the id was read, so a Start that lost descriptors can still be answered by
  // its id.
  if (cut != 0) return fault(cut);
  // An environment and arguments are bounded by the system far below this.
  if (size > (std::uint64_t{256} << 20)) return fault(EPROTO);
  std::string body(buf.data() + sizeof(size), static_cast<std::size_t>(n) - sizeof(size));
  // The rest follows at once from a sender that is not stuck itself: it gets a bound, so that a
  // message cut off after its first packet holds nothing else up.
  const Deadline rest = std::chrono::steady_clock::now() + kRestLimit;
  while (body.size() < size) {
    // The same deadline serves each pass, so the rest as a whole is bounded, however many packets
    // it takes.
    n = receive_packet(socket, buf, received.fds, cut, &rest);
    if (n == 0 && cut == 0) return fault(EPIPE);
    if (n < 0) return fault(static_cast<int>(-n));
    if (cut != 0) return fault(cut);
    body.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Packets that bring more than the announced size are refused as well, as EPROTO.
  std::optional<Message> message = body.size() == size ? decode(body) : std::nullopt;
  if (!message) return fault(EPROTO);
  // The id is cleared only on success; the faults above leave it set for the caller to answer.
  if (failed_start) failed_start->reset();
  received.message = std::move(*message);
  return received;
}

}  // namespace node_lib::platform::run_host_messages
