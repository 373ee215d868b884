#include "platform/system/activity.hpp"

#include <pthread.h>

#include <string>

namespace node_lib::platform {

namespace {
class NoOsActivity final : public ActivityAssertion {
 public:
  void begin(std::uint64_t, std::string_view) override {}
  void end() override {}
};
}  // namespace

std::unique_ptr<ActivityAssertion> make_os_activity() { return std::make_unique<NoOsActivity>(); }

void set_current_thread_name(std::string_view name) {
  // TASK_COMM_LEN is 16 including the terminator; pthread_setname_np refuses anything longer.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace node_lib::platform
