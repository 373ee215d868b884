/*
 * Runs the built-in subject-video tool by starting the ostrel executable as a child process and
 * turning its output files into one JSON result. run picks run_masks or run_generate from the
 * request's command. Both validate the inputs, resolve the executable, run it with preflight
 * flags, and start the real job only after that report says "ok". Failures along the way end the
 * request with an error value. The mask path also rewrites the manifest with placeholder paths
 * before it lists the artifacts, while the generate path returns one video from the workspace.
 */
#include "plugins/native_video.hpp"

#include "platform/process/argument_text.hpp"
#include "platform/process/run.hpp"
#include "plugins/native_video_inputs.hpp"
#include "plugins/tool_assets.hpp"
#include "plugins/tool_files.hpp"
#include "runtime/invoke.hpp"
#include "support/json_untyped.hpp"
#include "support/json_write.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace node_lib::native_video {

namespace fs = std::filesystem;
using J = nlohmann::json;

// The three commands double as capabilities, so c.commands must be filled before it is copied. The
// names must match the ones that run accepts, or an advertised command would be refused.
protocol::PluginCapability capability() {
  protocol::PluginCapability c;
  c.name = std::string(kPluginName);
  c.version = NODE_VERSION;
  c.description = "Native ostrel subject masking and motion transfer";
  c.commands = {"preview_subject_masks", "prepare_subject_masks", "generate_subject_video"};
  c.capabilities = c.commands;
  c.capabilities.push_back("vision-segment-sam31");
  c.capabilities.push_back("video-scail2-14b-mlx");
  return c;
}

namespace {

constexpr char kSchema[] = "ostrel.subject-video-tool.v1";

// The texts one tool's preflight and run report under.
struct Texts {
  std::string_view preflight_context;
  std::string_view preflight_invalid;
  std::string_view blocked_prefix;
  std::string_view run_context;
};
constexpr Texts kMaskTexts{"ostrel video prepare-masks preflight", "ostrel mask preflight returned invalid JSON",
                           "ostrel mask preflight blocked: ", "ostrel video prepare-masks"};
constexpr Texts kAnimateTexts{"ostrel video animate preflight", "ostrel animate preflight returned invalid JSON",
                              "ostrel animate preflight blocked: ", "ostrel video animate"};

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // a link to a file counts
}

// The runtime with `args`, in the node's process group, to its end; dropping the wait kills it.
async::Awaitable<Result<platform::Output>> run_runtime(std::string executable, std::vector<std::string> args) {
  platform::Command cmd = ostrel::collecting_command(std::move(executable), std::move(args), platform::Stdio::null,
                                                     platform::KillOnDrop::child);
  auto running = platform::run(std::move(cmd), platform::RunOptions{});
  Result<platform::RunEnd> end = co_await std::move(running);
  if (!end) co_return std::move(end).error();
  const platform::Output* output = platform::finished(*end);
  if (output == nullptr) co_return make_error("runtime command was stopped");  // no limit is set: unreachable
  // A non-zero exit is still a successful result here; the callers test status.success() because
  // each words that failure with its own context.
  co_return *output;
}

// The report of an accepted preflight.
async::Awaitable<Result<J>> preflight(std::string executable, std::vector<std::string> args, Texts texts) {
  auto running = run_runtime(std::move(executable), std::move(args));
  Result<platform::Output> out = co_await std::move(running);
  if (!out) co_return std::move(out).error();
  if (!out->status.success()) co_return output_error(texts.preflight_context, *out);
  Result<J> report = json::parse_untyped(out->stdout_data);
  if (!report) co_return make_error(std::string(texts.preflight_invalid));
  // contains comes before operator[], which on a mutable object would insert a missing key as
  // null. A zero exit alone is not acceptance: {"status":"blocked"} takes the error path, with the
  // whole report in the message.
  const bool ok = report->is_object() && report->contains("status") && (*report)["status"] == "ok";
  if (!ok) co_return make_error(std::string(texts.blocked_prefix) + json::to_compact(*report));
  co_return std::move(*report);
}

J tool_results(std::string_view command, J status, const J& report, J items) {
  return J{{"schema", kSchema},
           {"tool", {{"plugin", kPluginName}, {"command", command}, {"status", std::move(status)}}},
           {"preflight", preflight_status(report)},
           {"artifacts", {{"items", std::move(items)}}}};
}

async::Awaitable<Result<J>> run_masks(runtime::Runtime runtime, protocol::ToolRequest request, fs::path workspace,
                                      bool preview) {
  Result<MaskInputs> inputs = mask_inputs_from(request.inputs);
  if (!inputs) co_return make_error("invalid native mask inputs");
  // Preview needs a frame and prepare forbids one, so the two flags must agree:
  // prepare_subject_masks with a frame fails with "prepare_subject_masks requires no
  // preview_frame".
  if (preview != inputs->preview_frame.has_value()) {
    co_return make_error(request.command + " requires " + (preview ? "a " : "no ") + "preview_frame");
  }
  const fs::path plan = workspace / "mask-plan.json";
  // The plan has to be on disk before the first child starts, since its path goes into the
  // arguments that both runs share.
  if (Status st = plugins::write_text_file(plan, json::to_pretty(inputs->plan)); !st) co_return std::move(st).error();
  auto resolving = ostrel::resolve_ostrel_binary(std::move(runtime));
  const std::string exe = co_await std::move(resolving);
  const fs::path artifacts = workspace / "artifacts";
  const std::vector<std::string> base = mask_args(plan, artifacts, inputs->preview_frame);

  std::vector<std::string> preflight_list = base;
  preflight_list.insert(preflight_list.end(), {"--preflight", "--json"});
  auto checking = preflight(exe, std::move(preflight_list), kMaskTexts);
  Result<J> report = co_await std::move(checking);
  if (!report) co_return std::move(report).error();

  std::vector<std::string> run_list = base;
  run_list.insert(run_list.end(), {"--json", "--quiet"});
  auto running = run_runtime(exe, std::move(run_list));
  Result<platform::Output> out = co_await std::move(running);
  if (!out) co_return std::move(out).error();
  if (!out->status.success()) co_return output_error(kMaskTexts.run_context, *out);
  Result<J> mask_result = json::parse_untyped(out->stdout_data);
  if (!mask_result) co_return make_error("ostrel mask preparation returned invalid JSON");

  // This is the default location; a string manifest_path in the result replaces it. Any other
  // shape of result keeps the default instead of failing.
  fs::path manifest_path = artifacts / "manifest.json";
  if (mask_result->is_object()) {
    if (auto it = mask_result->find("manifest_path"); it != mask_result->end() && it->is_string()) {
      manifest_path = it->get<std::string>();
    }
  }
  Result<std::string> manifest_text = plugins::read_text_file(manifest_path);
  if (!manifest_text) co_return std::move(manifest_text).error();
  Result<J> manifest = json::parse_untyped(*manifest_text);
  if (!manifest) co_return std::move(manifest).error();
  // Placeholders go in before the file is written back and before the manifest joins the results,
  // so both copies carry the same values.
  sanitize_native_manifest(*manifest);
  if (Status st = plugins::write_text_file(manifest_path, json::to_pretty(*manifest)); !st) co_return std::move(st).error();
  Result<std::vector<J>> items = manifest_artifacts(*manifest, artifacts);
  if (!items) co_return std::move(items).error();

  J status = nullptr;
  if (mask_result->is_object() && mask_result->contains("status")) status = (*mask_result)["status"];
  J results = tool_results(request.command, std::move(status), *report, J(std::move(*items)));
  results["native_manifest"] = std::move(*manifest);
  co_return results;
}

async::Awaitable<Result<J>> run_generate(runtime::Runtime runtime, protocol::ToolRequest request, fs::path workspace) {
  Result<GenerateInputs> inputs = generate_inputs_from(request.inputs);
  if (!inputs) co_return make_error("invalid native subject-video inputs");
  const fs::path output = workspace / "subject-video.mp4";
  Result<std::vector<std::string>> args = generate_args(*inputs, output);
  if (!args) co_return std::move(args).error();
  // A process receives each argument as a NUL-terminated string, so an embedded NUL would silently
  // cut the text short. Checking here stops the request before any child is started.
  if (Status whole = platform::refuse_nul_arguments(*args, "prompt"); !whole) co_return std::move(whole).error();
  auto resolving = ostrel::resolve_ostrel_binary(std::move(runtime));
  const std::string exe = co_await std::move(resolving);

  auto checking = preflight(exe, with_option_flags(*args, {"--preflight", "--json"}), kAnimateTexts);
  Result<J> report = co_await std::move(checking);
  if (!report) co_return std::move(report).error();
  auto running = run_runtime(exe, with_option_flags(*args, {"--quiet"}));
  Result<platform::Output> out = co_await std::move(running);
  if (!out) co_return std::move(out).error();
  if (!out->status.success()) co_return output_error(kAnimateTexts.run_context, *out);
  // The real run's output is not parsed, so the exit code and the presence of the file are what
  // back the fixed "succeeded" status below.
  if (!names_regular_file(output)) co_return make_error("ostrel animate completed without subject-video.mp4");
  J items = J::array({artifact_item(output, "subject-video.mp4", "video", "Subject video")});
  co_return tool_results("generate_subject_video", "succeeded", *report, std::move(items));
}

}  // namespace

// Standard error wins unless it is blank after trimming; then standard output is used. With
// context "ostrel video animate" and standard error " no model ", the message is "ostrel video
// animate failed: no model"; with both streams blank nothing follows "failed: ".
Error output_error(std::string_view context, const platform::Output& output) {
  std::string detail(text::trim_unicode(text::utf8_lossy(output.stderr_data)));
  if (detail.empty()) detail = std::string(text::trim_unicode(text::utf8_lossy(output.stdout_data)));
  return make_error(std::string(context) + " failed: " + detail);
}

// Keeps the status alone and drops every other member; a report that is not an object, or has no
// status, gives {"status":null}.
J preflight_status(const J& report) {
  J status = nullptr;
  if (report.is_object() && report.contains("status")) status = report["status"];
  return J{{"status", std::move(status)}};
}

void sanitize_native_manifest(J& manifest) {
  // Assigning by key would throw on an array or a plain value, so such manifests are left alone
  // here; manifest_artifacts refuses them later.
  if (!manifest.is_object()) return;
  manifest["driving_source_path"] = "relay-asset:driving-video";
  if (auto subjects = manifest.find("subjects"); subjects != manifest.end() && subjects->is_array()) {
    for (J& subject : *subjects) {
      if (!subject.is_object()) continue;
      auto id = subject.find("id");
      // An id "hero" gives "relay-asset:reference:hero"; a missing or numeric id gives
      // "relay-asset:reference:subject", so several such subjects share one value. The member is
      // written even when the subject had none.
      const std::string suffix = id != subject.end() && id->is_string() ? id->get<std::string>() : "subject";
      subject["reference_image_path"] = "relay-asset:reference:" + suffix;
    }
  }
  if (auto corrections = manifest.find("corrections"); corrections != manifest.end() && corrections->is_array()) {
    for (J& correction : *corrections) {
      if (!correction.is_object()) continue;
      auto painted = correction.find("painted_mask_path");
      // Null or absent stays as it is, which keeps a correction without a painted mask
      // distinguishable from one that had it.
      if (painted != correction.end() && !painted->is_null()) *painted = "relay-asset:painted-correction";
    }
  }
}

J artifact_item(const fs::path& path, std::string_view name, std::string_view kind, std::string_view label) {
  return J{{"name", name}, {"kind", kind}, {"label", label}, {"path", path_text(path)}};
}

Result<std::vector<J>> manifest_artifacts(const J& manifest, const fs::path& artifacts_dir) {
  // The manifest itself is the first item, so an empty artifacts array still yields one entry.
  std::vector<J> items{artifact_item(artifacts_dir / "manifest.json", "manifest.json", "manifest",
                                     "Canonical mask manifest")};
  const auto list = manifest.is_object() ? manifest.find("artifacts") : manifest.end();
  if (!manifest.is_object() || list == manifest.end() || !list->is_array()) {
    return make_error("native mask manifest has no artifacts array");
  }
  for (const J& element : *list) {
    const auto path_member = element.is_object() ? element.find("path") : element.end();
    if (!element.is_object() || path_member == element.end() || !path_member->is_string() ||
        text::trim_unicode(path_member->get_ref<const std::string&>()).empty()) {
      return make_error("native mask manifest artifact has no path");
    }
    const std::string& rel = path_member->get_ref<const std::string&>();
    // An absolute path must be caught first, because operator/ would discard artifacts_dir and use
    // it alone.
    bool escapes = rel.starts_with("/");
    // Compares whole components: "masks/../x.png" gives "masks" from 0 to 5, then ".." from 6 to
    // 8, and is refused, while "a..b/c" passes. After a trailing slash start equals rel.size(),
    // which substr accepts and returns as an empty part.
    for (std::size_t start = 0; !escapes && start <= rel.size();) {
      const std::size_t slash = rel.find('/', start);
      const std::string_view part = std::string_view(rel).substr(start, slash - start);
      escapes = part == "..";
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (escapes) return make_error("native mask manifest artifact escapes its output directory: " + rel);
    const fs::path joined = artifacts_dir / rel;
    // One missing file fails the whole list, so each listed artifact had a regular file behind it
    // when checked.
    if (!names_regular_file(joined)) return make_error("native mask manifest artifact is missing: " + rel);
    const auto kind = element.find("kind");
    J item = artifact_item(joined, plugins::sanitize_file_chars(rel),
                           kind != element.end() && kind->is_string() ? kind->get_ref<const std::string&>()
                                                                      : std::string("mask_artifact"),
                           rel);
    // The hash and size are copied from the manifest, not computed here. A negative or fractional
    // byte_count is not an unsigned number and leaves "bytes" out.
    if (auto sha = element.find("sha256"); sha != element.end() && sha->is_string()) item["sha256"] = *sha;
    if (auto count = element.find("byte_count"); count != element.end() && count->is_number_unsigned()) {
      item["bytes"] = *count;
    }
    items.push_back(std::move(item));
  }
  return items;
}

async::Awaitable<Result<J>> run(runtime::Runtime runtime, protocol::ToolRequest request, fs::path workspace) {
  if (request.command == "preview_subject_masks" || request.command == "prepare_subject_masks") {
    // Read before request is moved from; afterwards its command could no longer be relied on.
    const bool preview = request.command == "preview_subject_masks";
    auto masks = run_masks(std::move(runtime), std::move(request), std::move(workspace), preview);
    co_return co_await std::move(masks);
  }
  if (request.command == "generate_subject_video") {
    auto generating = run_generate(std::move(runtime), std::move(request), std::move(workspace));
    co_return co_await std::move(generating);
  }
  co_return make_error("unsupported native subject-video command: " + request.command);
}

}  // namespace node_lib::native_video
