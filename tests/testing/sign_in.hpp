// A saved sign-in for tests that need one but no account service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace node_test {

// A JSON Web Token (unsigned, unpadded URL-safe Base64) whose payload states "exp" = `exp`.
std::string jwt_expiring_at(std::uint64_t exp);

// Writes "auth.json" into `dir` (created when missing) with an access token that stays fresh until
// 2100, so loading it never asks the account service.
void write_fresh_sign_in(const std::filesystem::path& dir);

}  // namespace node_test
