/*
 * Reads the process's own memory and descriptor figures from /proc, and runs checks in a child
 * process without root. In that child check_as_a_user hands the directory over and drops root
 * through become_a_user, gathers the check's failures as text, removes the directory and leaves
 * through exit_with_problems. The parent judges the exit status alone; the text on standard error
 * is for the reader.
 */
#include "testing/own_process.hpp"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "testing/temp_dir.hpp"

namespace node_test {

std::uint64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the key at once, so a key that merely begins a longer name does not
    // match. stoull skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 =
    // 2097152.
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

int open_descriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(fds);
  return count - 1;  // the listing's own
}

void exit_with_problems(const std::string& problems) {
  std::fputs(problems.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

std::string become_a_user(const std::filesystem::path& dir) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  // Ownership is handed over while still root, since an ordinary user cannot give files away.
  // lchown changes a symbolic link itself, not the file it points to.
  if (::lchown(dir.c_str(), kNobody, kNobody) != 0) return "cannot hand " + dir.string() + " to uid 65534";
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return "cannot hand " + it->path().string() + " to uid 65534";
  }
  if (ec) return "cannot list " + dir.string() + ": " + ec.message();
  // The uid goes last: once it is dropped, the process may no longer change its groups or gid.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return std::string("cannot become uid 65534: ") + std::strerror(errno);
  }
  return "";
}

void check_as_a_user(const std::filesystem::path& dir, const std::function<void()>& check) {
  // This style starts the test binary again and runs the test from its beginning up to the
  // EXPECT_EXIT, so the child has its own `dir`.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [&] {
    std::string problems = become_a_user(dir);
    if (problems.empty()) {
      ::testing::TestPartResultArray failures;
      {
        // A failure recorded in the child would not reach the parent's results, so it is caught
        // here and turned into text and an exit status.
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check();
      }
      for (int i = 0; i < failures.size(); ++i) {
        const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
        if (!failure.failed()) continue;
        problems += std::string(failure.file_name() ? failure.file_name() : "?") + ":" +
                    std::to_string(failure.line_number()) + ": as uid " + std::to_string(::geteuid()) + ": " +
                    failure.message() + "\n";
      }
    }
    remove_test_dir(dir);
    exit_with_problems(problems);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace node_test
