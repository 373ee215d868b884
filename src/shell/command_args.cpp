/*
 * Turns the JSON arguments of one command into typed values, or into an error that names the
 * command and the key. The getters look a key up with `find` and pass the member to `read`, which
 * reports an absent one and otherwise has `read_member` convert it. The optional getters settle
 * absent and null themselves before they call `read`.
 */
#include "shell/command_args.hpp"

#include <utility>

#include "support/json_read.hpp"
#include "support/json_value.hpp"

namespace node_lib::commands {

namespace {

// The value as the node's own reader sees it: written out and read back, so a number keeps the kind
// its text gives it (5.0 and 5e0 stay floating point, -1 stays negative).
template <class T, class F>
Result<T> read_member(const nlohmann::json& value, F& read, std::string& fault) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result<json::Document> document = json::parse(text);
  if (!document) {
    fault = document.error().message();
    return Error(fault);
  }
  T out{};
  // An outcome that holds something is a failure, so the true branch is the error path.
  if (json::Outcome failed = read(document->root(), out)) {
    fault = failed->message;
    return Error(fault);
  }
  return out;
}

// A template cannot be passed as a value by itself; this object can, and its call operator picks
// the `read_value` for the wanted type.
struct Builtin {
  template <class T>
  json::Outcome operator()(json::Value v, T& out) const {
    return json::read_value(v, out);
  }
};

}  // namespace

CommandArgs::CommandArgs(std::string_view command, nlohmann::json args)
    : command_(command), args_(std::move(args)) {}

// The pointer leads into `args_` and is valid only as long as this object stays in place.
const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::missing(std::string_view key) const {
  return Error("command `" + std::string(command_) + "`: missing argument `" + std::string(key) + "`");
}

Error CommandArgs::invalid(std::string_view key, std::string_view fault) const {
  return Error("command `" + std::string(command_) + "`: invalid argument `" + std::string(key) +
               "`: " + std::string(fault));
}

template <class T, class F>
Result<T> CommandArgs::read(std::string_view key, const nlohmann::json* value, F reader) const {
  // Only an absent key is missing. An explicit null is a value and goes to the reader, which
  // decides on it.
  if (value == nullptr) return missing(key);
  std::string fault;
  Result<T> out = read_member<T>(*value, reader, fault);
  if (!out) return invalid(key, fault);
  return out;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return read<std::string>(key, find(key), Builtin{});
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  return read<std::vector<std::string>>(key, find(key), Builtin{});
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  return read<std::uint64_t>(key, find(key), Builtin{});
}

Result<config::NodePreferences> CommandArgs::preferences(std::string_view key) const {
  return read<config::NodePreferences>(key, find(key), config::read_preferences);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  Result<std::string> out = read<std::string>(key, value, Builtin{});
  if (!out) return std::move(out).error();
  return std::optional<std::string>(std::move(*out));
}

Result<bool> CommandArgs::optional_flag(std::string_view key) const {
  const nlohmann::json* value = find(key);
  // Both {} and {"refresh":null} give false; other values must pass the boolean reader.
  if (value == nullptr || value->is_null()) return false;
  return read<bool>(key, value, Builtin{});
}


}  // namespace node_lib::commands
