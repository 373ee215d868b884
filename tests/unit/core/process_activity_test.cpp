// The activity-owner thread: the activity is in force when begin returns, ends on the same thread
// when the handle is dropped, and no thread outlives the handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process_activity.hpp"
#include "testing/threads.hpp"

namespace {

using namespace node_lib;
using process_activity::platform::begin_node_runtime_activity;
using node_test::count_threads_named;
using node_test::no_thread_named;

// What the kernel keeps of the owner thread's name.
const std::string kKernelName = std::string(process_activity::kOwnerThreadName.substr(0, 15));

struct Journal {
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<pid_t> threads;  // kernel ids: a pthread handle is reused once joined
  std::vector<std::string> thread_names;
  void note(std::string call) {
    std::lock_guard lock(m);
    calls.push_back(std::move(call));
    threads.push_back(::gettid());
    thread_names.push_back(node_test::current_thread_name());
  }
};

class RecordingAssertion final : public platform::ActivityAssertion {
 public:
  RecordingAssertion(std::shared_ptr<Journal> j, bool fail) : j_(std::move(j)), fail_(fail) {}
  void begin(std::uint64_t options, std::string_view reason) override {
    if (fail_) throw std::runtime_error("refused");
    j_->note("begin " + std::to_string(options) + " " + std::string(reason));
  }
  void end() override { j_->note("end"); }

 private:
  std::shared_ptr<Journal> j_;
  bool fail_;
};

process_activity::platform::AssertionFactory recording(std::shared_ptr<Journal> j, bool fail = false) {
  return [j, fail] { return std::make_unique<RecordingAssertion>(j, fail); };
}

TEST(ProcessActivity, BegunOnTheOwnerThreadBeforeBeginReturnsAndEndedThereOnDrop) {
  auto j = std::make_shared<Journal>();
  {
    auto activity = begin_node_runtime_activity(recording(j));
    ASSERT_TRUE(activity.ok());
    EXPECT_TRUE(activity->held());
    std::lock_guard lock(j->m);
    ASSERT_EQ(j->calls, (std::vector<std::string>{"begin 15728639 Keep the ostrel Node responsive to Relay work"}));
    EXPECT_EQ(j->thread_names[0], kKernelName);
    EXPECT_NE(j->threads[0], ::gettid());
    EXPECT_EQ(count_threads_named(kKernelName), 1u);
  }
  // The drop returned: the activity has ended, on the thread that began it.
  ASSERT_EQ(j->calls.size(), 2u);
  EXPECT_EQ(j->calls[1], "end");
  EXPECT_EQ(j->threads[1], j->threads[0]);
  EXPECT_TRUE(no_thread_named(kKernelName));
}

TEST(ProcessActivity, ConsecutiveRunsUseSeparateThreadsThatNeverOverlap) {
  auto j = std::make_shared<Journal>();
  for (int run = 0; run < 2; ++run) {
    auto activity = begin_node_runtime_activity(recording(j));
    ASSERT_TRUE(activity.ok());
    EXPECT_EQ(count_threads_named(kKernelName), 1u) << "run " << run;
  }
  ASSERT_EQ(j->calls.size(), 4u);
  EXPECT_EQ(j->calls[2].substr(0, 5), "begin");
  EXPECT_EQ(j->threads[0], j->threads[1]);
  EXPECT_EQ(j->threads[2], j->threads[3]);
  EXPECT_NE(j->threads[0], j->threads[2]);
  EXPECT_TRUE(no_thread_named(kKernelName));
}

TEST(ProcessActivity, AnActivityThatCannotBeBegunIsAFaultWithNoThreadLeft) {
  auto j = std::make_shared<Journal>();
  auto activity = begin_node_runtime_activity(recording(j, true));
  ASSERT_FALSE(activity.ok());
  EXPECT_EQ(activity.error().message(), "Native Node activity owner stopped during startup");
  EXPECT_TRUE(j->calls.empty());
  EXPECT_TRUE(no_thread_named(kKernelName));
}

TEST(ProcessActivity, ThePlatformActivityHoldsTheThreadAndAMovedHandleEndsItOnce) {
  auto first = *begin_node_runtime_activity();
  EXPECT_EQ(count_threads_named(kKernelName), 1u);
  auto second = std::move(first);
  EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
  EXPECT_TRUE(second.held());
  second = *begin_node_runtime_activity();  // the first activity ends before the handle takes the new one
  EXPECT_TRUE(second.held());
  { auto gone = std::move(second); }
  EXPECT_TRUE(no_thread_named(kKernelName));
}

}  // namespace
