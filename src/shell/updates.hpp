// The update integration without the toolkit: where the update framework and its signing key lie
// beside the program, loading and starting the framework, the delegate that answers its callbacks,
// and the update permit, the device work gate's single permit held for the updater so that a
// relaunch or an installation never cuts off a job.
//
// Everything here runs on the program's main thread (the framework calls the delegate there, the
// retry timer fires there); only the permit's slot is locked, since the gate is shared with the
// node's tasks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_gate.hpp"
#include "platform/system/shared_library.hpp"
#include "shell/updater_interface.h"
#include "support/result.hpp"

namespace node_lib::updates {

// The installation beside the program: the framework in the program's private frameworks folder,
// and the update-signing public key in a file next to the program.
inline constexpr std::string_view kFrameworksFolder = "frameworks";
inline constexpr std::string_view kFrameworkFile = "libostrel-updater.so";
inline constexpr std::string_view kPublicKeyFile = "update-public-key";

inline constexpr std::string_view kCheckForUpdatesId = "node_check_for_updates";
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";
inline constexpr std::chrono::milliseconds kRetryInterval{1000};

inline constexpr std::string_view kLoadFailed = "could not load the update framework";
inline constexpr std::string_view kStartFailed = "could not start the update framework";

struct Installation {
  std::optional<std::string> public_key;                // none: the key is missing or blank
  std::optional<std::filesystem::path> frameworks_dir;  // none: the program's place is unknown

  // Reads the key file beside `executable` (trimmed; at most 64 KiB are read).
  static Installation beside(const std::optional<std::filesystem::path>& executable);
};

// A piece of the framework's work lent to the delegate: invoked at most once, handed back exactly
// once when dropped.
class FrameworkBlock {
 public:
  explicit FrameworkBlock(NodeUpdaterBlock block) : block_(block) {}
  FrameworkBlock(FrameworkBlock&& o) noexcept;
  FrameworkBlock& operator=(FrameworkBlock&& o) noexcept;
  FrameworkBlock(const FrameworkBlock&) = delete;
  FrameworkBlock& operator=(const FrameworkBlock&) = delete;
  ~FrameworkBlock() { give_back(); }

  void invoke();

 private:
  void give_back() noexcept;
  NodeUpdaterBlock block_;
};

// A repeating timer on the main loop; destroying it stops it, also from inside its own tick.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};
using TimerFactory =
    std::function<std::unique_ptr<RepeatingTimer>(std::chrono::milliseconds every, std::function<void()> tick)>;

// The update permit's slot and the gate it is taken from. Reserving never waits; a reservation
// while the permit is held takes no second one.
class UpdateReservation {
 public:
  // Keeps a handle on `gate`; the first gate kept stays.
  void keep_gate(const work_gate::DeviceWorkGate& gate);
  // True when the update permit is held (now or already).
  bool reserve() noexcept;
  // Releases the permit if one is held: the gate goes back to idle, or to draining.
  void release() noexcept;

 private:
  std::mutex gate_mutex_;
  std::optional<work_gate::DeviceWorkGate> gate_;
  std::mutex permit_mutex_;
  std::optional<work_gate::WorkPermit> permit_;
};

// The process's update permit, behind node_updates_reserve_idle_node/node_updates_release_node.
UpdateReservation& process_reservation();

// Answers the framework's callbacks. A relaunch, and an installation on quit, go ahead only once the
// update permit is held; until then the reservation is retried on one repeating timer.
class UpdateDelegate {
 public:
  UpdateDelegate(std::function<bool()> reserve, std::function<void()> release, TimerFactory timers);
  UpdateDelegate(const UpdateDelegate&) = delete;
  UpdateDelegate& operator=(const UpdateDelegate&) = delete;

  // Installs at once when the permit is held, else once a retry gets it. Always in charge (true).
  bool will_install_on_quit(FrameworkBlock install_now);
  // False (relaunch now) when the permit is held; otherwise true, and the relaunch is invoked once
  // a retry gets the permit.
  bool should_postpone_relaunch(FrameworkBlock relaunch);
  // Stops the retries, drops what waited and releases the permit.
  void did_finish_update_cycle();

  bool waiting() const { return timer_ != nullptr; }

  // The C form handed to the framework; this object must outlive the framework's use of it.
  NodeUpdaterDelegate interface();

 private:
  void wait_for_permit(FrameworkBlock block);
  void retry();

  std::function<bool()> reserve_;
  std::function<void()> release_;
  TimerFactory timers_;
  std::vector<FrameworkBlock> waiting_;
  std::unique_ptr<RepeatingTimer> timer_;
};

// A loaded framework library: its three entry points.
class Framework {
 public:
  static Result<Framework> load(const std::filesystem::path& library);
  // The framework's own failure text on error.
  Status start(const std::string& public_key, const NodeUpdaterDelegate& delegate) const;
  bool can_check() const;
  void check() const;

 private:
  Framework(platform::SharedLibrary library, NodeUpdaterStartFn start, NodeUpdaterCanCheckFn can_check,
            NodeUpdaterCheckFn check)
      : library_(std::move(library)), start_(start), can_check_(can_check), check_(check) {}
  platform::SharedLibrary library_;
  NodeUpdaterStartFn start_;
  NodeUpdaterCanCheckFn can_check_;
  NodeUpdaterCheckFn check_;
};

// One updater: started at most once, then kept with its delegate for the life of the process.
class Updater {
 public:
  // `log` writes one line to the program's log; `reserve` and `release` are the update permit's.
  Updater(std::function<void(const std::string&)> log, TimerFactory timers, std::function<bool()> reserve,
          std::function<void()> release);

  // True when the updater runs. A missing key or frameworks folder is silent; a framework that
  // cannot be loaded or refuses to start is one log line.
  bool start(const Installation& installation);
  // A user-initiated check, only when the framework can begin one now.
  void check_for_updates();

  bool started() const { return framework_.has_value(); }

 private:
  std::function<void(const std::string&)> log_;
  TimerFactory timers_;
  std::function<bool()> reserve_;
  std::function<void()> release_;
  std::unique_ptr<UpdateDelegate> delegate_;
  std::optional<Framework> framework_;  // set only once started
};

}  // namespace node_lib::updates

// The node's half of the plain exported functions between the program and its update glue. They
// use the process's update permit and never let a failure escape.
extern "C" bool node_updates_reserve_idle_node() noexcept;
extern "C" void node_updates_release_node() noexcept;
