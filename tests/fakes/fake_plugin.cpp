#include "fakes/fake_plugin.hpp"

#include "fakes/launcher.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace node_test {

namespace fs = std::filesystem;
namespace json = node_lib::json;

FakePlugin::FakePlugin(fs::path dir, std::string name, std::string_view scenario_json)
    : scenario_(dir / (name + ".plugin-scenario.json")), log_(dir / (name + ".plugin-log")) {
  // The directory must exist before set_scenario writes into it. The log is not created here, so
  // runs and pids return empty lists until a log exists.
  fs::create_directories(dir);
  set_scenario(scenario_json);
}

void FakePlugin::set_scenario(std::string_view scenario_json) const { write_text(scenario_, scenario_json); }

void FakePlugin::remove_scenario() const { fs::remove(scenario_); }

fs::path FakePlugin::install(const fs::path& at) const {
  write_launcher(at, fake_program("fake_plugin"), {{"FAKE_PLUGIN_SCENARIO", scenario_}, {"FAKE_PLUGIN_LOG", log_}});
  return at;
}

// A line that does not parse fails the test and is skipped, while one without "argv" still gets an
// empty entry.
std::vector<std::vector<std::string>> FakePlugin::runs() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    auto doc = json::parse(line);
    if (!doc) {
      ADD_FAILURE() << "bad plugin log line: " << line;
      continue;
    }
    std::vector<std::string>& argv = out.emplace_back();
    if (auto a = doc->root().find("argv"))
      for (json::Value v : a->elements()) argv.emplace_back(v.as_string());
  }
  return out;
}

std::vector<int> FakePlugin::pids() const {
  std::vector<int> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (auto doc = json::parse(line))
      if (auto pid = doc->root().find("pid")) out.push_back(static_cast<int>(pid->as_unsigned()));
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string s;
  json::append_string(s, text);
  return s;
}

std::string manifest_text(const FakeManifest& manifest) {
  return json::write_object([&](json::ObjectWriter& o) {
    o.field("name", manifest.name).field("version", manifest.version);
    std::vector<std::string> commands = manifest.commands;
    o.field("commands", commands, [](json::ObjectWriter& c, const std::string& name) { c.field("name", name); });
    o.field("capabilities", manifest.capabilities);
  });
}

std::string plugin_scenario(std::string_view manifest_stdout, std::optional<std::string_view> doctor_stdout) {
  // The output is itself JSON text, so json_string escapes it into one string: {"a":1} becomes
  // "{\"a\":1}".
  std::string s = R"({"rules":[{"args":["manifest","--json"],"exact":true,"stdout":)" + json_string(manifest_stdout) + "}";
  if (doctor_stdout) s += R"(,{"args":["doctor"],"exact":true,"stdout":)" + json_string(*doctor_stdout) + "}";
  // In this raw literal \n stays two characters, which JSON reads as a newline.
  s += R"(],"default":{"exit":2,"stderr":"unknown command\n"}})";
  return s;
}

}  // namespace node_test
