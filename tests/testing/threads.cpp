/*
 * Finds threads by the "comm" file each has under /proc/self/task, and polls that list until a
 * name is gone.
 */
#include "testing/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <system_error>

namespace node_test {

std::size_t count_threads_named(std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A thread can exit between the listing and this read; getline then fails and the thread is
    // not counted.
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

bool no_thread_named(std::string_view name) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count_threads_named(name) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string current_thread_name() {
  // The kernel's names need 16 bytes with their terminator; a smaller buffer makes the call fail.
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace node_test
