// The JSON reader eats relay frames and child output: parse, read typed fields, build untyped values
// and write them back, checking that what is written reads back to the same value; the settings
// record the same way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "support/json_read.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/json_untyped.hpp"

namespace {

using namespace node_lib;

struct Probe {
  std::string s;
  std::optional<std::uint32_t> u;
  std::int64_t i = 0;
  float f = 0;
  std::vector<std::string> list;
  std::vector<Probe> children;
  std::optional<nlohmann::json> any;
};

json::Outcome read_probe(json::Value v, Probe& out) {
  json::ObjectReader r(v, "struct Probe");
  r.optional("any", out.any);
  r.defaulted("i", out.i, 0);
  r.optional("u", out.u);
  r.defaulted("f", out.f, 0.0f);
  r.defaulted("list", out.list, std::vector<std::string>{});
  r.defaulted("children", out.children, std::vector<Probe>{}, read_probe);
  r.required("type", out.s);
  return r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::Document> document = json::parse(text);
  if (!document) return 0;
  json::Value root = document->root();
  (void)root.describe();

  Probe probe;
  if (json::Outcome fault = read_probe(root, probe)) (void)fault->text(json::Positions::append);

  // Settings: whatever reads, cleaned and written, reads back as the same record.
  config::NodePreferences preferences;
  if (!config::read_preferences(root, preferences)) {
    config::normalize(preferences);
    const std::string file = config::encode_preferences(preferences, json::Style::pretty);
    Result<config::NodePreferences> again =
        json::decode<config::NodePreferences>(file, config::read_preferences, json::Positions::append);
    if (!again.ok() || !(*again == preferences)) __builtin_trap();
  }

  const nlohmann::json untyped = json::to_untyped(root);
  const std::string compact = json::to_compact(untyped);
  Result<nlohmann::json> back = json::parse_untyped(compact);
  if (!back.ok()) __builtin_trap();  // what we write must read back
  if (json::to_compact(*back) != compact) __builtin_trap();
  Result<nlohmann::json> pretty = json::parse_untyped(json::to_pretty(untyped));
  if (!pretty.ok() || json::to_compact(*pretty) != compact) __builtin_trap();
  return 0;
}
