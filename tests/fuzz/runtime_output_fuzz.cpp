// Readers of what the runtime prints (transcription, diarization, embedding, graph worker probe): every
// input either fails cleanly or reads into records that write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/agent_message.hpp"
#include "protocol/graph_records.hpp"
#include "protocol/runtime_output.hpp"
#include "support/json_write.hpp"

namespace {

using namespace node_lib;
using namespace node_lib::protocol;

// NaN never compares equal; the readers cannot produce one, so equality after a round trip is exact.
void check_asr(const AsrOutput& out) {
  const std::string text = encode_agent_message(AgentMessage::AsrResponse{"a", std::nullopt, out});
  auto back = decode_asr_output(text);
  if (!back.ok() || !(*back == out)) __builtin_trap();
}

void check_embed(const EmbedOutput& out) {
  const std::string text = encode_agent_message(AgentMessage::EmbedResponse{"e", std::nullopt, out});
  auto back = decode_embed_output(text);
  if (!back.ok() || !(*back == out)) __builtin_trap();
}

void check_segments(const std::vector<AsrSpeakerSegment>& out) {
  auto back = decode_asr_speaker_segments(json::write_array(out, write_asr_speaker_segment));
  if (!back.ok() || !(*back == out)) __builtin_trap();
}

void check_worker(const GraphWorkerCapabilities& out) {
  const std::string text = json::write_object([&](json::ObjectWriter& o) { write_graph_worker_capabilities(o, out); });
  auto back = decode_graph_worker_capabilities(text);
  if (!back.ok()) __builtin_trap();
  // An untyped catalog may change number kinds on the way (e.g. -0 read as a float), so compare it
  // through its text.
  const std::string again = json::write_object([&](json::ObjectWriter& o) { write_graph_worker_capabilities(o, *back); });
  if (again != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto asr = decode_asr_output(text); asr.ok()) check_asr(*asr);
  if (auto embed = decode_embed_output(text); embed.ok()) check_embed(*embed);
  if (auto segments = decode_asr_speaker_segments(text); segments.ok()) check_segments(*segments);
  if (auto worker = decode_graph_worker_capabilities(text); worker.ok()) check_worker(*worker);
  return 0;
}
