// The fake runtime's batch media commands, run for a rule with a "media" object. Each reads its
// arguments as the runtime does (fake_ostrel/options.hpp): an unknown option, a missing required
// option or a wrong number of texts fails with exit 2; an input file that cannot be read with exit 3.
//   speech transcribe AUDIO --backend auto|parakeet|qwen --task T --quiet --timestamps
//                     [--language L] [--max-tokens N]
//       prints "transcript" when given, else {"text":"heard <bytes> bytes","language":L} (language
//       only with --language)
//   speech diarize AUDIO --model M --format json --quiet
//       prints "segments" when given, else one segment of speaker_0 from 0 to 1.5 s
//   vision ocr IMAGE (--backend lighton --model M | --backend infinity --infinity-model M
//              --infinity-task T) --max-tokens N (N >= 1) --temperature X --quiet
//       prints "ocr_text" when given, else "  read <bytes> bytes with <M>\n\n(<N> tokens at <X>)\n"
//   speech synthesize --model M --output PATH --temperature X --quiet [--voice V] -- TEXT
//       writes a mono 16-bit WAV to PATH: "sample_rate" (default 16000), a LIST chunk holding the
//       text (padded when odd), then "duration_ms" (default 500) of silence; with "output_link": PATH
//       the WAV goes to PATH and the "--output" path is made a symbolic link to it
//   "input_copy": PATH   the input file's bytes are copied there first (not for synthesize)
#include "members.hpp"
#include "options.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

// The one input file the command names; its bytes, copied to "input_copy" when asked.
std::string read_input(const Parsed& p, json::Value options) {
  if (p.texts.size() != 1) usage_error("expected one input file, got " + std::to_string(p.texts.size()));
  std::ifstream f(p.texts.front(), std::ios::binary);
  if (!f) {
    put(2, "fake ostrel: cannot read " + p.texts.front() + "\n");
    std::_Exit(3);
  }
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (auto copy = member_text(options, "input_copy")) write_whole_file(*copy, bytes);
  return bytes;
}

void one_of(const std::string& option, const std::string& value, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (value == a) return;
  usage_error("invalid value for " + option + ": " + value);
}

void transcribe(const std::vector<std::string>& args, json::Value options) {
  const auto p = parse_options(args, {"--backend", "--task", "--language", "--max-tokens"}, {"--quiet", "--timestamps"});
  one_of("--backend", p.required("--backend"), {"auto", "parakeet", "qwen"});
  (void)p.required("--task");
  (void)p.required("--quiet");
  (void)p.required("--timestamps");
  const std::string audio = read_input(p, options);
  if (auto transcript = member_text(options, "transcript")) {
    put(1, *transcript);
    return;
  }
  std::string out = "{\"text\":";
  json::append_string(out, "heard " + std::to_string(audio.size()) + " bytes");
  if (p.has("--language")) {
    out += ",\"language\":";
    json::append_string(out, p.required("--language"));
  }
  put(1, out + "}\n");
}

void diarize(const std::vector<std::string>& args, json::Value options) {
  const auto p = parse_options(args, {"--model", "--format"}, {"--quiet"});
  (void)p.required("--model");
  one_of("--format", p.required("--format"), {"json"});
  (void)read_input(p, options);
  put(1, member_text(options, "segments")
             .value_or(R"({"segments":[{"speaker":"speaker_0","speaker_index":0,"start_seconds":0.0,)"
                       R"("end_seconds":1.5,"duration_seconds":1.5}]})"
                       "\n"));
}

void ocr(const std::vector<std::string>& args, json::Value options) {
  const auto p = parse_options(
      args, {"--backend", "--model", "--infinity-model", "--infinity-task", "--max-tokens", "--temperature"}, {"--quiet"});
  const std::string& backend = p.required("--backend");
  one_of("--backend", backend, {"lighton", "infinity"});
  const bool lighton = backend == "lighton";
  if (lighton && (p.has("--infinity-model") || p.has("--infinity-task"))) usage_error("infinity options with lighton");
  if (!lighton && p.has("--model")) usage_error("--model with infinity");
  const std::string& model = p.required(lighton ? "--model" : "--infinity-model");
  if (!lighton) (void)p.required("--infinity-task");
  const std::string& tokens = p.required("--max-tokens");
  if (tokens.empty() || tokens.find_first_not_of("0123456789") != std::string::npos || std::stoull(tokens) < 1) {
    usage_error("invalid value for --max-tokens: " + tokens);
  }
  const std::string& temperature = p.required("--temperature");
  (void)p.required("--quiet");
  const std::string image = read_input(p, options);
  put(1, member_text(options, "ocr_text")
             .value_or("  read " + std::to_string(image.size()) + " bytes with " + model + "\n\n(" + tokens +
                       " tokens at " + temperature + ")\n"));
}

void append_u32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void synthesize(const std::vector<std::string>& args, json::Value options) {
  const auto p = parse_options(args, {"--model", "--output", "--temperature", "--voice"}, {"--quiet"});
  (void)p.required("--model");
  (void)p.required("--temperature");
  (void)p.required("--quiet");
  const std::string& output = p.required("--output");
  if (p.texts.size() != 1) usage_error("expected one text, got " + std::to_string(p.texts.size()));
  const std::string& said = p.texts.front();

  const std::uint64_t rate = member_number(options, "sample_rate", 16000);
  const std::uint64_t byte_rate = rate * 2;
  const std::uint64_t data = byte_rate * member_number(options, "duration_ms", 500) / 1000;
  std::string fmt;
  fmt += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
  append_u32(fmt, rate);
  append_u32(fmt, byte_rate);
  fmt += std::string("\x02\x00\x10\x00", 4);  // block align 2, 16 bits
  std::string list = "INFO" + said;
  std::string body = "WAVE";
  body += "fmt ";
  append_u32(body, fmt.size());
  body += fmt;
  body += "LIST";
  append_u32(body, list.size());
  body += list;
  if (list.size() % 2 == 1) body += '\0';
  body += "data";
  append_u32(body, data);
  body += std::string(data, '\0');
  std::string wav = "RIFF";
  append_u32(wav, body.size());
  if (auto target = member_text(options, "output_link")) {
    write_whole_file(*target, wav + body);
    if (::symlink(target->c_str(), output.c_str()) != 0) usage_error("symlink failed");
    return;
  }
  write_whole_file(output, wav + body);
}

}  // namespace

void media(json::Value options, const std::vector<std::string>& args) {
  const std::string command = args.size() >= 2 ? args[0] + " " + args[1] : "";
  if (command == "speech transcribe") {
    transcribe(args, options);
  } else if (command == "speech diarize") {
    diarize(args, options);
  } else if (command == "vision ocr") {
    ocr(args, options);
  } else if (command == "speech synthesize") {
    synthesize(args, options);
  } else {
    usage_error("media serves only speech transcribe, speech diarize, vision ocr and speech synthesize");
  }
}

}  // namespace fake_ostrel
