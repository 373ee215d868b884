/*
 * Checks send_queue() against a real TCP connection over loopback. Pair builds the connection,
 * with a small receive buffer on one end and a non-blocking socket on the other. The test fills
 * the sender while the receiver stays idle, waits for the acknowledged count to settle, then
 * drains the receiver and expects the unacknowledged count to fall to zero. Both waits go through
 * within_seconds(), since the kernel moves the bytes in its own time.
 */
#include "platform/net/send_queue.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace node_lib::platform {
namespace {

// A connected pair on 127.0.0.1; the accepting side keeps a receive buffer of a few KiB.
struct Pair {
  int sender = -1;
  int receiver = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set on the listener before listen(), because an accepted socket inherits the size and the
    // window is negotiated during the handshake.
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The zeroed port makes bind() pick a free one, and getsockname() reads it back for connect().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    sender = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), size), 0);
    receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    ::close(sender);
    ::close(receiver);
  }
};

// Polls `done` for up to five seconds.
template <typename F>
bool within_seconds(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SendQueue, BytesAPeerDoesNotReadWaitUnacknowledgedAndItsReadingAcknowledgesThem) {
  Pair pair;
  const std::optional<SendQueue> empty = send_queue(pair.sender);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->unacknowledged, 0u);

  const std::string chunk(1000, 'x');
  std::size_t written = 0;
  // Offers at most 100,000 bytes; the non-blocking socket ends the loop early once its buffer is
  // full.
  for (int i = 0; i < 100; ++i) {
    const ssize_t n = ::send(pair.sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ASSERT_GT(written, 16'384u);
  // What the peer's small buffer takes is acknowledged; then the count stays while the rest waits.
  std::optional<SendQueue> before;
  std::optional<SendQueue> after;
  // Two samples 200 ms apart must agree, so the count is taken after the transfer has stalled and
  // not midway.
  EXPECT_TRUE(within_seconds([&] {
    before = send_queue(pair.sender);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = send_queue(pair.sender);
    return before && after && before->acknowledged > 0 && after->acknowledged == before->acknowledged &&
           after->unacknowledged > 0;
  }));
  ASSERT_TRUE(after);
  // Linux counts the opening handshake's SYN as one byte acknowledged.
  EXPECT_GE(after->acknowledged + after->unacknowledged, written);
  EXPECT_LE(after->acknowledged + after->unacknowledged, written + 1);

  std::size_t read = 0;
  char sink[65536];
  EXPECT_TRUE(within_seconds([&] {
    // MSG_DONTWAIT returns at once when nothing has arrived, leaving the retry and the deadline to
    // within_seconds().
    const ssize_t n = ::recv(pair.receiver, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) read += static_cast<std::size_t>(n);
    const std::optional<SendQueue> now = send_queue(pair.sender);
    return read == written && now && now->unacknowledged == 0 && now->acknowledged >= written;
  }));
  EXPECT_FALSE(send_queue(-1)) << "no socket, nothing to tell";
}

}  // namespace
}  // namespace node_lib::platform
