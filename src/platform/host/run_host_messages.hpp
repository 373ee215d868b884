// What the node and its run host say to each other over their packet socket: one message a request
// or a report, each in one or more packets, the descriptors of a start attached to its first packet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fd.hpp"
#include "platform/host/packet_socket.hpp"

namespace node_lib::platform::run_host_messages {

// How long the run host's own end may take: what a killed child that is slow to die gets (the
// node's run_host::kEndLimit).
inline constexpr std::chrono::milliseconds kEndLimit{10'000};
// How long the rest of a message larger than one packet may take after its first packet.
inline constexpr std::chrono::milliseconds kRestLimit{2'000};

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
// Everything below the run host is ended, then the run host ends; answered with Ending at once.
struct End {};
// Is the run host there? Answered with Pong.
struct Ping {
  std::uint64_t request = 0;
};

// The run host's reports.
struct Started {
  std::uint64_t id = 0;
  pid_t pid = 0;
  int error = 0;     // the exec's errno; 0 when the child runs
  std::string mark;  // its start mark, read while it is surely the run host's child
};
// Answers a Signal whose request is not 0.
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

struct Pong {
  std::uint64_t request = 0;
};
// The end has begun.
struct Ending {};
// A process became the run host's child without being one of its starts (a run's orphan), with its
// start mark read while it is the run host's child.
struct Adopted {
  pid_t pid = 0;
  std::string mark;
};
// An adopted child has been reaped.
struct Gone {
  pid_t pid = 0;
};

using Message = std::variant<Start, Signal, Release, End, Ping, Started, Signalled, Exited, Pong, Ending, Adopted, Gone>;

// A message as its packets: the first starts with the whole message's size.
std::vector<std::string> packets(const Message& message);
// Sends `message` with `fds` (a Start's passed streams, in order) on the first packet; 0 or the
// errno. Blocking, or until `deadline`.
int send(int socket, const Message& message, const std::vector<int>& fds = {}, const Deadline* deadline = nullptr);
int send_packets(int socket, const std::vector<std::string>& packets, const std::vector<int>& fds,
                 const Deadline* deadline = nullptr);

struct Received {
  Message message;
  std::vector<Fd> fds;
};
// The next message; nothing at the end of the link (`error` 0) or when none could be read: a link
// that failed (its errno) or a message that does not fit, which the link survives: one cut short
// (E2BIG), its descriptors cut (EINVAL), its rest not in within kRestLimit (ETIMEDOUT), or one that
// makes no sense (EPROTO). `failed_start` then names the Start it was, when its head says so.
std::optional<Received> receive(int socket, int& error, std::optional<std::uint64_t>* failed_start = nullptr);
// Whether `error` from receive() is a message the link survives, not the link's failure.
bool survivable(int error);

}  // namespace node_lib::platform::run_host_messages
