// Reading the optional members of a scenario rule: a member that is missing or of another kind
// gives the fallback, so a scenario names only what it needs.
#pragma once

#include "support/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fake_ostrel {

inline std::optional<std::string> member_text(node_lib::json::Value v, std::string_view key) {
  auto m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

inline std::uint64_t member_number(node_lib::json::Value v, std::string_view key, std::uint64_t fallback) {
  auto m = v.find(key);
  if (!m || m->kind() != node_lib::json::Kind::unsigned_integer) return fallback;
  return m->as_unsigned();
}

inline bool member_flag(node_lib::json::Value v, std::string_view key, bool fallback) {
  auto m = v.find(key);
  return m && m->is_bool() ? m->as_bool() : fallback;
}

}  // namespace fake_ostrel
