// A test that runs requests against the fake runtime, with the private work root in its own
// temporary directory.
#pragma once

#include "fakes/fake_ostrel.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace node_test {

class FakeRuntimeTest : public TempDirTest {
 protected:
  // Pins a fake with the scenario {"rules": `rules`}, with a fresh log (runs() shows its runs only).
  FakeOstrel& fake(std::string_view rules);
  // The pinned fake with the work root dir_/"work" and an environment of only the pin and `vars`.
  node_lib::runtime::Runtime runtime(std::map<std::string, std::string, std::less<>> vars = {}) const;
  std::filesystem::path work_root() const { return dir_ / "work"; }
  // What `dir` holds (nothing when it does not exist).
  static std::vector<std::filesystem::path> entries(const std::filesystem::path& dir);

  PinnedFakeOstrel pinned_;
};

}  // namespace node_test
