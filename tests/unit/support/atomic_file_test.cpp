/*
 * Saves files through atomic_file::write in a temporary directory and checks what is on disk
 * afterwards: the content, the mode and the names left behind. A save writes a temporary sibling
 * and renames it over the target, so the failing cases stop it at either step and expect the old
 * target and no leftover. Counting or listing the directory's entries is how a forgotten temporary
 * shows. The cleanup tests rest on the temporary's name, which carries the id of the process that
 * made it and so tells an interrupted save from one under way.
 */
#include "support/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "testing/own_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/temp_dir.hpp"

namespace node_lib {
namespace {

namespace fs = std::filesystem;

size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The struct starts zeroed, so after a failed stat the result is 0 and the caller's comparison
// fails as well. The mask drops the file type bits and leaves only the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class AtomicFile : public node_test::TempDirTest {};

TEST_F(AtomicFile, CreatesParentsReplacesContentAndSetsMode) {
  const auto target = dir_ / "a" / "b" / "node-config.json";
  ASSERT_TRUE(atomic_file::write(target, "first").ok());
  EXPECT_EQ(node_test::read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);
  // The file was set to 0644 just before, so 0600 afterwards shows that a save applies its own
  // mode and does not carry over that of the file it replaces.
  ASSERT_TRUE(atomic_file::write(target, "second", 0600).ok());
  EXPECT_EQ(node_test::read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(count_entries(target.parent_path()), 1u);
}

TEST_F(AtomicFile, TemporarySiblingReplacesTheExtension) {
  const auto tmp = atomic_file::temp_sibling(dir_ / "auth.json").filename().string();
  // For `auth.json` the extension gives way to `.tmp-`, the process id and a dash. Something must
  // follow the dash, which the size check below covers.
  const std::string prefix = "auth.tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(tmp.rfind(prefix, 0), 0u) << tmp;
  EXPECT_GT(tmp.size(), prefix.size());
}

TEST_F(AtomicFile, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // A non-empty directory cannot be renamed over.
  const auto target = dir_ / "settings.json";
  fs::create_directory(target);
  node_test::write_text(target / "keep", "kept");
  auto st = atomic_file::write(target, "new content");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("failed to rename"), std::string::npos) << st.error().message();
  // The one entry is the target directory itself, so the temporary written before the failed
  // rename is gone.
  EXPECT_EQ(count_entries(dir_.path()), 1u);
  EXPECT_EQ(node_test::read_text(target / "keep"), "kept");
}

TEST_F(AtomicFile, FailedWriteNeverLeavesAHalfWrittenTarget) {
  const auto target = dir_ / "settings.json";
  node_test::write_text(target, "old content");
  // A child with a file size limit fails part-way through writing the temporary file.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file size limit raises SIGXFSZ, which would kill the child by default. With
    // the signal ignored the write call returns an error, and that is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // 1 MiB against a limit of 4096 bytes makes the write fail after part of the content may
    // already be in the file.
    const std::string big(1 << 20, 'n');
    // The child reports through its exit code, where 0 means that the save failed as expected. It
    // leaves by _exit so that no destructors or exit handlers of the copied test process run in
    // it.
    auto r = atomic_file::write(target, big);
    ::_exit(r.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(node_test::read_text(target), "old content");
  EXPECT_EQ(count_entries(dir_.path()), 1u);
}

TEST_F(AtomicFile, UnwritableDirectoryIsAnError) {
  node_test::check_as_a_user(dir_.path(), [&] {
    // Creating the temporary needs write permission on the directory, so taking that away stops
    // the save at its first step. Root is not held back by these bits, so the check needs a
    // process without root's rights.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(atomic_file::write(dir_ / "x.json", "x").ok());
  });
}

// Sorted because a directory iterator gives its entries in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AtomicFile, StaleTemporariesOfTheFileGoWithTheNextSave) {
  const auto target = dir_ / "auth.json";
  const auto stale = node_test::leave_interrupted_save(target, "half a sign-in");
  const auto stale_too = node_test::leave_interrupted_save(target, "another");
  // A save under way in a running process (this one) keeps its file; so do other files' temporaries
  // and names that only look alike.
  const std::string live = "auth.tmp-" + std::to_string(::getpid()) + "-17";
  // Apart from the live one, these names each miss the pattern in one way: no process id, no
  // second number, letters for the id, an empty part, or another file's stem.
  const std::string kept[] = {live, "auth.tmp-", "auth.tmp-12", "auth.tmp-x-1", "auth.tmp-1-", "auth.tmp--1",
                              "auth.json.tmp-1-1", "other.tmp-1-1", "node-config.tmp-1-1"};
  for (const std::string& name : kept) node_test::write_text(dir_ / name, "kept");
  // A directory of that name is not ours to remove either.
  const std::string dead_dir = stale.filename().string() + "0";
  fs::create_directory(dir_ / dead_dir);

  ASSERT_TRUE(atomic_file::write(target, "saved").ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_too));
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.push_back("auth.json");
  expected.push_back(dead_dir);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_.path()), expected);
  EXPECT_EQ(node_test::read_text(target), "saved");
}

TEST_F(AtomicFile, RemovingTemporariesTakesThoseOfRunningProcessesToo) {
  const auto target = dir_ / "auth.json";
  node_test::write_text(target, "saved");
  node_test::leave_interrupted_save(target, "stale");
  node_test::write_text(dir_ / ("auth.tmp-" + std::to_string(::getpid()) + "-17"), "under way");
  node_test::write_text(dir_ / "other.tmp-1-1", "not ours");

  atomic_file::remove_stale_temporaries(target);
  // Four entries were there. Only the interrupted save goes at this step, since the other
  // temporary of auth.json carries this running process's id.
  EXPECT_EQ(count_entries(dir_.path()), 3u);
  // This call does not spare running processes, so the temporary under way goes too, while another
  // file's temporary stays.
  atomic_file::remove_temporaries(target);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"auth.json", "other.tmp-1-1"}));
  // No directory, no temporaries: nothing to do, no failure.
  atomic_file::remove_temporaries(dir_ / "missing" / "auth.json");
  atomic_file::remove_stale_temporaries(dir_ / "missing" / "auth.json");
}

}  // namespace
}  // namespace node_lib
