// What the node and its run host say to each other over their packet socket: one message a request
// or a report, each in one or more packets, the descriptors of a start attached to its first packet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fd.hpp"

namespace node_lib::platform::run_host_messages {

// How a started child's standard stream is set up.
enum class Stream : std::uint8_t {
  inherit,  // the run host's own, which is the node's
  passed,   // the next of the descriptors that came with the start
  null,     // /dev/null
};

// The node's requests.
struct Start {
  std::uint64_t id = 0;
  bool new_process_group = false;
  Stream streams[3] = {Stream::inherit, Stream::inherit, Stream::inherit};
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string working_dir;  // empty: the run host's
};
struct Signal {
  std::uint64_t request = 0;
  std::uint64_t child = 0;  // a start's id
  int signal = 0;
  bool group = false;
};
// The node holds the child's group no longer: a leader that has ended may be reaped.
struct Release {
  std::uint64_t child = 0;
};
// Everything below the run host is ended, then the run host ends.
struct End {};

// The run host's reports.
struct Started {
  std::uint64_t id = 0;
  pid_t pid = 0;
  int error = 0;  // the exec's errno; 0 when the child runs
};
struct Signalled {
  std::uint64_t request = 0;
  int error = 0;
};
// A started child ended (waitid's si_code and si_status).
struct Exited {
  std::uint64_t child = 0;
  int code = 0;
  int status = 0;
};

using Message = std::variant<Start, Signal, Release, End, Started, Signalled, Exited>;

// Sends `message` with `fds` (a Start's passed streams, in order); 0 or the errno.
int send(int socket, const Message& message, const std::vector<int>& fds = {});

struct Received {
  Message message;
  std::vector<Fd> fds;
};
// The next message; nothing at the end of the link. A malformed or cut message is `error` (errno).
std::optional<Received> receive(int socket, int& error);

}  // namespace node_lib::platform::run_host_messages
