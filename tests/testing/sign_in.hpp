// A saved sign-in for tests that need one but no account service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/executor.hpp"

namespace node_test {

// A JSON Web Token (unsigned, unpadded URL-safe Base64) whose payload states "exp" = `exp`.
std::string jwt_expiring_at(std::uint64_t exp);

// Writes "auth.json" into `dir` (created when missing) with an access token that stays fresh until
// 2100, so loading it never asks the account service.
void write_fresh_sign_in(const std::filesystem::path& dir);

// Writes "auth.json" into `dir` with a sign-in whose saved lifetime ended an hour ago (access token
// "access-1", refresh token "refresh-1"), so loading it asks the account service.
void write_stale_sign_in(const std::filesystem::path& dir);

// Ends once `n` callers wait for the refresh of the sign-in at `path` under way (checked every few
// milliseconds; bounded by the caller's deadline).
node_lib::async::Awaitable<void> until_refresh_waiters(std::filesystem::path path, std::size_t n);

// Leaves what a save killed between creating and renaming its temporary file leaves: a temporary
// sibling of `target` holding `content`, named for a child process that has exited since. Returns
// its path.
std::filesystem::path leave_interrupted_save(const std::filesystem::path& target, std::string_view content);

}  // namespace node_test
