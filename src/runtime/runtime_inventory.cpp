/*
 * Asks the local runtime about itself by running its commands one after another and turning their
 * output into inventory records. The inventory prefers the JSON status and falls back to the model
 * table; its status and diagnostic are settled only after the last run, from what was found, what
 * started and what could be read. The capability and live-transcription queries are separate entry
 * points that share no state with it.
 */
#include "runtime/runtime_inventory.hpp"

#include "runtime/invoke.hpp"
#include "runtime/model_inventory.hpp"
#include "support/first_occurrences.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <utility>

namespace node_lib::ostrel {

namespace {

using protocol::ModelInventoryStatus;
using protocol::RuntimeDiagnostic;

// `version_step` fills exactly one of the two: a version, or the reason there is none.
struct VersionStep {
  std::optional<std::string> version;
  std::optional<RuntimeDiagnostic> diagnostic;
};

// Checks from the outside in: whether there is an output, then the exit status, then the text.
// ENOENT alone means the executable was not found; another start error counts as the command being
// unavailable.
VersionStep version_step(OstrelRun& ran) {
  if (!ran.output.ok()) {
    return {std::nullopt, ran.start_error == ENOENT ? RuntimeDiagnostic::ostrel_not_found
                                                    : RuntimeDiagnostic::version_command_unavailable};
  }
  if (!ran.output->status.success()) return {std::nullopt, RuntimeDiagnostic::version_command_failed};
  const std::string text = text::utf8_lossy(std::move(ran.output->stdout_data));
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return {std::nullopt, RuntimeDiagnostic::version_output_empty};
  return {std::string(trimmed), std::nullopt};
}

// The successful run's standard output as text; nothing otherwise.
std::optional<std::string> success_text(OstrelRun& ran) {
  // `ok()` is tested first, since without an output there is no exit status to read. The bytes are
  // moved out, so a run can be read this way once.
  if (!ran.output.ok() || !ran.output->status.success()) return std::nullopt;
  return text::utf8_lossy(std::move(ran.output->stdout_data));
}

template <class Models>
std::vector<std::string> ids_of(const Models& models) {
  UniqueStrings ids;
  for (const auto& m : models) ids.add(m.id);
  return ids.take();
}

}  // namespace

protocol::AgentRuntimeInfo runtime_info(RuntimeInventory inventory) {
  return {std::move(inventory.ostrel_version), std::move(inventory.installed_models), inventory.inventory_status,
          inventory.diagnostic};
}

Awaitable<RuntimeInventory> runtime_inventory(runtime::Runtime runtime) {
  std::vector<std::string> version_args{"--version"};
  auto versioning = ostrel_run(runtime, std::move(version_args));
  OstrelRun version_run = co_await std::move(versioning);
  VersionStep version = version_step(version_run);

  bool started = false;
  std::optional<std::vector<std::string>> list;
  std::vector<std::string> status_args{"status", "--json"};
  auto status_running = ostrel_run(runtime, std::move(status_args));
  OstrelRun status_run = co_await std::move(status_running);
  // Anything but ENOENT counts as started, even a command that then failed, so that the end result
  // can tell a failing runtime from an absent one.
  if (status_run.start_error != ENOENT) started = true;
  if (auto out = success_text(status_run)) {
    if (auto status = parse_ostrel_status(*out)) list = ids_of(status->installed_models);
  }
  // An empty list still counts as an answer: `list` holds a value, so the second command is
  // skipped and the status becomes `empty`.
  if (!list) {
    std::vector<std::string> list_args{"model", "list"};
    auto listing = ostrel_run(runtime, std::move(list_args));
    OstrelRun list_run = co_await std::move(listing);
    if (list_run.start_error != ENOENT) started = true;
    if (auto out = success_text(list_run)) {
      if (auto rows = model_list_inventory(*out)) list = ids_of(*rows);
    }
  }

  RuntimeInventory result;
  result.ostrel_version = std::move(version.version);
  if (list) {
    result.inventory_status = list->empty() ? ModelInventoryStatus::empty : ModelInventoryStatus::reported;
    result.installed_models = std::move(*list);
    result.diagnostic = version.diagnostic;
  } else if (started) {
    result.inventory_status = ModelInventoryStatus::failed;
    result.diagnostic = RuntimeDiagnostic::inventory_commands_failed;
  } else {
    result.inventory_status = ModelInventoryStatus::unavailable;
    // The version run may have succeeded and the executable vanished before the model commands,
    // which leaves no diagnostic to carry over.
    result.diagnostic = version.diagnostic.value_or(RuntimeDiagnostic::ostrel_not_found);
  }
  co_return result;
}

Awaitable<std::vector<std::string>> capability_models(runtime::Runtime runtime, std::vector<std::string> configured) {
  std::vector<std::string> configured_part = configured_capability_models(configured);
  auto finding = installed_capability_models(runtime);
  std::vector<std::string> installed = co_await std::move(finding);
  // Configured capability models replace what the runtime reports rather than adding to it.
  std::vector<std::string> base = configured_part.empty() ? installed : std::move(configured_part);
  // The installed list is passed along even when configured models replaced it as the base, so
  // that models other request kinds need can still be added; that is why `base` copies it instead
  // of moving it.
  std::vector<std::string> ids = include_required_runtime_models(std::move(base), installed);
  auto probing = capability_models_from(std::move(runtime), std::move(ids));
  co_return co_await std::move(probing);
}

Awaitable<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(runtime::Runtime runtime) {
  std::vector<std::string> args{"status", "--json"};
  auto running = ostrel_run(std::move(runtime), std::move(args));
  OstrelRun ran = co_await std::move(running);
  auto out = success_text(ran);
  if (!out) co_return std::nullopt;
  co_return parse_asr_streaming_capabilities(*out);
}

}  // namespace node_lib::ostrel
