// Readers of what a tool request brings from outside: the asset references in its inputs, the names
// its assets are saved under, and the paths its run manifest holds. Every input is rewritten or
// refused, and what comes out keeps the rules the node relies on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/tool_artifacts.hpp"
#include "plugins/tool_assets.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;

// Without assets every reference is refused before anything is made; with two, only inputs that
// make no asset group are tried (a group is made on disk).
void check_references(std::string_view text) {
  auto value = json::parse_untyped(text);
  if (!value) return;
  nlohmann::json rewritten = *value;
  if (plugins::resolve_asset_references(rewritten, {}, "/nonexistent/groups") && rewritten != *value) __builtin_trap();
  if (value->dump().find("$assetDirectory") != std::string::npos) return;  // also when escaped
  const std::vector<std::filesystem::path> paths{"/nonexistent/inputs/001-a.png", "/nonexistent/inputs/002-b"};
  rewritten = *value;
  (void)plugins::resolve_asset_references(rewritten, paths, "/nonexistent/groups");
}

void check_name(std::string_view text) {
  const std::string name = plugins::safe_asset_name(text.size(), std::string(text), std::string(text));
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) __builtin_trap();
  }
}

// No absolute path survives sanitising, in a key or a string.
bool holds_absolute(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().starts_with("/");
  if (v.is_array()) {
    for (const auto& e : v)
      if (holds_absolute(e)) return true;
  }
  if (v.is_object()) {
    for (const auto& [key, member] : v.items())
      if (key.starts_with("/") || holds_absolute(member)) return true;
  }
  return false;
}

void check_manifest(std::string_view text) {
  auto value = json::parse_untyped(text);
  if (!value) return;
  if (holds_absolute(plugins::sanitize_run_manifest(*value, "/tmp/ostrel-node-0/tools/t"))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_references(text);
  check_name(text);
  check_manifest(text);
  return 0;
}
