// The node's run state and its lifecycle commands: start, stop, sign-out, drain, resume and the
// running query, each control announced to the page with "node:control-status". One session loop
// runs at a time; stopping it is always done by firing its stop signal, after which the loop ends by
// itself and its task clears the running flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "platform/files/config_dir.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"
#include "support/watch.hpp"
#include "core/work_gate.hpp"

namespace node_lib::lib {

inline constexpr std::string_view kAlreadyRunning = "node already running";
// A start that a stop or sign-out overtook before it got its session going.
inline constexpr std::string_view kStoppedWhileStarting = "node stopped while starting";

// The process-wide run state. Copies share it (the session task keeps one). Each field has its own
// lock, held only to read or write that field, never across a wait. Thread-safe.
class NodeState {
 public:
  NodeState();

  // True from a successful start until the session task it started has ended.
  bool running() const;

  // Claims the right to start: refused while a loop is marked running or another start holds the
  // claim, so overlapping starts can never both start a loop. The claim is not yet "running".
  bool try_claim_start();
  // Gives up a claim after a failed start.
  void release_start_claim();
  // Turns the claim into the running state.
  void mark_running();
  // The program is ending: from now on no start commits (nor begins), and a control is begun as for a
  // stop, so a start under way is overtaken.
  void begin_quit(const work_gate::DeviceWorkGate& gate);
  bool quitting() const;
  // True while nothing of the node's own is under way: no loop marked running, no start, no stop or
  // sign-out between its first step and its end. The program waits for it before it ends.
  bool settled() const;
  // Stops and sign-outs so far. A start notes it before it signs in; one that came since wins over it.
  std::uint64_t controls() const;
  // A stop or sign-out begins: counted, and the gate closed to new work in the same step, so a start
  // that commits either comes before it (and its loop gets the stop signal) or sees it.
  void begin_control(const work_gate::DeviceWorkGate& gate);
  // Turns the claim into the running state, puts `stop` in place and reopens the gate, all in one
  // step, unless a stop or sign-out has begun since `controls_seen`: then false and nothing changes.
  bool commit_start(std::uint64_t controls_seen, async::WatchSender<bool> stop, const work_gate::DeviceWorkGate& gate);
  // Called by the session task, the only writer of `false`, when its loop has returned.
  void mark_stopped();
  // A receiver woken by every stop, sign-out or quit that begins from now on.
  async::WatchReceiver<std::uint64_t> control_changes() const;


  // Takes the sender out and, if there was one, sets the signal to true. True when one was fired.
  bool fire_stop_signal();
  // Drops the sender unfired: its loop has ended, so a later stop finds nothing to stop. False when
  // there was none left (a stop or sign-out took it).
  bool discard_stop_signal();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;

 public:
  // Held by a start, stop or sign-out for its whole run, so `settled` sees it.
  class InFlight {
   public:
    explicit InFlight(const NodeState& state);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::shared_ptr<Shared> shared_;
  };
};

// "node:control-status" payloads; `stopped` is sent once a stop or sign-out has ended the session
// (or found none to end), so the page does not go on showing the drain that began it.
enum class ControlCommand { drain, resume, stop, sign_out, stopped };
nlohmann::json control_status(ControlCommand command);

// Signs in (the saved sign-in, refreshed when due), saves the settings with the given device name,
// models and relay URL (the built-in default relay URL when none is given), reads or creates the
// device identifier, reopens the gate (announced as a resume) and starts the session task on
// `app.executor`. Errors: the configuration directory's text, the sign-in error without its prefix,
// "node already running", or the settings writer's text; "node stopped while starting" when a stop or
// sign-out began while it was under way (it wins: no session, the gate as it left it). A failure leaves the node stopped and
// changes nothing after the step that failed. The configuration directory is resolved once; its
// files are read and written on the blocking pool.
async::Awaitable<Status> start_node(app::AppHandle app, NodeState state, work_gate::DeviceWorkGate gate,
                                    std::string device_name, std::vector<std::string> models,
                                    std::optional<std::string> relay_url);

// True for start_node's failure to save the settings or the device identifier (a read-only or full
// configuration directory, say): the error's text is the writer's, unchanged.
bool start_could_not_save(const Error& error);

// Drains, waits until running work has released the device, then fires the stop signal; a model plan
// holding the device is not waited out: the signal is fired first, and the session's end cancels it.
// Never fails.
// The stopped control status follows when the session has ended (at once when none ran).
async::Awaitable<void> stop_node(app::AppHandle app, NodeState state, work_gate::DeviceWorkGate gate);

// Drains and fires the stop signal at once (the session's end cancels running work), then waits
// until the device is free.
async::Awaitable<void> force_stop_node(app::AppHandle app, NodeState state,
                                       work_gate::DeviceWorkGate gate);

// force_stop_node, then deletes the saved sign-in (a missing file is no failure) and the legacy
// executor state, on the blocking pool. Errors: the configuration directory's text, the legacy
// removal's text.
async::Awaitable<Status> sign_out(app::AppHandle app, NodeState state, work_gate::DeviceWorkGate gate);

// Closes the gate to new work; running work goes on.
void drain_node(const app::AppHandle& app, const work_gate::DeviceWorkGate& gate);
// Opens the gate again.
void resume_node(const app::AppHandle& app, const work_gate::DeviceWorkGate& gate);
bool node_running(const NodeState& state);

}  // namespace node_lib::lib
