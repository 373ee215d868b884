// What the relay and the streaming runtime send: audio frames and event lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/asr_runner.hpp"
#include "runtime/asr_stream.hpp"
#include "support/json_untyped.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace node_lib::asr_stream;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto frame = parse_audio_frame(bytes)) {
    if (!valid_session_id(frame->session_id)) __builtin_trap();
    if (frame->payload.empty() || frame->payload.size() % 2 != 0 || frame->payload.size() > kMaxPayloadBytes) {
      __builtin_trap();
    }
  }
  // The output cut into chunks at every byte below 8 (so seeds decide the chunking).
  EventLines lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] < 8) {
      for (const auto& item : lines.feed(bytes.substr(start, i - start))) {
        if (const auto* e = std::get_if<CliEvent>(&item); e && !valid_cli_event(e->event)) __builtin_trap();
      }
      start = i;
    }
  }
  (void)lines.finish();
  if (auto value = node_lib::json::parse_untyped(bytes)) (void)valid_cli_event(*value);
  return 0;
}
