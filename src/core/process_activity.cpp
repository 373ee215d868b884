/*
 * Keeps an operating system activity in force while a handle lives, on a thread of its own.
 * Starting blocks on a promise until that thread has begun the activity or failed. Dropping or
 * overwriting the handle sets a shared flag, wakes the thread to end the activity, and joins it.
 */
#include "core/process_activity.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace node_lib::process_activity::platform {

namespace os = node_lib::platform;

// Stands for the stop channel: the owner thread waits until the handle drops its side.
struct NodeRuntimeActivity::StopSide {
  std::mutex m;
  std::condition_variable cv;
  bool dropped = false;
};

namespace {

void owner_main(std::shared_ptr<NodeRuntimeActivity::StopSide> stop, std::promise<void> ready,
                AssertionFactory make_assertion) {
  os::set_current_thread_name(kOwnerThreadName);
  std::unique_ptr<os::ActivityAssertion> activity;
  try {
    activity = make_assertion();
    activity->begin(os::kUserInitiatedAllowingIdleSleep, kActivityReason);
  } catch (...) {
    // Covers a failing factory as well as a failing begin; the starter's get() rethrows it.
    ready.set_exception(std::current_exception());
    return;
  }
  // Only now: the caller must not go on before the activity is in force.
  ready.set_value();
  {
    std::unique_lock lock(stop->m);
    stop->cv.wait(lock, [&] { return stop->dropped; });
  }
  try {
    activity->end();
    activity.reset();
  } catch (...) {
    // Nothing can report it: the handle is being dropped. The thread still ends.
  }
}

}  // namespace

NodeRuntimeActivity::NodeRuntimeActivity(std::shared_ptr<StopSide> stop, std::thread owner)
    : stop_(std::move(stop)), owner_(std::move(owner)) {}

NodeRuntimeActivity::NodeRuntimeActivity(NodeRuntimeActivity&& o) noexcept
    : stop_(std::move(o.stop_)), owner_(std::move(o.owner_)) {
  // A moved-from optional still holds an empty thread, so without the reset held() would stay true
  // on the source.
  o.owner_.reset();
}

NodeRuntimeActivity& NodeRuntimeActivity::operator=(NodeRuntimeActivity&& o) noexcept {
  if (this != &o) {
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // process.
    end();
    stop_ = std::move(o.stop_);
    owner_ = std::move(o.owner_);
    o.owner_.reset();
  }
  return *this;
}

void NodeRuntimeActivity::end() noexcept {
  if (auto stop = std::move(stop_)) {
    // Set under the lock so the owner cannot miss the wake between testing the flag and sleeping;
    // released before the join, as the owner needs the mutex to wake.
    std::lock_guard lock(stop->m);
    stop->dropped = true;
    stop->cv.notify_all();
  }
  if (owner_) {
    if (owner_->joinable()) owner_->join();
    owner_.reset();
  }
}

Result<NodeRuntimeActivity> begin_node_runtime_activity(AssertionFactory make_assertion) {
  auto stop = std::make_shared<NodeRuntimeActivity::StopSide>();
  std::promise<void> ready;
  std::future<void> reported = ready.get_future();
  std::thread owner;
  try {
    owner = std::thread(owner_main, stop, std::move(ready), std::move(make_assertion));
  } catch (const std::system_error&) {
    return Error(std::string(kThreadStartFailed));
  }
  try {
    reported.get();
  } catch (...) {
    // The owner returns right after reporting its failure; destroying a thread still joinable
    // would terminate the process.
    owner.join();
    return Error(std::string(kOwnerStoppedDuringStartup));
  }
  return NodeRuntimeActivity(std::move(stop), std::move(owner));
}

Result<NodeRuntimeActivity> begin_node_runtime_activity() {
  return begin_node_runtime_activity([] { return os::make_os_activity(); });
}

}  // namespace node_lib::process_activity::platform
