// The fake runtime's streaming transcription ("speech transcribe - --stream ..."), run for a rule
// with an "asr_stream" object. Reads PCM from standard input and writes JSON Lines events:
//   "ready": false             no ready event (default: one, with the backend named after
//                              "--backend" as an extra member)
//   "ready_line": TEXT         written instead of the ready event
//   "lines": [TEXT...]         written after the ready event, each with a line feed
//   "line_bytes": N            then one line of N 'x' bytes and a line feed
//   "read_audio": false        return at once (default: read standard input to its end)
//   "partial_every": N         a "partial" event after every N bytes of audio
//   "exit_after_bytes": N      stop reading after N bytes and return without a final
//   "audio_file": PATH         every audio byte received, written at the end of input
//   "arrival_file": PATH       at the end of input, one line per "arrival_bytes" (default 6400)
//                              of audio: the CLOCK_MONOTONIC time in ns at which they were read
//   "final": false             no final event at the end of input (default: {"type":"final",
//                              "reason":"eof","audioBytes":N})
//   "after_final": [TEXT...]   written after the final event
// Then the rule's remaining actions run ("hang" keeps a runtime alive that ignores the end of
// input; "exit" sets its status).
#include "members.hpp"
#include "support/json_value.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

void put(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(1, data.data(), data.size());
    if (w <= 0) std::_Exit(99);
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

void put_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  put(out);
}

void put_lines(json::Value v, std::string_view key) {
  auto lines = v.find(key);
  if (!lines || !lines->is_array()) return;
  for (json::Value line : lines->elements())
    if (line.is_string()) put_line(line.as_string());
}

std::string after(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return {};
}

}  // namespace

void asr_stream(json::Value options, const std::vector<std::string>& args) {
  if (auto line = options.find("ready_line"); line && line->is_string()) {
    put_line(line->as_string());
  } else if (member_flag(options, "ready", true)) {
    put_line(R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"pcm-s16le","backend":")" +
             after(args, "--backend") + "\"}");
  }
  put_lines(options, "lines");
  if (auto n = member_number(options, "line_bytes", 0)) put_line(std::string(n, 'x'));
  if (!member_flag(options, "read_audio", true)) return;

  const std::uint64_t every = member_number(options, "partial_every", 0);
  const std::uint64_t stop_after = member_number(options, "exit_after_bytes", 0);
  std::string audio;
  const std::uint64_t arrival_bytes = member_number(options, "arrival_bytes", 6400);
  std::uint64_t next_arrival = arrival_bytes;
  std::vector<std::uint64_t> arrivals;
  std::uint64_t next_partial = every;
  std::uint64_t revision = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    audio.append(buf, static_cast<std::size_t>(n));
    while (arrival_bytes > 0 && audio.size() >= next_arrival) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      arrivals.push_back(static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec));
      next_arrival += arrival_bytes;
    }
    while (every > 0 && audio.size() >= next_partial) {
      put_line(R"({"protocol":1,"type":"partial","utteranceId":"u1","revision":)" + std::to_string(revision++) +
               R"(,"text":"heard )" + std::to_string(next_partial) + R"( bytes","startMs":0,"endMs":)" +
               std::to_string(next_partial / 32) + "}");
      next_partial += every;
    }
    if (stop_after > 0 && audio.size() >= stop_after) return;
  }
  if (auto path = options.find("audio_file"); path && path->is_string()) {
    const std::string target(path->as_string());
    const std::string tmp = target + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << audio;
      if (!f) std::_Exit(97);
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) std::_Exit(97);
  }
  if (auto path = options.find("arrival_file"); path && path->is_string()) {
    std::ofstream f(std::string(path->as_string()), std::ios::trunc);
    for (std::uint64_t t : arrivals) f << t << '\n';
    if (!f) std::_Exit(97);
  }
  if (member_flag(options, "final", true)) {
    put_line(R"({"protocol":1,"type":"final","reason":"eof","audioBytes":)" + std::to_string(audio.size()) + "}");
  }
  put_lines(options, "after_final");
}

}  // namespace fake_ostrel
