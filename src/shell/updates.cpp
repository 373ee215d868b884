/*
 * Lets a separately loaded update framework install or relaunch only while the process holds the
 * work gate's update permit. Updater loads the library, hands it a delegate in C form and keeps
 * both once the start succeeds. The framework's callbacks arrive in three C functions that recover
 * the delegate from the context pointer; the delegate tries to reserve, and either goes ahead or
 * parks the block while one timer retries. The end of a cycle drops parked blocks and gives the
 * permit back. The process-wide reservation refuses until a gate has been kept.
 */
#include "shell/updates.hpp"

#include <array>
#include <fstream>
#include <utility>

#include "support/trim.hpp"

namespace node_lib::updates {

namespace {

// A longer file is cut, not refused: of 70,000 bytes the first 65,536 are used.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

// An unreadable file and a blank one give the same empty result, which Updater::start takes as no
// updater, without a log line.
std::optional<std::string> read_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxKeyBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short file ends the read early, so the count decides the length: 45 bytes read shrink the
  // buffer from 65,536 to 45. Otherwise the key would carry trailing zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string_view key = text::trim_unicode(bytes);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// The pointer is the `this` that interface() stored, so the delegate must stay at its address;
// Updater keeps it on the heap for that.
UpdateDelegate& delegate_of(void* context) { return *static_cast<UpdateDelegate*>(context); }

// The framework's calls: no exception may cross back into it.
int will_install_on_quit(void* context, NodeUpdaterBlock install_now) noexcept {
  // Owned before the try begins, so the block's release is not lost when the delegate throws.
  FrameworkBlock block(install_now);
  try {
    return delegate_of(context).will_install_on_quit(std::move(block)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int should_postpone_relaunch(void* context, NodeUpdaterBlock relaunch) noexcept {
  FrameworkBlock block(relaunch);
  try {
    return delegate_of(context).should_postpone_relaunch(std::move(block)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void did_finish_update_cycle(void* context, int /*check*/, const char* /*error*/) noexcept {
  // The framework shows its own errors; the node neither reports nor records them.
  try {
    delegate_of(context).did_finish_update_cycle();
  } catch (...) {
  }
}

}  // namespace

// A bare program name has no parent path and gives an empty Installation. For /opt/n/node the key
// is read from /opt/n/update-public-key.
Installation Installation::beside(const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return Installation{};
  const std::filesystem::path dir = executable->parent_path();
  return Installation{
      .public_key = read_key(dir / kPublicKeyFile),
      .frameworks_dir = dir / kFrameworksFolder,
  };
}

// The source is left with null pointers, so its destructor releases nothing and the block keeps
// one owner.
FrameworkBlock::FrameworkBlock(FrameworkBlock&& o) noexcept : block_(std::exchange(o.block_, NodeUpdaterBlock{})) {}

FrameworkBlock& FrameworkBlock::operator=(FrameworkBlock&& o) noexcept {
  if (this != &o) {
    // The block held so far goes back before it is overwritten; the self-check keeps an object
    // from releasing what it is to keep.
    give_back();
    block_ = std::exchange(o.block_, NodeUpdaterBlock{});
  }
  return *this;
}

void FrameworkBlock::invoke() {
  if (block_.invoke == nullptr) return;
  // Cleared before the call, so a nested or second invoke does nothing. The release stays due
  // until the block is dropped.
  auto* const run = std::exchange(block_.invoke, nullptr);
  run(block_.context);
}

void FrameworkBlock::give_back() noexcept {
  if (block_.release == nullptr) return;
  auto* const release = std::exchange(block_.release, nullptr);
  // After its release the context may be gone, so invoking is ruled out first.
  block_.invoke = nullptr;
  release(block_.context);
}

void UpdateReservation::keep_gate(const work_gate::DeviceWorkGate& gate) {
  const std::lock_guard lock(gate_mutex_);
  if (!gate_) gate_ = gate;
}

bool UpdateReservation::reserve() noexcept {
  try {
    // Held across the whole attempt, so two callers cannot both take a permit. The gate is copied
    // out under its own lock, which is free again before the gate is asked.
    const std::lock_guard lock(permit_mutex_);
    if (permit_) return true;
    std::optional<work_gate::DeviceWorkGate> gate;
    {
      const std::lock_guard gate_lock(gate_mutex_);
      gate = gate_;
    }
    if (!gate) return false;
    permit_ = gate->try_reserve_update();
    return permit_.has_value();
  } catch (...) {
    return false;
  }
}

void UpdateReservation::release() noexcept {
  try {
    const std::lock_guard lock(permit_mutex_);
    std::optional<work_gate::WorkPermit> permit = std::move(permit_);
    // A moved-from optional still counts as holding a value; without this reset the next reserve()
    // would report a permit that has gone.
    permit_.reset();
    permit.reset();
  } catch (...) {
  }
}

UpdateReservation& process_reservation() {
  // Never destroyed: the permit stays held until the process ends.
  static auto* const reservation = new UpdateReservation;
  return *reservation;
}

UpdateDelegate::UpdateDelegate(std::function<bool()> reserve, std::function<void()> release, TimerFactory timers)
    : reserve_(std::move(reserve)), release_(std::move(release)), timers_(std::move(timers)) {}

// The block is invoked here or later from retry(), and the framework hears the same answer in both
// cases.
bool UpdateDelegate::will_install_on_quit(FrameworkBlock install_now) {
  if (reserve_()) {
    install_now.invoke();
  } else {
    wait_for_permit(std::move(install_now));
  }
  return true;
}

bool UpdateDelegate::should_postpone_relaunch(FrameworkBlock relaunch) {
  // The block is not invoked on this path, only handed back as the parameter ends: the zero answer
  // already lets the relaunch proceed.
  if (reserve_()) return false;  // the framework relaunches now; the permit stays held
  wait_for_permit(std::move(relaunch));
  return true;
}

void UpdateDelegate::did_finish_update_cycle() {
  // The timer stops first so that no tick can reserve again. The list is emptied before its blocks
  // are released, so a release that calls back finds nothing waiting, and the permit goes last.
  timer_.reset();
  std::vector<FrameworkBlock> dropped = std::move(waiting_);
  waiting_.clear();
  dropped.clear();
  release_();
}

void UpdateDelegate::wait_for_permit(FrameworkBlock block) {
  waiting_.push_back(std::move(block));
  // Further blocks join the running timer. It may capture `this` because the delegate owns it and
  // destroying it stops the ticks.
  if (!timer_) timer_ = timers_(kRetryInterval, [this] { retry(); });
}

// With ticks every 1000 ms, a gate that comes free 2.4 s after the timer started is taken at the
// third tick, and all parked blocks then run under that one permit.
void UpdateDelegate::retry() {
  if (!reserve_()) return;  // a job still holds the gate, or took it first: the next tick tries again
  // The state is settled before the blocks run: a block may call back into this delegate.
  std::vector<FrameworkBlock> ready = std::move(waiting_);
  waiting_.clear();
  timer_.reset();
  for (FrameworkBlock& block : ready) block.invoke();
}

NodeUpdaterDelegate UpdateDelegate::interface() {
  return NodeUpdaterDelegate{
      .context = this,
      .will_install_on_quit = &updates::will_install_on_quit,
      .should_postpone_relaunch = &updates::should_postpone_relaunch,
      .did_finish_update_cycle = &updates::did_finish_update_cycle,
  };
}

// All three symbols must resolve; the first one missing fails the load with its own error.
Result<Framework> Framework::load(const std::filesystem::path& library) {
  Result<platform::SharedLibrary> opened = platform::SharedLibrary::open(library);
  if (!opened) return opened.error();
  Result<void*> start = opened->symbol(NODE_UPDATER_START_SYMBOL);
  if (!start) return start.error();
  Result<void*> can_check = opened->symbol(NODE_UPDATER_CAN_CHECK_SYMBOL);
  if (!can_check) return can_check.error();
  Result<void*> check = opened->symbol(NODE_UPDATER_CHECK_SYMBOL);
  if (!check) return check.error();
  // The library moves in with the pointers because they point into its code and must not outlast
  // it.
  return Framework(std::move(*opened), reinterpret_cast<NodeUpdaterStartFn>(*start),
                   reinterpret_cast<NodeUpdaterCanCheckFn>(*can_check), reinterpret_cast<NodeUpdaterCheckFn>(*check));
}

Status Framework::start(const std::string& public_key, const NodeUpdaterDelegate& delegate) const {
  std::array<char, 1024> error{};
  if (start_(public_key.c_str(), &delegate, error.data(), error.size()) != 0) return Status{};
  // Bounds the text even if the buffer was filled to the end: at most 1023 characters. An
  // untouched buffer is all zeros and reads as empty.
  error.back() = '\0';
  const std::string text(error.data());
  return make_error(text.empty() ? std::string("no reason given") : text);
}

bool Framework::can_check() const { return can_check_() != 0; }

void Framework::check() const { check_(); }

Updater::Updater(std::function<void(const std::string&)> log, TimerFactory timers, std::function<bool()> reserve,
                 std::function<void()> release)
    : log_(std::move(log)), timers_(std::move(timers)), reserve_(std::move(reserve)), release_(std::move(release)) {}

// A failure leaves framework_ empty, so a later call tries again from the beginning; after a
// success further calls return at once.
bool Updater::start(const Installation& installation) {
  if (framework_) return true;
  if (!installation.public_key || !installation.frameworks_dir) return false;
  Result<Framework> framework = Framework::load(*installation.frameworks_dir / kFrameworkFile);
  if (!framework) {
    log_(std::string(kLoadFailed) + ": " + framework.error().message());
    return false;
  }
  // Made before the start because the framework receives its address there and may call it from
  // then on.
  delegate_ = std::make_unique<UpdateDelegate>(reserve_, release_, timers_);
  if (Status started = framework->start(*installation.public_key, delegate_->interface()); !started) {
    log_(std::string(kStartFailed) + ": " + started.error().message());
    delegate_.reset();
    return false;
  }
  framework_ = std::move(*framework);
  return true;
}

void Updater::check_for_updates() {
  if (!framework_) return;
  if (framework_->can_check()) framework_->check();
}

}  // namespace node_lib::updates

// Both exported functions act on the same reservation, so what this one takes the other gives
// back.
bool node_updates_reserve_idle_node() noexcept { return node_lib::updates::process_reservation().reserve(); }

void node_updates_release_node() noexcept { node_lib::updates::process_reservation().release(); }
