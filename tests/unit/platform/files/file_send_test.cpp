// A file's send to a peer that resets the connection: the send fails and the program runs on. Run in a process of
// its own (a death test's, which starts the test program afresh), where nothing has been started that
// could have changed what the program does with SIGPIPE.
#include "platform/files/file_send.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace node_lib::platform {
namespace {

// Run in a death test's child, which makes the test's directory again and ends without its
// destructors: the directory goes as soon as the body is open.
[[noreturn]] void send_to_a_peer_that_resets(const std::filesystem::path& dir, const std::string& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  node_test::remove_test_dir(dir);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (file < 0 || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::_Exit(2);
  }
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), size) != 0) std::_Exit(2);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::_Exit(2);
  FileSendStep step = send_file_range(sender, file, 0, 4096);
  // The peer takes a little and resets the connection, mid-body.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  for (std::uint64_t offset = step.bytes; step.error == 0 && offset < (1u << 20); offset += step.bytes) {
    step = send_file_range(sender, file, offset, 1u << 20);
  }
  // The reset itself may be told first (ECONNRESET); the sends after it find the connection broken.
  for (int tries = 0; tries < 3 && step.error != EPIPE; ++tries) step = send_file_range(sender, file, 0, 4096);
  std::fprintf(stderr, "send ended: %d\n", step.error);
  std::_Exit(step.error == EPIPE ? 0 : 3);
}

TEST(FileSend, APeerThatResetsTheConnectionMidBodyFailsTheSendAndTheProgramRunsOn) {
  node_test::TempDir dir;
  const std::string path = (dir.path() / "body").string();
  std::ofstream(path) << std::string(1u << 20, 'b');
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_to_a_peer_that_resets(dir.path(), path), ::testing::ExitedWithCode(0), "send ended: ");
}

}  // namespace
}  // namespace node_lib::platform
