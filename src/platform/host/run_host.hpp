// The node's side of its run host: the small program of ours (ostrel-node-run-host) that starts every
// child `spawn()` starts, is their parent and the only subreaper below the node, signals them on the
// node's word, reports their ends, and ends everything below it when the node ends or dies. So the
// node itself adopts nothing and ends only what it started itself. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_process.hpp"
#include "support/result.hpp"

namespace node_lib::platform::run_host {

inline constexpr std::string_view kProgram = "ostrel-node-run-host";

// What every wait for a child of a run host that died ends with.
inline constexpr std::string_view kHostEnded = "the run host ended before the child's exit was known";
// What a start ends with when its run host ended, or was given up, before it answered.
inline constexpr std::string_view kStartLost = "the run host ended before the start was answered";

// How long an exchange with the run host may take as a whole (a request's send and its answer), and
// how often it is asked whether it is there while it has children; one that misses the first is
// killed, with what it ran, and the next start starts a new one. For tests; set before its start.
struct Limits {
  std::chrono::milliseconds answer{5000};
  std::chrono::milliseconds liveness{2000};
};
void use_limits(Limits limits);

// How long the run host's own end may take (a killed child that is slow to die).
inline constexpr std::chrono::milliseconds kEndLimit{10'000};

// What a quit gives the run host to end: its own bound, and a little for its exit; it is killed only
// after that.
inline constexpr std::chrono::milliseconds kQuitWait = kEndLimit + std::chrono::seconds(1);

// The run host program, process-wide; set once at start-up, before the first child. Empty: every
// start fails.
void use_program(std::filesystem::path program);

// Where warnings go (a run host that died or could not be started), once each; standard error when
// none is set.
void on_warning(std::function<void(const std::string&)> warn);

// Starts the run host unless it runs; its start's failure, "<path>: <os error>" (`os_error` set).
Status start(int* os_error = nullptr);

// The run host's process id while it runs.
std::optional<pid_t> process_id();

// Tells the run host to end everything below it, and waits up to `limit` for it to have ended (up to
// the answer limit for its word that it has begun); killed after that. Never waits for a send under
// way. Later starts start a new one. Returns how many of its starts were running.
std::size_t end(std::chrono::milliseconds limit);

// For spawn(): one child, as the run host is to start it.
struct StartRequest {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string working_dir;
  bool new_process_group = false;
  // -1: the run host's own (the node's); -2: /dev/null; else a descriptor passed for the stream.
  int streams[3] = {-1, -1, -1};
};
// Called once with the child's end (from another thread): its status, or kHostEnded.
using ExitHandler = std::function<void(Result<ExitStatus>)>;

struct Link;
// A child the run host started: its id there, its process id, and the run host that started it.
struct StartedChild {
  std::uint64_t id = 0;
  pid_t pid = 0;
  std::shared_ptr<Link> link;
};
// Starts a child; `on_exit` is called once it has ended. A failure is the exec's text ("No such file
// or directory (os error 2)") or the run host's. The child is in the child records (child_records.hpp)
// from the reply until its end, a group leader until its release.
Result<StartedChild> start_child(const StartRequest& request, ExitHandler on_exit, int* os_error);

// The signal to the child alone or to the group it leads, handed to the run host's link without
// waiting; nothing once it has been reaped (or its run host has ended).
Status signal_child(const StartedChild& child, int signal, bool group);

// The node holds the group the child leads no longer: the run host may reap it once it has ended.
void release_child(const StartedChild& child);

}  // namespace node_lib::platform::run_host
