// The node's connections are its own: a process started meanwhile by a library that closes nothing
// it inherits (as the web engine starts its processes) does not hold the relay connection open once
// the node has dropped it.
#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_relay.hpp"
#include "testing/async_test.hpp"

extern char** environ;

namespace node_lib::platform {
namespace {

using namespace std::chrono_literals;

// A child that inherits every descriptor not marked close-on-exec, and sleeps.
pid_t spawn_inheriting_sleeper() {
  pid_t pid = -1;
  char program[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(ConnectionInheritance, ADroppedRelayConnectionEndsThoughAChildStartedMeanwhileLives) {
  node_test::FakeRelay relay(node_test::FakeRelayOptions{"tok", std::nullopt});
  pid_t child = -1;
  const auto body = [&]() -> async::Awaitable<void> {
    WebSocketOptions options;
    options.bearer_token = "tok";
    auto connecting = connect_websocket(relay.url(), std::move(options));
    WebSocketConnectResult connected = co_await std::move(connecting);
    if (!connected.ok()) {
      ADD_FAILURE() << connected.error.message();
      co_return;
    }
    child = spawn_inheriting_sleeper();
    connected.connection->writer.abort();
  };
  ASSERT_TRUE(node_test::run_async(body(), 30s));
  ASSERT_GT(child, 0);
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!relay.connection_ended(1) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(relay.connection_ended(1)) << "the child holds the relay connection open";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace node_lib::platform
