// A very deep tree (a runaway copy that nested itself ten thousand times) removed with few
// descriptors and little memory: under a soft limit of 256 descriptors, everything goes, and the peak
// grows by far less than one directory stream per level would take.
#include "platform/files/tree_removal.hpp"

#include "testing/own_process.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace node_lib::platform {
namespace {

constexpr int kDepth = 10'000;
constexpr rlim_t kDescriptorLimit = 256;
// A directory stream per level alone would take 10,000 x 32 KiB, about 312 MiB, and a whole path per
// level at least 95 MiB more; one name per level takes well under a MiB. The rest is room for the
// sanitizers' bookkeeping (their quarantine is 8 MiB in this binary).
constexpr std::uint64_t kAllowedGrowth = 32ull << 20;

// `depth` nested directories "d" below `root`, a file every hundred levels and at the bottom, made
// one level at a time: the whole path is far longer than any path the system resolves.
std::string make_deep_tree(const std::filesystem::path& root, int depth) {
  if (::mkdir(root.c_str(), 0700) != 0) return std::string("mkdir: ") + std::strerror(errno);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (level % 100 == 0 || level == depth - 1) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (file < 0) return std::string("file: ") + std::strerror(errno);
      ::close(file);
    }
    if (level == depth - 1) break;
    if (::mkdirat(fd, "d", 0700) != 0) return std::string("mkdirat: ") + std::strerror(errno);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return std::string("openat: ") + std::strerror(errno);
  ::close(fd);
  return "";
}

// Run in a process of its own, so that its descriptor limit is not the test program's: "" when the
// tree went within the limits.
std::string remove_deep_tree() {
  node_test::TempDir dir;
  const std::filesystem::path tree = dir / "runaway";
  if (std::string made = make_deep_tree(tree, kDepth); !made.empty()) return "making the tree: " + made;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = kDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);

  const int descriptors = node_test::open_descriptors();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM) to the current size
  const std::uint64_t before = node_test::status_bytes("VmRSS");
  const Status removed = remove_tree(tree);
  const std::uint64_t peak = node_test::status_bytes("VmHWM");
  const std::uint64_t growth = peak > before ? peak - before : 0;
  std::fprintf(stderr, "peak growth removing %d levels: %.1f MiB\n", kDepth, static_cast<double>(growth) / (1 << 20));

  std::string problems;
  if (!removed) {
    // The path alone is 20,000 characters: the reason is at its end.
    const std::string& text = removed.error().message();
    problems += "removal failed: ..." + text.substr(text.size() > 120 ? text.size() - 120 : 0) + "\n";
  }
  struct stat info {};
  if (::lstat(tree.c_str(), &info) == 0 || errno != ENOENT) problems += "the tree is still there\n";
  if (growth >= kAllowedGrowth) problems += "the peak grew by " + std::to_string(growth >> 20) + " MiB\n";
  if (node_test::open_descriptors() != descriptors) problems += "descriptors were left open\n";
  return problems;
}

TEST(TreeRemovalDepth, TenThousandLevelsGoUnderASmallDescriptorLimitWithLittleMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(node_test::exit_with_problems(remove_deep_tree()), ::testing::ExitedWithCode(0), "peak growth");
}

}  // namespace
}  // namespace node_lib::platform
