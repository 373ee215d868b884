// The single-instance lock: one holder at a time, released when its holder goes, placed in the
// runtime directory or else the configuration directory.
#include "platform/files/instance_lock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "testing/temp_dir.hpp"

namespace node_lib::platform {
namespace {

class InstanceLockTest : public node_test::TempDirTest {};

TEST_F(InstanceLockTest, ASecondHolderIsRefusedUntilTheFirstIsGone) {
  const auto path = dir_ / "run" / "com.ostrel.node.lock";
  std::optional<InstanceLock> first;
  {
    Result<InstanceLock> taken = InstanceLock::acquire(path);
    ASSERT_TRUE(taken) << taken.error().message();
    first.emplace(std::move(*taken));
  }
  // Another process, as a second launch would be.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<InstanceLock> second = InstanceLock::acquire(path);
    const bool refused = !second && second.error().message() ==
                                        "another ostrel node is already running (lock held on " + path.string() + ")";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process was refused with the text";
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(path)) << "free again once its holder is gone";
}

TEST(InstanceLockPath, RuntimeDirectoryElseConfigurationDirectory) {
  EXPECT_EQ(*InstanceLock::user_path(env::Env::from({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/h"}})),
            "/run/user/7/com.ostrel.node.lock");
  EXPECT_EQ(*InstanceLock::user_path(env::Env::from({{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/h"}})),
            "/h/.config/com.ostrel.node/com.ostrel.node.lock");
}

}  // namespace
}  // namespace node_lib::platform
