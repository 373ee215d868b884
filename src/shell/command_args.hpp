// Reading a page command's arguments by key. Each value is read with the node's own typed JSON
// readers, so the texts say what was found and what was expected; every error also names the command
// and the key: "command `start_node`: missing argument `deviceName`", "command `device_auth_poll`:
// invalid argument `interval`: invalid value: integer `-1`, expected u64".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/result.hpp"

namespace node_lib::commands {

class CommandArgs {
 public:
  // `command` must outlive the reader (the command table's names do). Arguments that are not a JSON
  // object have no keys.
  CommandArgs(std::string_view command, nlohmann::json args);

  std::string_view command() const { return command_; }

  // Required: a string.
  Result<std::string> text(std::string_view key) const;
  // Required: an array of strings.
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // A string; absent or null: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Required: a JSON integer from 0 to 2^64 - 1 written without sign, fraction or exponent.
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  // A boolean; absent or null: false.
  Result<bool> optional_flag(std::string_view key) const;
  // Required: a settings record as the settings reader takes it (missing keys take their defaults).
  Result<config::NodePreferences> preferences(std::string_view key) const;

 private:
  // The member named `key`, or null.
  const nlohmann::json* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view fault) const;
  // `value` (the member named `key`, or null) read with `reader`.
  template <class T, class F>
  Result<T> read(std::string_view key, const nlohmann::json* value, F reader) const;

  std::string_view command_;
  nlohmann::json args_;
};

}  // namespace node_lib::commands
