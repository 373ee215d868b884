/*
 * Runs the runtime's preflight for a video job and decides from its report whether generation may
 * start. run_preflight adds the preflight flags to the job's arguments, collects bounded output,
 * requires a successful exit and only then hands the text to validate_report. The report is read
 * strictly: a missing or unexpected value blocks the job, except that "warnings" may be absent.
 */
#include "runtime/video_controls.hpp"

#include "platform/process/run.hpp"
#include "runtime/generation_runner.hpp"
#include "support/json_value.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace node_lib::ostrel::video_controls {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotStructured = "VIDEO_PREFLIGHT_INVALID: expected a structured report";
constexpr std::string_view kTooLarge =
    "VIDEO_PREFLIGHT_INVALID: report exceeds limit; generation was not started";
constexpr std::string_view kExitBlocked = "VIDEO_PREFLIGHT_BLOCKED: generation was not started";
constexpr std::string_view kUnresolved =
    "VIDEO_PREFLIGHT_BLOCKED: resolve preflight warnings or blockers before generation";

// A missing key and a value that is not a string both count as a mismatch.
bool is_text(const std::optional<json::Value>& v, std::string_view expected) {
  return v && v->is_string() && v->as_string() == expected;
}

// A list of what is allowed, so an unknown or missing severity blocks the job just as an error
// would.
bool clears_diagnostic(json::Value diagnostic) {
  const auto severity = diagnostic.find_last("severity");
  return is_text(severity, "note") || is_text(severity, "estimate");
}

// Keys are looked up as an untyped reading would see them: the last of duplicates counts.
bool clears_job(json::Value report) {
  if (!report.is_object()) return false;
  const auto version = report.find_last("schema_version");
  // The kind is checked before the value is read; a version given as the string "1" is refused.
  if (!version || version->kind() != json::Kind::unsigned_integer || version->as_unsigned() != 1) return false;
  const auto command = report.find_last("command");
  // The size must be exactly two before the iterator is read and advanced below.
  if (!command || !command->is_array() || command->size() != 2) return false;
  auto word = command->elements().begin();
  if (!is_text(*word, "video") || !is_text(*++word, "generate")) return false;
  if (!is_text(report.find_last("mode"), "preflight") || !is_text(report.find_last("status"), "ok")) return false;
  const auto warnings = report.find_last("warnings");
  // Warnings may be left out, but if present must be an empty array. Diagnostics must be present,
  // though an empty array passes.
  if (warnings && !(warnings->is_array() && warnings->size() == 0)) return false;
  const auto diagnostics = report.find_last("diagnostics");
  if (!diagnostics || !diagnostics->is_array()) return false;
  for (json::Value diagnostic : diagnostics->elements())
    if (!clears_diagnostic(diagnostic)) return false;
  return true;
}

}  // namespace

// Text that does not parse and a report that does not clear the job get different errors, so a
// caller can tell bad output from a refusal.
Status validate_report(std::string_view report) {
  const auto doc = json::parse(report);
  if (!doc) return Error(std::string(kNotStructured));
  if (!clears_job(doc->root())) return Error(std::string(kUnresolved));
  return Status{};
}

Awaitable<Status> run_preflight(std::string executable, std::vector<std::string> video_args) {
  platform::Command cmd;
  cmd.program = std::move(executable);
  cmd.args = std::move(video_args);
  // Options go before a "--" that ends them: what follows it is the prompt.
  const std::vector<std::string> flags = {"--preflight", "--json"};
  // For example, "--quiet", "--", "a cat" becomes "--quiet", "--preflight", "--json", "--", "a
  // cat". With no "--" the search yields the end and the flags are appended.
  cmd.args.insert(std::find(cmd.args.begin(), cmd.args.end(), "--"), flags.begin(), flags.end());
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::null;
  cmd.new_process_group = true;
  cmd.kill_on_drop = platform::KillOnDrop::group;
  const async::Executor ex = co_await asio::this_coro::executor;
  auto starting = platform::spawn_async(cmd, ex);
  auto child = co_await std::move(starting);
  if (!child) co_return std::move(child).error();
  // The group is read before the child is moved into collect. Until disarmed, the guard covers
  // each early return and a dropped call.
  GenerationProcessGuard guard(child->process_group());
  platform::RunOptions options;
  options.max_output = kReportLimit;
  auto collecting = platform::collect(std::move(*child), std::move(options));
  auto ran = co_await std::move(collecting);
  if (!ran) {
    // The size overrun is recognised by its message alone, so this comparison must use the same
    // limit as the options above.
    if (ran.error().message() == platform::output_too_large_text(kReportLimit)) {
      co_return Error(std::string(kTooLarge));
    }
    co_return std::move(ran).error();
  }
  const platform::Output& out = std::get<platform::Output>(*ran);
  // A failing preflight blocks the job whatever it printed.
  if (!out.status.success()) co_return Error(std::string(kExitBlocked));
  auto valid = validate_report(out.stdout_data);
  if (!valid) co_return valid;
  // Disarmed only once the exit status and the report have both passed.
  guard.disarm();
  co_return Status{};
}

}  // namespace node_lib::ostrel::video_controls
