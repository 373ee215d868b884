/*
 * Installs models through the runtime's command line, one after another, and gathers how each one
 * went. An id passes a syntax check, then a preflight run and, unless that reports the model as
 * installed, a pull run. Outcomes of these runs go both to the progress channel and into the
 * returned list; ids turned away before a run appear in the list alone. The cancel flag is read at
 * the top of each round and also handed to both kinds of run, so it can stop a child midway. Every
 * path records one result per id, which keeps the list in step with the input.
 */
#include "runtime/model_plan.hpp"

#include "runtime/invoke.hpp"
#include "platform/process/run.hpp"
#include "support/json_value.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"
#include "support/watch.hpp"

#include <boost/asio/this_coro.hpp>


namespace node_lib::model_plan {

namespace asio = boost::asio;
using platform::Output;

namespace {

// The two texts differ beyond their capital: this one marks models whose turn never came, the
// other a model whose preflight or pull was stopped.
constexpr std::string_view kPlanCancelled = "Model plan cancelled";
constexpr std::string_view kPullCancelled = "model plan cancelled";

// "model pull <id>" with its mode, output collected, the child alone killed when dropped unwaited.
platform::Command model_command(std::string executable, std::string_view model_id, bool accept_licenses,
                                     bool preflight) {
  std::vector<std::string> args{"model", "pull", std::string(model_id)};
  // The preflight asks for JSON because preflight_installed parses its standard output. Of a pull,
  // only the exit status and, after a failure, the diagnostic text are used.
  if (preflight) {
    args.emplace_back("--preflight");
    args.emplace_back("--json");
  } else {
    args.emplace_back("--quiet");
  }
  if (accept_licenses) args.emplace_back("--accept-model-license");
  return ostrel::collecting_command(std::move(executable), std::move(args), platform::Stdio::null,
                                    platform::KillOnDrop::child);
}

std::string duration_text(async::Duration d) {
  // Whole seconds are shown as such, anything else in milliseconds: 120000 ms gives "120 s", 1500
  // ms gives "1500 ms". Fractions of a millisecond are cut off.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Runs the preflight until it ends, its time limit passes or the plan's flag is raised (the child is
// then killed); a hung runtime must not hold the device, and with it stop and sign-out, for good.
Awaitable<Result<platform::RunEnd>> run_preflight(std::string executable, std::string model_id, bool accept_licenses,
                                                  async::CancelReceiver cancel, async::Duration limit) {
  auto cmd = preflight_command(std::move(executable), model_id, accept_licenses);
  platform::RunOptions options;
  // The limit covers this one run, so each model in a plan gets the full time.
  options.time_limit = limit;
  options.cancel = std::move(cancel);
  // Losing the flag's setting side is not taken as a cancellation; the run goes on until it ends,
  // times out or the flag is really raised.
  options.dropped_sender = async::DroppedSender::ignored;
  co_return co_await platform::run(std::move(cmd), std::move(options));
}

// The limit counts characters, not bytes, so no multi-byte character is split; 2000 characters can
// take up to 8000 bytes.
std::string cut(std::string_view text) { return std::string(text::utf8_prefix(text, kDiagnosticLimit)); }

}  // namespace

bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Fixed ASCII ranges, independent of the locale. Upper-case letters are refused.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The id becomes a separate argument of "model pull"; with a letter or digit in front it cannot
  // be read as an option, as "--quiet" would be. The emptiness test above must come first, since
  // front() needs a character.
  if (!alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

platform::Command preflight_command(std::string executable, std::string_view model_id, bool accept_licenses) {
  // Killed when its run is stopped or its wait abandoned (the plan's task aborted).
  return model_command(std::move(executable), model_id, accept_licenses, true);
}

// Whatever cannot be read as expected counts as not installed, so an odd report leads to a pull
// rather than to a false "already_installed".
bool preflight_installed(std::string_view stdout_bytes, std::string_view model_id) {
  auto doc = json::parse(stdout_bytes);
  if (!doc) return false;
  // Untyped reading: a repeated key keeps its last value.
  const auto result = doc->root().find_last("result");
  if (!result) return false;
  const auto models = result->find_last("models");
  if (!models || !models->is_array()) return false;
  for (json::Value m : models->elements()) {
    const auto id = m.find_last("id");
    const auto installed = m.find_last("installed");
    // Both the exact id and a true boolean are needed; the string "true" does not count. An entry
    // that fails the test does not end the search, so a later one with the same id can still
    // answer yes.
    if (id && id->is_string() && id->as_string() == model_id && installed && installed->is_bool() &&
        installed->as_bool())
      return true;
  }
  return false;
}

std::string diagnostic(std::string_view stdout_bytes, std::string_view stderr_bytes, std::string_view fallback) {
  const std::string err = text::utf8_lossy(stderr_bytes);
  const std::string_view trimmed = text::trim_unicode(err);
  // Standard error that holds only white space counts as empty and lets the report's summary
  // speak. The view points into `err`, so the text is copied before returning.
  if (!trimmed.empty()) return cut(trimmed);
  if (auto doc = json::parse(stdout_bytes)) {
    if (doc->root().is_object()) {
      const auto summary = doc->root().find_last("summary");
      if (summary && summary->is_string()) return cut(summary->as_string());
    }
  }
  return std::string(fallback);
}

// Copies the views into the record, so callers may pass text that ends right after the call.
void send_progress(ProgressSender& progress, std::optional<std::string_view> model, std::string_view status,
                   std::optional<std::string_view> detail) {
  ModelPlanProgress record{.status = std::string(status), .model = std::nullopt, .detail = std::nullopt};
  if (model) record.model = std::string(*model);
  if (detail) record.detail = std::string(*detail);
  (void)progress.send(std::move(record));
}

Awaitable<Result<Output>> run_pull(std::string executable, std::string model_id, bool accept_licenses,
                                   async::CancelReceiver cancel) {
  const auto cmd = model_command(std::move(executable), model_id, accept_licenses, false);
  const async::Executor ex = co_await asio::this_coro::executor;
  // Starting and collecting are separate steps, so a failed start gets its own fixed text while an
  // error during collection is passed on unchanged.
  auto starting = platform::spawn_async(cmd, ex);
  auto child = co_await std::move(starting);
  if (!child) co_return Error("failed to start ostrel model pull");
  // The plan's flag may outlive its registry entry; only a raised flag stops the pull.
  platform::RunOptions options;
  options.cancel = std::move(cancel);
  options.dropped_sender = async::DroppedSender::ignored;
  auto ran = co_await platform::collect(std::move(*child), std::move(options));
  if (!ran) co_return std::move(ran).error();
  // A run that was stopped has no Output; this turns it into an error, which execute then tells
  // from other errors by reading the flag.
  if (!platform::finished(*ran)) co_return Error(std::string(kPullCancelled));
  // A pull that exits with a failure still arrives here as a value, so the caller must check the
  // exit status as well.
  co_return std::get<Output>(std::move(*ran));
}

Awaitable<std::vector<ModelPlanApplyResult>> execute(runtime::Runtime runtime, std::vector<std::string> model_ids,
                                                     bool accept_licenses, async::CancelReceiver cancel,
                                                     ProgressSender progress, PlanLimits limits) {
  std::vector<ModelPlanApplyResult> results;
  results.reserve(model_ids.size());
  const std::string executable = co_await ostrel::resolve_ostrel_binary(std::move(runtime));
  auto record = [&](const std::string& id, std::string_view state, std::optional<std::string> error) {
    results.push_back(ModelPlanApplyResult{.model_id = id, .state = std::string(state), .error = std::move(error)});
  };
  for (std::size_t i = 0; i < model_ids.size(); ++i) {
    const std::string& id = model_ids[i];
    // With three ids and the flag raised during the second pull, the second is recorded by its own
    // round and the third here. The models left get results but no progress records.
    if (cancel.get()) {
      for (std::size_t k = i; k < model_ids.size(); ++k)
        record(model_ids[k], kStatusCancelled, std::string(kPlanCancelled));
      break;
    }
    // Comes before the first progress record, so a refused id is never announced on the channel,
    // and no command is built from it.
    if (!valid_model_id(id)) {
      record(id, kStatusFailed, "Invalid model id");
      continue;
    }
    send_progress(progress, id, kStatusPreflighting, std::nullopt);
    // The flag is copied, not moved, because the pull and later rounds read it too.
    auto preflighting = run_preflight(executable, id, accept_licenses, cancel, limits.preflight);
    Result<platform::RunEnd> preflight_end = co_await std::move(preflighting);
    // Concerns this model alone; the next id still gets its own attempt.
    if (!preflight_end) {
      const std::string text = "Model pull preflight could not start: " + preflight_end.error().message();
      send_progress(progress, id, kStatusFailed, text);
      record(id, kStatusFailed, text);
      continue;
    }
    // Null when the run was stopped instead of ending. The pointer refers into preflight_end,
    // which must stay in place until the report has been read. The null test below also guards
    // std::get, which throws when the run holds an Output.
    const Output* preflight = platform::finished(*preflight_end);
    if (preflight == nullptr && std::get<platform::RunStop>(*preflight_end) == platform::RunStop::cancelled) {
      send_progress(progress, id, kStatusCancelled, std::nullopt);
      record(id, kStatusCancelled, std::string(kPullCancelled));
      continue;  // the loop's top reports the models left as cancelled
    }
    // Cancellation was dealt with above, which leaves the time limit as the reason for the stop.
    // With the default limit the text ends in "after 120 s".
    if (preflight == nullptr) {
      const std::string text = "Model pull preflight timed out after " + duration_text(limits.preflight);
      send_progress(progress, id, kStatusFailed, text);
      record(id, kStatusFailed, text);
      continue;
    }
    // The exit status is checked before the report is parsed, so a failed preflight cannot mark a
    // model as installed.
    if (!preflight->status.success()) {
      const std::string text = diagnostic(preflight->stdout_data, preflight->stderr_data, "Model pull preflight failed");
      send_progress(progress, id, kStatusFailed, text);
      record(id, kStatusFailed, text);
      continue;
    }
    if (preflight_installed(preflight->stdout_data, id)) {
      send_progress(progress, id, kStatusAlreadyInstalled, std::nullopt);
      record(id, kStatusAlreadyInstalled, std::nullopt);
      continue;
    }
    send_progress(progress, id, kStatusPulling, std::nullopt);
    auto pull = co_await run_pull(executable, id, accept_licenses, cancel);
    // Success rests on the exit status alone; the preflight is not repeated after the pull.
    if (pull && pull->status.success()) {
      send_progress(progress, id, kStatusInstalled, std::nullopt);
      record(id, kStatusInstalled, std::nullopt);
    } else if (pull) {
      const std::string text = diagnostic(pull->stdout_data, pull->stderr_data, "Model pull failed");
      send_progress(progress, id, kStatusFailed, text);
      record(id, kStatusFailed, text);
    } else if (cancel.get()) {
      send_progress(progress, id, kStatusCancelled, std::nullopt);
      record(id, kStatusCancelled, pull.error().message());
    } else {
      send_progress(progress, id, kStatusFailed, pull.error().message());
      record(id, kStatusFailed, pull.error().message());
    }
  }
  // Closes the channel: the forwarder sees every record, then the end.
  progress.reset();
  co_return results;
}

}  // namespace node_lib::model_plan
