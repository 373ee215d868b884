// Readers of the runtime's model inventory: status documents, model tables (bullets and rows) and
// the live-transcription capability a status declares.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/model_inventory.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto status = ostrel::parse_ostrel_status(text)) {
    // What the status reader accepts, the capability readers must agree on.
    const auto ids = ostrel::installed_capability_model_ids(status->installed_models);
    if (ids != ostrel::parse_status_capability_models(text)) __builtin_trap();
  } else if (!ostrel::parse_status_capability_models(text).empty()) {
    __builtin_trap();
  }
  if (auto live = ostrel::parse_asr_streaming_capabilities(text)) {
    if (live->protocols.size() != 1 || live->max_sessions != 1) __builtin_trap();
  }
  const auto rows = ostrel::parse_model_list_inventory(text);
  for (const auto& m : rows)
    if (m.id.empty()) __builtin_trap();
  if (auto inventory = ostrel::model_list_inventory(text); inventory && *inventory != rows) __builtin_trap();
  (void)ostrel::parse_model_list_capability_models(text);
  (void)ostrel::configured_capability_models({std::string(text), std::string(text.substr(0, size / 2))});
  return 0;
}
