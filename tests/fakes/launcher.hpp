// Executable scripts that start a fake program with its own environment variables, so that one fake
// program can sit at any path under any file name, each copy with its own scenario.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace node_test {

// Writes an executable "/bin/sh" script at `at` (its folder created) that exports `vars` and then
// execs `program` with the script's arguments (so the pid a test sees is the fake's own).
void write_launcher(const std::filesystem::path& at, const std::filesystem::path& program,
                    const std::vector<std::pair<std::string, std::filesystem::path>>& vars);

}  // namespace node_test
