// The fake runtime's "video prepare-masks" and "video animate" (a rule with a "subject_video"
// object), their arguments read as options.hpp says: prepare-masks takes no text, animate exactly one
// (the prompt, which must follow "--" when it begins with "-"). Options of the object:
//   "parsed_file": PATH        one JSON line per run appended: {"command":C,"options":[[N,V]...],"texts":[T...]}
//   "preflight_report": TEXT   standard output of a "--preflight" run (default {"status":"ok"})
//   "preflight_exit": N        exit code of a "--preflight" run (default 0)
//   "preflight_pid_file": PATH a "--preflight" run writes its pid there
//   "preflight_hang": true     a "--preflight" run never ends
//   "mask_result": TEXT        standard output of a mask run (default {"status":"ready"})
//   "manifest": TEXT           a mask run writes it to <output-dir>/manifest.json
//   "files": [{"path": P, "content": C}]   a mask run writes them below <output-dir>
//   "write_output": false      animate writes no "--output" file (default: "subject video")
// A mask run whose "--plan" file is missing exits 3 with "fake ostrel: no mask plan".
#include "members.hpp"
#include "options.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

Parsed parse_subject_command(const std::string& command, const std::vector<std::string>& args) {
  const std::set<std::string_view> switches{"--preflight", "--json", "--quiet"};
  if (command == "video prepare-masks") {
    Parsed p = parse_options(args, {"--plan", "--output-dir", "--preview-frame"}, switches);
    if (!p.texts.empty()) usage_error("unexpected argument: " + p.texts.front());
    return p;
  }
  if (command == "video animate") {
    Parsed p = parse_options(args,
                             {"--reference", "--reference-mask", "--driving-video", "--driving-mask", "--output",
                              "--mode", "--profile", "--width", "--height", "--fps", "--steps", "--guidance-scale",
                              "--shift", "--sampler", "--seed", "--segment-length", "--segment-overlap",
                              "--tail-policy", "--audio-source", "--model", "--additional-reference",
                              "--additional-reference-mask"},
                             switches);
    if (p.texts.size() != 1) usage_error("video animate takes one prompt");
    return p;
  }
  usage_error("subject_video serves only video prepare-masks and video animate");
}

}  // namespace

void subject_video(json::Value options, const std::vector<std::string>& args) {
  const std::string command = args.size() >= 2 ? args[0] + " " + args[1] : "";
  const Parsed p = parse_subject_command(command, args);
  if (auto file = member_text(options, "parsed_file")) record_parsed(*file, command, p);
  if (p.has("--preflight")) {
    if (auto pid = member_text(options, "preflight_pid_file")) write_whole_file(*pid, std::to_string(::getpid()));
    if (member_flag(options, "preflight_hang", false)) {
      for (;;) ::pause();
    }
    put_fd(1, member_text(options, "preflight_report").value_or(R"({"status":"ok"})"));
    std::_Exit(static_cast<int>(member_number(options, "preflight_exit", 0)));
  }
  if (command == "video animate") {
    if (member_flag(options, "write_output", true)) write_whole_file(p.required("--output"), "subject video");
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p.required("--plan"), ec)) {
    put_fd(2, "fake ostrel: no mask plan\n");
    std::_Exit(3);
  }
  const std::filesystem::path out = p.required("--output-dir");
  std::filesystem::create_directories(out, ec);
  if (auto manifest = member_text(options, "manifest")) write_whole_file((out / "manifest.json").string(), *manifest);
  if (auto files = options.find("files"); files && files->is_array()) {
    for (json::Value f : files->elements()) {
      const auto path = member_text(f, "path");
      if (!path) continue;
      std::filesystem::create_directories((out / *path).parent_path(), ec);
      write_whole_file((out / *path).string(), member_text(f, "content").value_or(""));
    }
  }
  put_fd(1, member_text(options, "mask_result").value_or(R"({"status":"ready"})"));
}

}  // namespace fake_ostrel
