/*
 * Sets up the fake runtime for a test: `fake` pins it with a set of rules, and `runtime` then
 * builds a Runtime that points at it.
 */
#include "testing/fake_runtime_test.hpp"

namespace node_test {

namespace fs = std::filesystem;

FakeOstrel& FakeRuntimeTest::fake(std::string_view rules) {
  fs::remove(dir_ / "ostrel.log");
  return pinned_.pin(dir_.path(), std::string(R"({"rules":)") + std::string(rules) + "}");
}

node_lib::runtime::Runtime FakeRuntimeTest::runtime(std::map<std::string, std::string, std::less<>> vars) const {
  node_lib::runtime::Runtime rt = pinned_.runtime();
  rt.work_root = work_root();
  // Set after the caller's variables came in, so the pin wins over an OSTREL_BIN passed in `vars`.
  vars["OSTREL_BIN"] = (dir_ / "ostrel").string();
  rt.discovery.env = node_lib::env::Env::from(std::move(vars));
  return rt;
}

std::vector<fs::path> FakeRuntimeTest::entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace node_test
