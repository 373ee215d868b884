// The operating system's process activity assertion (on macOS an NSProcessInfo activity). Begun and
// ended on one thread, the activity owner's.
//
// On this platform nothing is asserted: the owner thread alone stands for the activity. The macOS
// activity keeps the process out of App Nap and automatic termination while still letting the system
// sleep when idle; logind offers no lock with that meaning (its "idle" and "sleep" locks forbid idle
// sleep, which the node must not do), so no inhibitor is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace node_lib::platform {

// An activity for user-initiated work that still allows idle system sleep
// (NSActivityUserInitiatedAllowingIdleSystemSleep).
inline constexpr std::uint64_t kUserInitiatedAllowingIdleSleep = 0xEFFFFF;

class ActivityAssertion {
 public:
  virtual ~ActivityAssertion() = default;
  // Both run on the owning thread; `end` once, after `begin` returned.
  virtual void begin(std::uint64_t options, std::string_view reason) = 0;
  virtual void end() = 0;
};

// This platform's assertion (see above).
std::unique_ptr<ActivityAssertion> make_os_activity();

// Names the calling thread. The kernel keeps 15 bytes of a thread name: a longer one is cut there.
void set_current_thread_name(std::string_view name);

}  // namespace node_lib::platform
