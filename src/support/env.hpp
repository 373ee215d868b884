// Environment lookup: every module that reads a variable takes an `Env`, so tests hand it a table
// instead of changing the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace node_lib::env {

// Reads one variable at a time; copyable and cheap (copies share the lookup). Thread-safe when the
// lookup is: the process environment and fixed tables are.
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // The process environment, read at each get().
  static Env process();
  // Exactly these variables and no others.
  static Env from(std::map<std::string, std::string, std::less<>> vars);

  // No variable set.
  Env();
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The raw bytes of the variable (not checked for UTF-8), or nothing when it is unset.
  std::optional<std::string> get(std::string_view name) const { return lookup_(name); }

 private:
  Lookup lookup_;
};

}  // namespace node_lib::env
