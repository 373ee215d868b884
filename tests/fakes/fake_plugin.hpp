// Test side of the fake plugin (programs/fake_plugin.cpp): a scenario, a log, and executable launcher
// scripts at any path and under any file name (so that discovery finds them where a test puts them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_test {

class FakePlugin {
 public:
  // The scenario and the log live in `dir` under `name`; nothing is installed yet.
  FakePlugin(std::filesystem::path dir, std::string name, std::string_view scenario_json);

  // Replaces the scenario.
  void set_scenario(std::string_view scenario_json) const;
  // Removes it: every run then fails with exit 65, as a plugin that is not installed.
  void remove_scenario() const;
  const std::filesystem::path& scenario_file() const { return scenario_; }
  // Writes an executable script at `at` that runs the fake with this scenario and log; returns `at`.
  std::filesystem::path install(const std::filesystem::path& at) const;

  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  // Pids of every run so far.
  std::vector<int> pids() const;

 private:
  std::filesystem::path scenario_;
  std::filesystem::path log_;
};

struct FakeManifest {
  std::string name;
  std::vector<std::string> commands;
  std::optional<std::string> version;
  std::vector<std::string> capabilities;
};

// `text` as a JSON string literal, for scenarios written by hand.
std::string json_string(std::string_view text);

// The manifest's JSON text as a plugin prints it (no "executable", no "description").
std::string manifest_text(const FakeManifest& manifest);

// A scenario whose "manifest --json" prints `manifest_stdout` and, when given, whose "doctor" prints
// `doctor_stdout`; every other command fails.
std::string plugin_scenario(std::string_view manifest_stdout, std::optional<std::string_view> doctor_stdout = {});

}  // namespace node_test
