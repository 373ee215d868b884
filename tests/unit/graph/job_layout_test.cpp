// A graph job's directories on real files: job ids, the job workspace and its cleanup, the private run
// directory with its modes and refusals, and the kept standard error.
#include "graph/job_layout.hpp"

#include "testing/async_test.hpp"
#include "testing/bind_mount.hpp"
#include "testing/file_wait.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace node_lib::graph {
namespace {

namespace fs = std::filesystem;
using graph_custody::ExecutionPolicy;

// A policy with both fields filled in, the opposite of the default ExecutionPolicy{} in the
// standard error test, where nothing may be written.
const ExecutionPolicy kCustody{"local-custody.v1", std::string(64, 'a')};

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a directory with any of those set would
// not compare equal to 0700. A failed lstat fails the test and gives 0, because st starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class JobLayoutTest : public node_test::TempDirTest {
 protected:
  // Built from dir_, which the base class has already set up. As a member of the derived class it
  // is also destroyed before dir_ is.
  node_test::BindMounts mounts_{dir_.path()};
};

TEST(GraphJobId, LettersDigitsAndDashesUpTo128StartingWithALetterOrDigit) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The length limit is tested from both sides, 128 accepted and 129 refused. The last id is built
  // with an explicit length of 2, because a plain literal would stop at the null byte and become
  // "g", which is valid.
  const std::vector<Case> cases = {
      {"g1", true},           {std::string(128, 'a'), true}, {"7-a-B", true},
      {std::string(129, 'a'), false}, {"", false},           {"-g", false},
      {"g_1", false},         {"g/1", false},                {"g.1", false},
      {"..", false},          {"g 1", false},                {std::string("g\0", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Status st = validate_job_id(c.id);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid graph job id");
    }
  }
}

// A leftover workspace of the same job id with another file system mounted inside: the removal leaves
// the mount and its files, and what it could not remove fails the job.
TEST_F(JobLayoutTest, AMountLeftInALeftoverWorkspaceFailsTheJob) {
  const fs::path base = dir_ / "graphs";
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  // Once data is mounted, this file also shows up as run/mnt/user.txt, so a removal that went down
  // into the mount would delete it.
  node_test::write_text(data / "user.txt", "user's");
  fs::create_directories(base / "g1" / "run" / "mnt");
  node_test::write_text(base / "g1" / "run" / "old.txt", "left over");
  // The skip has to come before the capture of standard error begins, or a run without root would
  // leave the capture open.
  if (!mounts_.mount(data, base / "g1" / "run" / "mnt")) GTEST_SKIP() << "bind mounts need root";
  ::testing::internal::CaptureStderr();
  const auto layout = prepare_job_layout(base, "g1");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(layout) << "the job went on over a mount it could not remove";
  EXPECT_NE(layout.error().message().find((base / "g1" / "run" / "mnt").string()), std::string::npos)
      << layout.error().message();
  // Said once, by the job's failure: the removal itself says nothing.
  EXPECT_EQ(said.find((base / "g1" / "run" / "mnt").string()), std::string::npos) << said;
  // Read by its path outside the workspace, which shows that the removal did not reach through the
  // mount.
  EXPECT_EQ(node_test::read_text(data / "user.txt"), "user's");
  // The refusal is not all or nothing: the ordinary file beside the mount is still removed.
  EXPECT_FALSE(fs::exists(base / "g1" / "run" / "old.txt"));
}

TEST_F(JobLayoutTest, AJobWorkspaceStartsEmptyAndIsRemovedByItsGuard) {
  const fs::path base = dir_ / "graphs";
  fs::create_directories(base / "g1" / "run");
  node_test::write_text(base / "g1" / "run" / "old.txt", "left over");
  auto layout = prepare_job_layout(base, "g1");
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->bundle_dir, base / "g1" / "bundle");
  EXPECT_EQ(layout->run_dir, base / "g1" / "run");
  EXPECT_TRUE(fs::is_directory(layout->bundle_dir));
  EXPECT_FALSE(fs::exists(layout->run_dir)) << "the leftover is gone and the run directory is the worker's to make";
  // The coroutine reads layout through this lambda's capture, so the lambda is a named variable
  // that outlives the run. A temporary lambda would be gone before a suspended coroutine resumed.
  auto removing = [&]() -> async::Awaitable<void> {
    // The parent of g1/bundle is g1, so the guard covers the whole workspace and not the bundle
    // alone.
    GraphWorkspaceCleanup cleanup(layout->bundle_dir.parent_path());
    co_await cleanup.remove();
  };
  ASSERT_TRUE(node_test::run_async(removing()));
  EXPECT_FALSE(fs::exists(base / "g1")) << "gone once the removal has been awaited";
  // The removal stops at the job's own directory; the base that all jobs share stays.
  EXPECT_TRUE(fs::is_directory(base));
  { const GraphWorkspaceCleanup nothing(std::nullopt); }
  // Dropped without being awaited, as when its job is destroyed: the pool removes it all the same.
  fs::create_directories(base / "g2" / "run");
  { const GraphWorkspaceCleanup dropped(base / "g2"); }
  // Dropping the guard does not wait for the removal, so the test polls for up to ten seconds. The
  // outer result tells whether the polling ran, the inner one whether the directory went away in
  // time.
  auto gone = node_test::run_async(
      node_test::holds_within([&] { return !fs::exists(base / "g2"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  const auto refused = prepare_job_layout(base, "g_1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid graph job id");
  // The id is checked before anything is created, so a refused job leaves no directory behind.
  EXPECT_FALSE(fs::exists(base / "g_1"));
}

TEST_F(JobLayoutTest, APrivateRunDirectoryIsNewAndPrivateEveryRun) {
  const fs::path root = dir_ / "private";
  // At 6 + 150 = 156 characters and with an underscore, this id would fail validate_job_id on both
  // counts. Private layouts have their own rule, which allows underscores and a greater length.
  const std::string id = "job_1-" + std::string(150, 'x');
  auto first = graph_custody::prepare_private_layout(root, id);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path run_root = first->bundle_dir.parent_path();
  // The private layout has one level more than the job workspace: root, job id, a name for this
  // run, then bundle and run.
  EXPECT_EQ(run_root.parent_path(), root / id);
  EXPECT_EQ(first->run_dir, run_root / "run");
  EXPECT_TRUE(fs::is_directory(first->bundle_dir));
  EXPECT_FALSE(fs::exists(first->run_dir));
  // The root did not exist before, so its mode comes from the call. The comparison is exact, so
  // any access for group or others fails it.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(run_root), 0700u);
  const std::string name = run_root.filename().string();
  EXPECT_TRUE(name.ends_with("-" + std::to_string(::getpid()))) << name;
  auto second = graph_custody::prepare_private_layout(root, id);
  ASSERT_TRUE(second);
  // Both calls come from one process and share the process id suffix, so the part of the name
  // before it must differ.
  EXPECT_NE(second->bundle_dir, first->bundle_dir);
  EXPECT_TRUE(fs::is_directory(first->bundle_dir)) << "earlier runs stay";
}

TEST_F(JobLayoutTest, PrivateRunDirectoriesRefuseBadRootsIdsAndLinks) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "private");
  // The link sits where the directory of a job with the id "linked" would go. That id is well
  // formed, so only the check for symlinks can refuse it.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "private" / "linked");
  struct Case {
    fs::path root;
    std::string id;
    std::string error;
  };
  // Each row breaks one rule and expects the message for that rule. 161 characters is too long
  // here, while the test above passes with 156.
  const std::vector<Case> cases = {
      {"relative/root", "g1", "private graph root must be a dedicated absolute directory"},
      {"/", "g1", "private graph root must be a dedicated absolute directory"},
      {dir_ / "private", "", "invalid private graph job id"},
      {dir_ / "private", std::string(161, 'a'), "invalid private graph job id"},
      {dir_ / "private", "g.1", "invalid private graph job id"},
      {dir_ / "private", "linked", "private job directory cannot be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string() + " " + c.id);
    const auto got = graph_custody::prepare_private_layout(c.root, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << "nothing was made through the link";
}

TEST(PrivateRunName, NanosecondsAndTheProcessId) {
  // The count goes into the name in full: 1,700,000,000 seconds and 123,456,789 nanoseconds give
  // 1700000000123456789, with no digits lost to rounding.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(graph_custody::private_run_name(at), "1700000000123456789-" + std::to_string(::getpid()));
  // A clock set before 1970 gives a negative count. It is raised to 0, so the name never starts
  // with a minus sign.
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(graph_custody::private_run_name(before), "0-" + std::to_string(::getpid()));
}

TEST_F(JobLayoutTest, StandardErrorIsKeptOnlyUnderThePolicy) {
  const fs::path run = dir_ / "r" / "run";
  // Without a policy the call still succeeds, but it creates neither the log nor its directory.
  ASSERT_TRUE(persist_private_stderr(ExecutionPolicy{}, run, "plain"));
  EXPECT_FALSE(fs::exists(run));
  // Neither r nor r/run exists yet, so this call has to create both. The second call replaces the
  // log and does not append, which is why "first" is gone afterwards.
  ASSERT_TRUE(persist_private_stderr(kCustody, run, "first"));
  ASSERT_TRUE(persist_private_stderr(kCustody, run, "second\n"));
  EXPECT_EQ(node_test::read_text(run / "worker.stderr.log"), "second\n");
}

}  // namespace
}  // namespace node_lib::graph
