#include "testing/file_wait.hpp"

#include "support/timer.hpp"

#include <chrono>

namespace node_test {

boost::asio::awaitable<void> until_file_exists(std::filesystem::path p) {
  while (!std::filesystem::exists(p)) co_await node_lib::async::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace node_test
