// The fake runtime's "image generate", "music generate" and "video generate" (a rule with a
// "generate_echo" object), their arguments read as options.hpp says. Image takes no text; music
// and video take exactly one (the prompt). Options of the object:
//   "parsed_file": PATH        one JSON line per run appended:
//                              {"command":C,"options":[[NAME,VALUE]...],"texts":[TEXT...]}
//   "write_output": false      no output file (default: the "--output" file holds "<command> output")
//   "output_link": PATH        the "--output" path made a symbolic link to PATH instead
//   "output_directory": true   the "--output" path made a directory instead
//   "preflight_report": TEXT   standard output of a "--preflight" run, which writes no output file
//                              (default: a report that clears the job)
//   "preflight_hang": true     a "--preflight" run never ends
//   "ignore_sigterm": true     SIGTERM ignored from here on (with the rule's "hang": only SIGKILL ends it)
#include "members.hpp"
#include "options.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

constexpr std::string_view kClearingReport =
    R"({"schema_version":1,"command":["video","generate"],"mode":"preflight","status":"ok","diagnostics":[]})";

Parsed parse_command(const std::string& command, const std::vector<std::string>& args) {
  if (command == "image generate") {
    Parsed p = parse_options(args,
                             {"--prompt", "--model", "--output", "--width", "--height", "--negative-prompt",
                              "--steps", "--seed", "--input", "--strength", "--ref-image"},
                             {"--progress-json"});
    if (!p.texts.empty()) usage_error("unexpected argument: " + p.texts.front());
    return p;
  }
  if (command == "music generate") {
    Parsed p = parse_options(args, {"--model", "--output", "--duration", "--steps", "--seed", "--lyrics"}, {"--quiet"});
    if (p.texts.size() != 1) usage_error("music generate takes one prompt");
    return p;
  }
  if (command == "video generate") {
    Parsed p = parse_options(args,
                             {"--model", "--output", "--width", "--height", "--steps", "--variant", "--duration",
                              "--fps", "--num-frames", "--seed", "--image", "--image-strength", "--end-image",
                              "--end-image-strength", "--audio", "--audio-start-time"},
                             {"--quiet", "--preflight", "--json"});
    if (p.texts.size() != 1) usage_error("video generate takes one prompt");
    return p;
  }
  usage_error("generate_echo serves only image, music and video generate");
}

}  // namespace

void generate_echo(json::Value options, const std::vector<std::string>& args) {
  if (member_flag(options, "ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  const std::string command = args.size() >= 2 ? args[0] + " " + args[1] : "";
  const Parsed p = parse_command(command, args);
  if (auto file = member_text(options, "parsed_file")) record_parsed(*file, command, p);
  if (p.options.count("--preflight") > 0) {
    if (member_flag(options, "preflight_hang", false)) {
      for (;;) ::pause();
    }
    put_fd(1, member_text(options, "preflight_report").value_or(std::string(kClearingReport)));
    return;
  }
  const auto output = p.options.find("--output");
  if (output == p.options.end()) return;
  if (auto target = member_text(options, "output_link")) {
    if (::symlink(target->c_str(), output->second.c_str()) != 0) put_fd(2, "fake ostrel: symlink failed\n");
  } else if (member_flag(options, "output_directory", false)) {
    if (::mkdir(output->second.c_str(), 0700) != 0) put_fd(2, "fake ostrel: mkdir failed\n");
  } else if (member_flag(options, "write_output", true)) {
    write_whole_file(output->second, command + " output");
  }
}

}  // namespace fake_ostrel
