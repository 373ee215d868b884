// Launch at login as an XDG autostart entry: "<config base>/autostart/com.ostrel.node.desktop",
// written atomically, whose Exec line starts the program with its launch arguments. Blocking (small
// files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"
#include "support/result.hpp"

namespace node_lib::platform {

// One Exec value by the Desktop Entry rules: an argument holding a reserved character (or empty) is
// double-quoted with `"`, `` ` ``, `$` and `\` backslash-escaped inside, "%" doubled, then the whole
// value escaped as a string value ("\\", "\n", "\t", "\r").
std::string desktop_entry_exec(const std::vector<std::string>& argv);

// The entry's text: [Desktop Entry] with Type, Name, Exec and the autostart switch.
std::string desktop_entry(std::string_view name, const std::vector<std::string>& argv);

class LaunchAtLogin {
 public:
  // The user's entry under the XDG configuration base of `env`.
  static Result<LaunchAtLogin> user(const env::Env& env, std::string name, std::vector<std::string> argv);

  LaunchAtLogin(std::filesystem::path entry, std::string name, std::vector<std::string> argv)
      : entry_(std::move(entry)), name_(std::move(name)), argv_(std::move(argv)) {}

  // Writes the entry (replacing one in place).
  Status enable() const;
  // Removes the entry; a missing one is no failure.
  Status disable() const;
  // True when the entry exists and is not switched off ("Hidden=true" or
  // "X-GNOME-Autostart-enabled=false", as a desktop's own settings may leave it).
  Result<bool> is_enabled() const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::vector<std::string> argv_;
};

}  // namespace node_lib::platform
