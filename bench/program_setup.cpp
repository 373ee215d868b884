/*
 * Builds the program's home in dependency order: the sign-in's token sets up the relay, the
 * relay's URL goes into the settings file, and the runtime's launcher path goes into the
 * environment last.
 */
#include "program_setup.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/deviceauth/deviceauth.hpp"
#include "desktop/launch.hpp"
#include "testing/sign_in.hpp"

namespace bench {

namespace fs = std::filesystem;

ProgramSetup::ProgramSetup(const std::string& device_name, std::string_view runtime_scenario) {
  const fs::path config = dir.path() / "config" / "com.ostrel.node";
  fs::create_directories(config);
  fs::create_directories(dir.path() / "run");
  // Replaces the mode the directory was created with, so group and others have no access whatever
  // the umask.
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  node_test::write_fresh_sign_in(config);
  // Read back from the file just written, so the relay is given the same token that the sign-in
  // holds.
  const std::string token = node_lib::deviceauth::load(config / "auth.json")->access_token;
  relay = std::make_unique<node_test::FakeRelay>(node_test::FakeRelayOptions{token, std::nullopt});
  // The temporary stream closes at the end of this statement, which flushes the settings before
  // the constructor goes on.
  std::ofstream(config / "node-config.json") << nlohmann::json{{"schema", "ostrel.node.config.v1"},
                                                                {"relayUrl", relay->url()},
                                                                {"deviceName", device_name},
                                                                {"models", nlohmann::json::array()}}
                                                   .dump();
  runtime = std::make_unique<node_test::FakeOstrel>(dir.path() / "runtime", "ostrel", runtime_scenario);
  env = node_test::program_environment(dir.path(), dir.path() / "events.jsonl");
  node_test::set_variable(env, "OSTREL_BIN", runtime->launcher().string());
}

}  // namespace bench
