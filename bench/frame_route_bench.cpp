// A relay text frame's way through the node against one decode of it, at 1 KiB, 1 MiB and 16 MiB:
// the reading loop reads the frame's type from its structure (no tree, the insides of strings passed
// over) and picks its family, the request task decodes it whole. Beside it the way it used to go (the type read from a whole tree twice, then the decode).
// Two shapes per size: one long string (a prompt, inline data) and many small values (a long list of
// reference URLs). Interleaved round by round in one run; min/median/max of the per-round ratios.
// Usage: frame_route_bench [rounds, default 9]
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/message_type.hpp"
#include "bench/measure.hpp"
#include "platform/process/broken_pipes.hpp"
#include "protocol/server_message.hpp"
#include "support/json_value.hpp"

namespace {

using namespace node_lib;
using bench::Clock;

volatile std::size_t g_sink = 0;

std::string frame_around(const std::string& request_tail) {
  return "{\"type\":\"job\",\"job_id\":\"job-100042\",\"lease_id\":\"lease-7\",\"client_id\":\"c-7\","
         "\"owner_user_id\":\"user-42\",\"upload_url\":\"https://uploads.example/42?sig=abcdef\","
         "\"direct_image\":false,\"request\":{\"kind\":\"image\",\"width\":1024,\"height\":1024,\"steps\":30,"
         "\"seed\":7" +
         request_tail + "}}";
}

std::string long_string_frame(std::size_t bytes) {
  const std::string head = frame_around(",\"prompt\":\"\"");
  const std::string words = "a quiet harbour at dawn with fishing boats and gulls over calm water, ";
  std::string prompt;
  while (prompt.size() + head.size() < bytes) prompt += words;
  prompt.resize(bytes > head.size() ? bytes - head.size() : 0);
  return frame_around(",\"prompt\":\"" + prompt + "\"");
}

std::string many_values_frame(std::size_t bytes) {
  std::string refs;
  const std::string base = frame_around(",\"prompt\":\"p\",\"reference_image_urls\":[]");
  for (std::size_t i = 0; base.size() + refs.size() < bytes; ++i) {
    if (i) refs += ',';
    refs += "\"https://media.example/r/" + std::to_string(i) + ".jpg\"";
  }
  return frame_around(",\"prompt\":\"p\",\"reference_image_urls\":[" + refs + "]");
}

void decode(const std::string& frame) {
  auto m = protocol::decode_server_message(frame);
  if (!m) std::abort();
  g_sink = g_sink + 1;
}

// What the reading loop does now, then the request task's decode.
void node_path(const std::string& frame) {
  const agent::FrameFamily family = agent::route_family(frame);
  g_sink = g_sink + static_cast<std::size_t>(family);
  decode(frame);
}

// The type read from a whole tree.
std::optional<std::string> tree_type(const std::string& frame) {
  auto document = json::parse(frame);
  if (!document) return std::nullopt;
  auto type = document->root().find_last("type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string(type->as_string());
}

// The way before: the type from a whole tree for the live-transcription check, again for the
// speech and text-recognition check, then the decode.
void old_path(const std::string& frame) {
  g_sink = g_sink + tree_type(frame).has_value();
  g_sink = g_sink + tree_type(frame).has_value();
  decode(frame);
}

template <class F>
double timed(const std::string& frame, int reps, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f(frame);
  return bench::seconds_since(start) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  struct Size {
    const char* name;
    std::size_t bytes;
    int reps;
  };
  const Size sizes[] = {{"1 KiB", 1u << 10, 4000}, {"1 MiB", 1u << 20, 12}, {"16 MiB", 16u << 20, 2}};
  for (const Size& size : sizes) {
    for (int shape = 0; shape < 2; ++shape) {
      const std::string frame = shape == 0 ? long_string_frame(size.bytes) : many_values_frame(size.bytes);
      if (agent::message_type(frame) != "job") std::abort();
      const std::string what = std::string(size.name) + (shape == 0 ? " frame, one long string" : " frame, many values");
      bench::Pair now(what + ": path now / decode");
      bench::Pair before(what + ": path before / decode");
      for (int r = 0; r < rounds; ++r) {
        // Alternate the order so that neither side always runs on a warm cache.
        const bool flip = r % 2 != 0;
        const double d1 = flip ? 0 : timed(frame, size.reps, decode);
        const double ours = timed(frame, size.reps, node_path);
        const double old = timed(frame, size.reps, old_path);
        const double d2 = flip ? timed(frame, size.reps, decode) : d1;
        now.add(ours, d2);
        before.add(old, d2);
      }
      now.print("path", "decode", false);
      before.print("path", "decode", false);
    }
  }
  return 0;
}
