/*
 * Carries out a rule's optional output actions in a fixed order: the forked child first, then
 * stdout, then stderr. An absent or wrongly typed member skips its action. Bytes go unbuffered to
 * the descriptors, so a chunk is out before its pause starts.
 */
#include "streams.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

// A write may take only part of the data, so the loop drops what was written and goes on with the
// rest.
void put(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::_Exit(99);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string_view> string_member(json::Value rule, std::string_view key) {
  const auto v = rule.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Written whole through a temporary sibling, so that a polling test never reads half a pid.
void publish_pid(std::string_view path, pid_t pid) {
  const std::string target(path);
  const std::string tmp = target + ".tmp";
  // The unnamed stream is closed at the end of this statement, so the pid is flushed before the
  // rename.
  std::ofstream(tmp) << pid;
  if (std::rename(tmp.c_str(), target.c_str()) != 0) std::_Exit(97);
}

}  // namespace

void stream_actions(json::Value rule) {
  if (const auto path = string_member(rule, "grandchild_holding_output_pid_file")) {
    // The child inherits descriptors 1 and 2, so a pipe reader gets no end of file while it
    // sleeps, even after the parent exits.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::_Exit(0);
    }
    publish_pid(*path, pid);
  }
  if (const auto path = string_member(rule, "stdout_file")) {
    std::ifstream in{std::string(*path), std::ios::binary};
    if (!in) std::_Exit(97);
    put(1, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  if (const auto chunks = rule.find("stderr_chunks"); chunks && chunks->is_array()) {
    const auto delay = rule.find("chunk_delay_ms");
    const auto ms = delay && delay->kind() == json::Kind::unsigned_integer ? delay->as_unsigned() : 0;
    for (json::Value chunk : chunks->elements()) {
      if (chunk.is_string()) put(2, chunk.as_string());
      // Also sleeps after the last chunk and after skipped non-strings: 3 elements at 20 ms take
      // at least 60 ms.
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}

}  // namespace fake_ostrel
