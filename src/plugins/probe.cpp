#include "plugins/probe.hpp"

#include "platform/run.hpp"
#include "plugins/native_video.hpp"
#include "runtime/invoke.hpp"
#include "support/join.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

// A manifest or health report is a few kilobytes; a probe that prints more than this in its seconds
// is not read (and cannot exhaust the node's memory).
constexpr std::size_t kMaxProbeOutput = 16 << 20;

// What the child printed when it ended by itself with success within `limit`; else nothing.
Awaitable<std::optional<std::string>> successful_stdout(fs::path executable, std::vector<std::string> args,
                                                        async::Duration limit) {
  platform::Command cmd =
      ostrel::collecting_command(executable.string(), std::move(args), platform::Stdio::inherit,
                                 platform::KillOnDrop::child);
  platform::RunOptions options;
  options.time_limit = limit;
  options.max_output = kMaxProbeOutput;
  auto running = platform::run(std::move(cmd), std::move(options));
  Result<platform::RunEnd> end = co_await std::move(running);
  if (!end) co_return std::nullopt;
  platform::Output* out = std::get_if<platform::Output>(&*end);
  if (out == nullptr || !out->status.success()) co_return std::nullopt;
  co_return std::move(out->stdout_data);
}

Awaitable<void> probe_into(ProbeLimits limits, fs::path executable,
                           std::shared_ptr<std::vector<PluginCapability>> found) {
  auto probing = manifest_for(limits, std::move(executable));
  std::optional<PluginCapability> capability = co_await std::move(probing);
  if (capability) found->push_back(std::move(*capability));
}

}  // namespace

Awaitable<std::optional<PluginCapability>> manifest_for(ProbeLimits limits, fs::path executable) {
  std::vector<std::string> manifest_args{"manifest", "--json"};
  std::optional<std::string> printed = co_await successful_stdout(executable, std::move(manifest_args), limits.manifest);
  if (!printed) co_return std::nullopt;
  std::optional<PluginManifest> manifest = manifest_in(*printed);
  if (!manifest) co_return std::nullopt;
  PluginCapability capability = capability_from(std::move(*manifest), executable);
  if (needs_health_check(capability)) {
    std::vector<std::string> doctor_args{"doctor"};
    std::optional<std::string> report = co_await successful_stdout(executable, std::move(doctor_args), limits.doctor);
    if (!report || !blender_check_passes(*report)) withhold_blender(capability);
  }
  co_return capability;
}

Awaitable<std::vector<PluginCapability>> discover_plugins(PluginSearch search) {
  // Reads the registry and lists folders: off the executor.
  auto listing = [search] { return executable_candidates(search); };
  std::vector<fs::path> candidates = co_await async::run_blocking(std::move(listing));
  auto found = std::make_shared<std::vector<PluginCapability>>();
  std::vector<Awaitable<void>> probes;
  probes.reserve(candidates.size());
  for (fs::path& candidate : candidates) probes.push_back(probe_into(search.limits, std::move(candidate), found));
  auto probing = async::all_of(std::move(probes));
  co_await std::move(probing);
  co_return with_builtin_sorted(std::move(*found));
}

std::vector<PluginCapability> with_builtin_sorted(std::vector<PluginCapability> found) {
  found.push_back(native_video::capability());
  std::stable_sort(found.begin(), found.end(),
                   [](const PluginCapability& a, const PluginCapability& b) { return a.name < b.name; });
  return found;
}

}  // namespace node_lib::plugins
