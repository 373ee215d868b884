/*
 * Puts sign-ins on disk in a known state, fresh or expired, and sets up two situations around
 * them: callers waiting for a refresh, and the leftover of a killed save. Both writers pass a
 * TokenSet through write_token_set into the same file name; the fresh one states its expiry inside
 * the token, the stale one by a lifetime and the time it was obtained.
 */
#include "testing/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "support/atomic_file.hpp"
#include "support/base64.hpp"
#include "support/timer.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {

std::string jwt_expiring_at(std::uint64_t exp) {
  std::string b64 = node_lib::base64::encode("{\"exp\":" + std::to_string(exp) + "}");
  // Turns standard Base64 into the URL-safe alphabet; the padding goes next. {"exp":10} is 10
  // bytes, encoded as 16 characters of which two are '=', so 14 remain.
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

void write_fresh_sign_in(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  node_lib::deviceauth::TokenSet set;
  set.access_token = jwt_expiring_at(4'102'444'800);
  set.refresh_token = "refresh-1";
  set.token_type = "Bearer";
  write_text(dir / node_lib::node_files::kSignInFileName, node_lib::deviceauth::write_token_set(set));
}

void write_stale_sign_in(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  node_lib::deviceauth::TokenSet set;
  set.access_token = "access-1";
  set.refresh_token = "refresh-1";
  set.token_type = "Bearer";
  set.expires_in = 60;
  // Obtained 3600 s ago with a lifetime of 60 s, the token ran out 3540 s before now.
  set.obtained_at_epoch_seconds = static_cast<std::uint64_t>(now.count()) - 3600;
  write_text(dir / node_lib::node_files::kSignInFileName, node_lib::deviceauth::write_token_set(set));
}

node_lib::async::Awaitable<void> until_refresh_waiters(std::filesystem::path path, std::size_t n) {
  while (node_lib::deviceauth::refresh_waiters(path) < n) {
    co_await node_lib::async::sleep_for(std::chrono::milliseconds(5));
  }
}

std::filesystem::path leave_interrupted_save(const std::filesystem::path& target, std::string_view content) {
  const pid_t child = ::fork();
  // _exit leaves out the exit handlers and stream buffers the child inherited, which would
  // otherwise run or be flushed twice.
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  int status = 0;
  // Reaping the child makes sure that it has ended before its id goes into the name.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // The name this process would use, with the exited child's id in place of its own.
  std::string name = node_lib::atomic_file::temp_sibling(target).filename().string();
  const std::string own = "tmp-" + std::to_string(::getpid()) + "-";
  // With own id 120 and child 121, "tmp-120-" becomes "tmp-121-" and the rest of the name stays.
  // This relies on temp_sibling writing the id in that form: without a match, replace throws.
  name.replace(name.find(own), own.size(), "tmp-" + std::to_string(child) + "-");
  const auto path = target.parent_path() / name;
  write_text(path, content);
  return path;
}

}  // namespace node_test
