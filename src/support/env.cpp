/*
 * Supplies the lookups an `Env` can hold: one that finds nothing, one over the process environment
 * and one over a fixed table.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <memory>

namespace node_lib::env {

Env::Env() : lookup_([](std::string_view) -> std::optional<std::string> { return std::nullopt; }) {}

Env Env::process() {
  return Env([](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Env Env::from(std::map<std::string, std::string, std::less<>> vars) {
  // Shared, so copying the Env's lookup copies a pointer and not the map.
  auto table = std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(vars));
  return Env([table](std::string_view name) -> std::optional<std::string> {
    const auto it = table->find(name);
    if (it == table->end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace node_lib::env
