// Frame decoding and message encoding against nlohmann/json on the same inputs, interleaved round by
// round in one run: min/median/max of the time ratios, and how parse time grows one value at a time.
// Usage: json_bench [rounds, default 15]
#include "bench/measure.hpp"
#include "platform/process/broken_pipes.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/server_message.hpp"
#include "support/json_value.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace node_lib;
using bench::Clock;

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// Job frames as the relay sends them: every kind, prompts of many lengths, optional fields present or
// not, a few adapter selections and reference images.
std::vector<std::string> job_frames(std::size_t count) {
  std::mt19937 rng(20);
  const char* kinds[] = {"image", "video", "music", "image", "image"};
  const std::string words = "a quiet harbour at dawn with fishing boats and gulls over calm water, ";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string prompt;
    const std::size_t repeat = 1 + rng() % 12;
    for (std::size_t r = 0; r < repeat; ++r) prompt += words;
    std::string request = "{\"kind\":\"" + std::string(kinds[i % 5]) + "\",\"prompt\":" + json_text(prompt);
    if (rng() % 2) request += ",\"negative_prompt\":\"blurry, low quality\"";
    request += ",\"width\":" + std::to_string(512 + 64 * (rng() % 9)) +
               ",\"height\":" + std::to_string(512 + 64 * (rng() % 9)) +
               ",\"steps\":" + std::to_string(20 + rng() % 30) + ",\"seed\":" + std::to_string(rng() % 100000);
    request += ",\"guidance_scale\":" + std::to_string(1.5 + (rng() % 100) / 10.0);
    if (rng() % 2) request += ",\"model\":\"flux-schnell-q8\",\"variant\":\"fast\"";
    if (rng() % 3 == 0) request += ",\"input_image_url\":\"https://media.example/in/" + std::to_string(i) + ".png\"";
    if (rng() % 3 == 0) request += ",\"input_strength\":0.65";
    const std::size_t adapters = rng() % 4;
    request += ",\"adapter_selections\":[";
    for (std::size_t a = 0; a < adapters; ++a) {
      if (a) request += ',';
      request += "{\"id\":\"adapter-" + std::to_string(a) + "\",\"scale\":0." + std::to_string(5 + a) + "}";
    }
    request += "]";
    if (kinds[i % 5] == std::string("video")) {
      request += ",\"duration_seconds\":5.0,\"fps\":24,\"continuity\":{\"mode\":\"single\"}";
    }
    if (kinds[i % 5] == std::string("music")) request += ",\"lyrics\":\"la la la\",\"duration_seconds\":30.0";
    const std::size_t refs = rng() % 3;
    if (refs) {
      request += ",\"reference_image_urls\":[";
      for (std::size_t r = 0; r < refs; ++r) {
        if (r) request += ',';
        request += "\"https://media.example/ref/" + std::to_string(i) + "-" + std::to_string(r) + ".jpg\"";
      }
      request += "]";
    }
    request += "}";
    out.push_back("{\"type\":\"job\",\"job_id\":\"job-" + std::to_string(100000 + i) +
                  "\",\"lease_id\":\"lease-" + std::to_string(i) +
                  "\",\"client_id\":\"c-7\",\"owner_user_id\":\"user-42\",\"upload_url\":\"https://uploads.example/" +
                  std::to_string(i) + "?sig=abcdef0123456789\",\"direct_image\":" + (i % 2 ? "true" : "false") +
                  ",\"request\":" + request + "}");
  }
  return out;
}

// A job frame whose reference list holds `values` strings: each one more value in the tree.
std::string growing_frame(std::size_t values) {
  std::string refs;
  for (std::size_t r = 0; r < values; ++r) {
    if (r) refs += ',';
    refs += "\"u" + std::to_string(r) + "\"";
  }
  return "{\"type\":\"job\",\"job_id\":\"j\",\"owner_user_id\":\"o\",\"upload_url\":\"u\",\"request\":{\"kind\":"
         "\"image\",\"prompt\":\"p\",\"width\":512,\"height\":512,\"reference_image_urls\":[" + refs + "]}}";
}

// Values and keys in a text's tree (what the reader allocates nodes for).
std::size_t tree_nodes(const nlohmann::json& j) {
  std::size_t n = 1;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) n += 1 + tree_nodes(v);
  } else if (j.is_array()) {
    for (const auto& v : j) n += tree_nodes(v);
  }
  return n;
}

std::vector<protocol::AgentMessage> messages(std::size_t count) {
  std::vector<protocol::AgentMessage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "job-" + std::to_string(100000 + i);
    switch (i % 4) {
      case 0:
        out.emplace_back(protocol::AgentMessage::Progress{id, "lease-" + std::to_string(i),
                                                          static_cast<std::uint32_t>(i % 30), 30, std::nullopt});
        break;
      case 1: {
        protocol::AgentMessage::Result r;
        r.job_id = id;
        r.lease_id = "lease-" + std::to_string(i);
        r.owner_user_id = "user-42";
        r.success = true;
        r.media_url = "https://uploads.example/" + std::to_string(i) + "/output.mp4";
        r.content_type = "video/mp4";
        r.output_kind = "video";
        r.seed = static_cast<std::int64_t>(i * 7919);
        r.generation_time_ms = 12000 + i;
        out.emplace_back(std::move(r));
        break;
      }
      case 2:
        out.emplace_back(protocol::AgentMessage::ChatResponse{
            "chat-" + std::to_string(i),
            std::string(200 + (i % 7) * 150, 'x') + " \"quoted\" and a line\nbreak, caf\xc3\xa9",
            static_cast<std::uint32_t>(100 + i)});
        break;
      default:
        out.emplace_back(protocol::AgentMessage::ToolProgress{"tool-" + std::to_string(i),
                                                              static_cast<std::uint32_t>(i % 10), 10,
                                                              "converting frame " + std::to_string(i)});
    }
  }
  return out;
}

volatile std::size_t g_sink = 0;

double decode_all(const std::vector<std::string>& frames, int reps) {
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& f : frames) {
      auto m = protocol::decode_server_message(f);
      if (!m) std::abort();
      g_sink = g_sink + 1;
    }
  }
  return bench::seconds_since(start);
}

double nlohmann_parse_all(const std::vector<std::string>& frames, int reps) {
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& f : frames) {
      auto j = nlohmann::json::parse(f);
      g_sink = g_sink + j.size();
    }
  }
  return bench::seconds_since(start);
}

double reader_parse_all(const std::vector<std::string>& frames, int reps) {
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& f : frames) {
      auto d = json::parse(f);
      if (!d) std::abort();
      g_sink = g_sink + d->root().size();
    }
  }
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // As the node program: a peer that goes mid-send fails the send, not the benchmark.
  node_lib::platform::ignore_broken_pipes();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines appear as each pair ends, also into a file
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const auto frames = job_frames(400);
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  std::printf("job-frame corpus: %zu frames, %zu bytes\n", frames.size(), bytes);

  bench::Pair decoding("frame decoding (decode / nlohmann parse)");
  bench::Pair reading("tree reading (json::parse / nlohmann parse)");
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so neither side always runs on a warm cache.
    if (r % 2 == 0) {
      const double ours = decode_all(frames, 20);
      const double theirs = nlohmann_parse_all(frames, 20);
      decoding.add(ours, theirs);
    } else {
      const double theirs = nlohmann_parse_all(frames, 20);
      const double ours = decode_all(frames, 20);
      decoding.add(ours, theirs);
    }
    const double ours = reader_parse_all(frames, 20);
    const double theirs = nlohmann_parse_all(frames, 20);
    reading.add(ours, theirs);
  }
  decoding.print("node", "nlohmann", false);
  reading.print("node", "nlohmann", false);

  // Message encoding: ours from the record, nlohmann dumping the same message as a ready tree.
  const auto msgs = messages(400);
  std::vector<nlohmann::json> trees;
  for (const auto& m : msgs) trees.push_back(nlohmann::json::parse(protocol::encode_agent_message(m)));
  bench::Pair encoding("message encoding (encode / nlohmann dump)");
  for (int r = 0; r < rounds; ++r) {
    auto ours = [&] {
      const auto start = Clock::now();
      for (int k = 0; k < 50; ++k)
        for (const auto& m : msgs) g_sink = g_sink + protocol::encode_agent_message(m).size();
      return bench::seconds_since(start);
    };
    auto theirs = [&] {
      const auto start = Clock::now();
      for (int k = 0; k < 50; ++k)
        for (const auto& t : trees) g_sink = g_sink + t.dump().size();
      return bench::seconds_since(start);
    };
    if (r % 2 == 0) {
      const double a = ours();
      encoding.add(a, theirs());
    } else {
      const double b = theirs();
      encoding.add(ours(), b);
    }
  }
  encoding.print("node", "nlohmann", false);

  // Parse time one value at a time: the largest step between neighbours shows an allocation jump.
  // The fastest of the rounds: on a shared machine the minimum is what load disturbs least.
  std::printf("decode time per frame as a frame grows by one value (fastest of %d rounds):\n", rounds);
  // Every size is measured once per round, so a burst of load hits one round of all sizes, not all
  // rounds of a few neighbouring sizes.
  constexpr std::size_t kFirst = 20;
  constexpr std::size_t kLast = 140;
  std::vector<std::vector<std::string>> inputs;
  for (std::size_t values = kFirst; values <= kLast; ++values) inputs.emplace_back(200, growing_frame(values));
  std::vector<std::vector<double>> times(inputs.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < inputs.size(); ++i) times[i].push_back(decode_all(inputs[i], 10) / 2000.0);
  }
  double worst_step = 0;
  std::size_t worst_at = 0;
  double prev = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const double t = *std::min_element(times[i].begin(), times[i].end());
    const std::size_t nodes = tree_nodes(nlohmann::json::parse(inputs[i][0]));
    if ((kFirst + i) % 10 == 0 || (nodes >= 60 && nodes <= 70)) std::printf("  %3zu nodes: %7.3f us\n", nodes, t * 1e6);
    if (prev > 0 && t / prev > worst_step) {
      worst_step = t / prev;
      worst_at = nodes;
    }
    prev = t;
  }
  std::printf("largest step from one value more: %.2fx (at %zu nodes)\n", worst_step, worst_at);
  std::printf("json_bench peak resident: %.1f MiB\n", static_cast<double>(bench::status_kib("VmHWM")) / 1024.0);
  return 0;
}
