// Waiting for a file that a child writes, without blocking the executor the child's owner runs on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace node_test {

// Ends once `p` exists; polls every few milliseconds. Bounded by the caller (run_async's deadline).
boost::asio::awaitable<void> until_file_exists(std::filesystem::path p);

}  // namespace node_test
