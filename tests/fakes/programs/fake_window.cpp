// A window process for the window link's tests: it speaks the link on descriptor 3 as the real one
// does, without a display. One mode per run:
//   fds OUT      write the open descriptors (one per line) to OUT, then as `record`
//   send FILE    write FILE's bytes to the link as they are, then as `record FILE.messages` but for
//                its "ready"
//   exit CODE    end at once with CODE
//   stop OUT     stop itself before anything (as a window process stuck in its start), then as `record`
//   record OUT   "ready", then append every message the node sends to OUT (one per line); a "hide" is
//                answered with "hidden" (the shows so far), "exit" or the end of the link ends it (0)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "shell/window_messages.hpp"

namespace {

namespace messages = node_lib::window_messages;

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(messages::kLinkFd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(98);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send(const messages::FromWindow& message) { write_all(*messages::frame(messages::encode(message))); }

int record(const std::string& out, bool ready = true) {
  if (ready) send(messages::Ready{});
  messages::FrameReader reader;
  std::uint64_t shows = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(messages::kLinkFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      auto next = reader.next();
      if (!next) return 97;
      if (!*next) break;
      std::ofstream(out, std::ios::app) << **next << '\n';
      auto message = messages::decode_to_window(**next);
      if (!message) continue;
      if (std::holds_alternative<messages::Show>(*message)) ++shows;
      if (std::holds_alternative<messages::Hide>(*message)) send(messages::Hidden{shows});
      if (std::holds_alternative<messages::Exit>(*message)) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string arg = argv[2];
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "send") {
    std::ifstream in(arg, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    write_all(bytes.str());
    return record(arg + ".messages", false);
  }
  if (mode == "fds") {
    // Read before the list's own file is open.
    std::string names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 96;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
      names += name + "\n";
    }
    ::closedir(dir);
    std::ofstream(arg) << names;
    return record(arg + ".messages");
  }
  if (mode == "record") return record(arg);
  if (mode == "stop") {
    ::raise(SIGSTOP);
    return record(arg);
  }
  return 2;
}
