#include "core/lifecycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/device_id.hpp"
#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "support/race.hpp"

namespace node_lib::lib {

namespace asio = boost::asio;
using work_gate::DeviceWorkGate;

// ---------------------------------------------------------------------------------------------------
// Run state.

struct NodeState::Shared {
  mutable std::mutex running_m;
  bool running = false;
  bool start_claimed = false;  // under running_m: a start is between its check and its commit
  std::uint64_t controls = 0;  // under running_m: stops and sign-outs begun
  bool quitting = false;       // under running_m
  std::size_t in_flight = 0;   // under running_m: starts, stops and sign-outs under way
  // Written after every control begins, so a start waiting on its sign-in hears of it.
  async::WatchSender<std::uint64_t> control_watch = async::make_watch<std::uint64_t>(0).first;

  std::mutex stop_m;
  std::optional<async::WatchSender<bool>> stop_signal;
};

NodeState::NodeState() : shared_(std::make_shared<Shared>()) {}

bool NodeState::running() const {
  std::lock_guard lock(shared_->running_m);
  return shared_->running;
}

bool NodeState::try_claim_start() {
  std::lock_guard lock(shared_->running_m);
  if (shared_->running || shared_->start_claimed) return false;
  shared_->start_claimed = true;
  return true;
}

void NodeState::release_start_claim() {
  std::lock_guard lock(shared_->running_m);
  shared_->start_claimed = false;
}

void NodeState::mark_running() {
  std::lock_guard lock(shared_->running_m);
  shared_->running = true;
  shared_->start_claimed = false;
}

std::uint64_t NodeState::controls() const {
  std::lock_guard lock(shared_->running_m);
  return shared_->controls;
}

void NodeState::begin_control(const DeviceWorkGate& gate) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(shared_->running_m);
    count = ++shared_->controls;
    gate.begin_drain();
  }
  shared_->control_watch.send(count);
}

void NodeState::begin_quit(const DeviceWorkGate& gate) {
  {
    std::lock_guard lock(shared_->running_m);
    shared_->quitting = true;
  }
  begin_control(gate);
}

bool NodeState::quitting() const {
  std::lock_guard lock(shared_->running_m);
  return shared_->quitting;
}

bool NodeState::settled() const {
  std::lock_guard lock(shared_->running_m);
  return !shared_->running && !shared_->start_claimed && shared_->in_flight == 0;
}

async::WatchReceiver<std::uint64_t> NodeState::control_changes() const { return shared_->control_watch.subscribe(); }

NodeState::InFlight::InFlight(const NodeState& state) : shared_(state.shared_) {
  std::lock_guard lock(shared_->running_m);
  ++shared_->in_flight;
}

NodeState::InFlight::~InFlight() {
  std::lock_guard lock(shared_->running_m);
  --shared_->in_flight;
}

bool NodeState::commit_start(std::uint64_t controls_seen, async::WatchSender<bool> stop, const DeviceWorkGate& gate) {
  std::optional<async::WatchSender<bool>> old;
  {
    std::lock_guard lock(shared_->running_m);
    if (shared_->controls != controls_seen || shared_->quitting) return false;
    {
      // The one place both locks are held, always in this order.
      std::lock_guard stop_lock(shared_->stop_m);
      old = std::exchange(shared_->stop_signal, std::move(stop));
    }
    shared_->running = true;
    shared_->start_claimed = false;
    gate.resume();
  }
  // An earlier loop's sender goes here, outside the locks, without being fired.
  return true;
}

void NodeState::mark_stopped() {
  std::lock_guard lock(shared_->running_m);
  shared_->running = false;
}

bool NodeState::fire_stop_signal() {
  std::optional<async::WatchSender<bool>> taken;
  {
    std::lock_guard lock(shared_->stop_m);
    taken = std::exchange(shared_->stop_signal, std::nullopt);
  }
  if (!taken) return false;
  taken->send(true);
  return true;
}

bool NodeState::discard_stop_signal() {
  std::optional<async::WatchSender<bool>> old;
  {
    std::lock_guard lock(shared_->stop_m);
    old = std::exchange(shared_->stop_signal, std::nullopt);
  }
  return old.has_value();
}

// ---------------------------------------------------------------------------------------------------
// Control status.

nlohmann::json control_status(ControlCommand command) {
  struct Payload {
    const char* phase;
    const char* message;
    bool accepting;
  };
  Payload p{};
  bool running = true;
  switch (command) {
    case ControlCommand::drain:
      p = {"draining", "Finishing active work; no new jobs will be claimed", false};
      break;
    case ControlCommand::resume:
      p = {"idle", "Waiting for work", true};
      break;
    case ControlCommand::stop:
      p = {"draining", "Stopping after current work", false};
      break;
    case ControlCommand::sign_out:
      p = {"draining", "Canceling active work and signing out", false};
      break;
    case ControlCommand::stopped:
      p = {"stopped", "stopped", false};
      running = false;
      break;
  }
  return nlohmann::json{{"accepting", p.accepting}, {"message", p.message}, {"phase", p.phase}, {"running", running}};
}

namespace {

void announce(const app::AppHandle& app, ControlCommand command) {
  app.emit(event_sink::kNodeControlStatus, control_status(command));
}

// Clears the running flag however the session task ends (returned, threw, or its frame destroyed
// with the executor), so the node is never marked running without a loop. The loop's stop signal
// goes first, while no other start can have replaced it: a stop that comes later finds no session
// and reports itself done, and a signal already gone means a stop or sign-out took it, whose end
// the session task reports. Taking and dropping share one lock, so exactly one of them reports.
struct RunningGuard {
  NodeState state;
  bool& stop_taken;
  ~RunningGuard() {
    stop_taken = !state.discard_stop_signal();
    state.mark_stopped();
  }
};

async::Awaitable<void> session_task(app::AppHandle app, NodeState state, app::NodeConfig config,
                                    async::WatchReceiver<bool> stop, DeviceWorkGate gate) {
  bool stop_taken = false;
  {
    RunningGuard guard{state, stop_taken};
    try {
      // No loop installed (tests of the controls alone): the session ends at once.
      if (app.session_loop) {
        auto loop = app.session_loop(app, std::move(config), std::move(stop), std::move(gate));
        co_await std::move(loop);
      }
    } catch (const std::exception& e) {
      // An internal fault of the loop: the node still stops cleanly and says why.
      app.emit(event_sink::kNodeLog, nlohmann::json{{"level", "error"}, {"message", e.what()}});
    }
  }
  app.emit(event_sink::kNodeStatus,
           nlohmann::json{{"connected", false}, {"message", "stopped"}, {"running", false}});
  // A stop or sign-out ended this session: that stop is now complete. A loop that ended by itself
  // leaves the control status alone (its own status says why).
  if (stop_taken) announce(app, ControlCommand::stopped);
}

// Ends at the next stop, sign-out or quit. The state outlives every start, so its writer does too.
async::Awaitable<void> control_begun(async::WatchReceiver<std::uint64_t> changes) {
  (void)co_await changes.changed();
}

// Releases a start claim unless the start got as far as marking the node running.
class StartClaim {
 public:
  explicit StartClaim(NodeState state) : state_(std::move(state)) {}
  ~StartClaim() {
    if (!committed_) state_.release_start_claim();
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  bool commit(std::uint64_t controls_seen, async::WatchSender<bool> stop, const DeviceWorkGate& gate) {
    committed_ = state_.commit_start(controls_seen, std::move(stop), gate);
    return committed_;
  }

 private:
  NodeState state_;
  bool committed_ = false;
};

}  // namespace

namespace {

// What marks a start's failure to save its files, below the error's own text.
constexpr char kNotSaved[] = "the start's files could not be saved";

Error not_saved(Error error) {
  std::string text = error.message();
  return std::move(error).context(kNotSaved).context(std::move(text));
}

}  // namespace

bool start_could_not_save(const Error& error) {
  return error.cause() != nullptr && error.cause()->message() == kNotSaved;
}

// ---------------------------------------------------------------------------------------------------
// Commands.

async::Awaitable<Status> start_node(app::AppHandle app, NodeState state, DeviceWorkGate gate,
                                    std::string device_name, std::vector<std::string> models,
                                    std::optional<std::string> relay_url) {
  const NodeState::InFlight in_flight(state);
  if (state.quitting()) co_return Error(std::string(kStoppedWhileStarting));
  // A stop or sign-out from here on wins over this start, also one that comes during the refresh.
  async::WatchReceiver<std::uint64_t> control_changes = state.control_changes();
  const std::uint64_t controls = state.controls();
  const node_files::NodeFiles files(app.config_dir);
  Result<std::filesystem::path> token = files.sign_in();
  if (!token) co_return std::move(token).error();

  // A control ends the wait at once; a refresh under way runs on by itself, so its rotated sign-in
  // is still saved.
  std::filesystem::path fresh_path = *token;
  auto loading = deviceauth::load_fresh(std::move(fresh_path));
  auto overtaken = control_begun(std::move(control_changes));
  std::optional<Result<deviceauth::TokenSet>> loaded =
      co_await async::value_unless(std::move(loading), std::move(overtaken));
  if (!loaded) co_return Error(std::string(kStoppedWhileStarting));
  Result<deviceauth::TokenSet> signed_in = std::move(*loaded);
  if (!signed_in) co_return Error(deviceauth::user_auth_error(signed_in.error().message()));

  // Claimed here and held until the node is marked running: a second start that overlaps this one
  // is refused instead of starting a second loop.
  if (!state.try_claim_start()) co_return Error(std::string(kAlreadyRunning));
  StartClaim claim(state);

  const std::string url = relay_url.value_or(config::default_relay_url());
  // File work, off the node executor: the settings rewritten, then the device identifier. No
  // identifier is made when the settings could not be saved.
  auto work = [files, device_name, models, url, events = app.events]() -> Result<std::string> {
    config::NodePreferences prefs = config::load_preferences(files);
    prefs.device_name = device_name;
    prefs.models = models;
    prefs.relay_url = url;
    Result<config::NodePreferences> saved = config::save_preferences(files, std::move(prefs), events.get());
    if (!saved) return std::move(saved).error();
    return load_or_create_device_id(files);
  };
  Result<std::string> device_id = co_await async::run_blocking(std::move(work));
  if (!device_id) co_return not_saved(std::move(device_id).error());

  auto [stop_tx, stop_rx] = async::make_watch(false);
  if (!claim.commit(controls, std::move(stop_tx), gate)) co_return Error(std::string(kStoppedWhileStarting));
  // The gate takes work again: said so, or the page would go on showing the drain of an earlier stop
  // or sign-out while the node works.
  announce(app, ControlCommand::resume);

  app::NodeConfig config{url, std::move(*token), std::move(device_name), std::move(*device_id),
                         std::move(models)};
  async::Executor ex = app.executor;
  if (!ex) ex = co_await asio::this_coro::executor;
  auto task = session_task(app, state, std::move(config), std::move(stop_rx), gate);
  asio::co_spawn(ex, std::move(task), asio::detached);
  co_return Status{};
}

async::Awaitable<void> stop_node(app::AppHandle app, NodeState state, DeviceWorkGate gate) {
  const NodeState::InFlight in_flight(state);
  state.begin_control(gate);
  announce(app, ControlCommand::stop);
  // A model plan would keep the device model after model: the session's end cancels it now, as a
  // sign-out does. Read after the drain, so no plan can take the device after this look.
  const work_gate::WorkGateState holder = gate.current();
  bool fired = holder.source == work_gate::kSourceRelay && holder.job_id.starts_with(work_gate::kModelPlanHolder) &&
               state.fire_stop_signal();
  // Ends as soon as no work holds the device, although the gate admits no new work.
  work_gate::WorkPermit permit = co_await gate.acquire(work_gate::kSourceNodeControl, "stop-after-current");
  fired = state.fire_stop_signal() || fired;
  permit.release();
  // Without a session there is nothing to wait for; with one, its end reports the stop.
  if (!fired) announce(app, ControlCommand::stopped);
}

async::Awaitable<void> force_stop_node(app::AppHandle app, NodeState state, DeviceWorkGate gate) {
  state.begin_control(gate);
  announce(app, ControlCommand::sign_out);
  // Fired before the wait: the session's end cancels the running work instead of letting it finish.
  const bool fired = state.fire_stop_signal();
  work_gate::WorkPermit permit = co_await gate.acquire(work_gate::kSourceNodeControl, "force-stop");
  permit.release();
  if (!fired) announce(app, ControlCommand::stopped);
}

async::Awaitable<Status> sign_out(app::AppHandle app, NodeState state, DeviceWorkGate gate) {
  const NodeState::InFlight in_flight(state);
  auto stopping = force_stop_node(app, state, gate);
  co_await std::move(stopping);

  const node_files::NodeFiles files(app.config_dir);
  Result<std::filesystem::path> token = files.sign_in();
  if (!token) co_return std::move(token).error();
  auto work = [files, sign_in_file = std::move(*token)]() -> Status {
    // Also ends every refresh still under way, which would otherwise save the sign-in again.
    deviceauth::forget(sign_in_file);
    return config::remove_legacy_direct_executor_state(files);
  };
  Status removed = co_await async::run_blocking(std::move(work));
  co_return removed;
}

void drain_node(const app::AppHandle& app, const DeviceWorkGate& gate) {
  gate.begin_drain();
  announce(app, ControlCommand::drain);
}

void resume_node(const app::AppHandle& app, const DeviceWorkGate& gate) {
  gate.resume();
  announce(app, ControlCommand::resume);
}

bool node_running(const NodeState& state) { return state.running(); }

}  // namespace node_lib::lib
