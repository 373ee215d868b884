// What a benchmark of the real program runs it in: a home directory of its own with a fresh
// sign-in, its settings pointing at a fake relay (in the benchmark's process), and a fake runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_ostrel.hpp"
#include "fakes/fake_relay.hpp"
#include "testing/temp_dir.hpp"

namespace bench {

struct ProgramSetup {
  ProgramSetup(const std::string& device_name, std::string_view runtime_scenario);

  node_test::TempDir dir;
  std::unique_ptr<node_test::FakeRelay> relay;
  std::unique_ptr<node_test::FakeOstrel> runtime;
  std::vector<std::string> env;  // the program's environment, the fake runtime as its runtime
  std::filesystem::path stderr_path() const { return dir.path() / "stderr.txt"; }
};

}  // namespace bench
