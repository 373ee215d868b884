// Asking plugins about themselves: one executable's manifest (and, for the fablet tools, its health
// report), and every candidate at once with the built-in capability added.
//
// Probes run on the caller's executor, inherit the node's environment, working directory and standard
// input, and stay in the node's process group. A probe that passes its time limit, or whose caller
// stops waiting, has its child killed; so has one that prints more than 16 MiB on a stream. Nothing
// here fails: a probe that goes wrong gives no capability.
#pragma once

#include "plugins/discovery.hpp"
#include "support/executor.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::plugins {

using async::Awaitable;

// Starts `executable` with "manifest" and "--json" (at most `limits.manifest`) and builds its
// capability; the fablet tools plugin is also asked "doctor" (at most `limits.doctor`) and loses its
// Blender commands unless that check passes.
Awaitable<std::optional<PluginCapability>> manifest_for(ProbeLimits limits, std::filesystem::path executable);

// How long a manifest probe stays good for the check before a tool run, while the executable keeps
// its path, size and modification time.
inline constexpr std::chrono::minutes kProbeReuse{5};

enum class NameProbe { named, unnamed, too_slow };
struct ProbedName {
  NameProbe end = NameProbe::unnamed;
  std::string name;  // for `named`
};

// The name `executable`'s manifest gives: from a probe of the same file made in the last kProbeReuse
// (manifest_for's, as a discovery makes them, included), else from a new "manifest --json" probe of at
// most limits.manifest + limits.doctor, the time a discovery allows one plugin (no health report: a
// name needs none). `too_slow` when that time ran out; `unnamed` for every other way to give no name.
// The remembered probes are the process's, shared by every executor.
Awaitable<ProbedName> probe_plugin_name(ProbeLimits limits, std::filesystem::path executable);

// Probes every candidate at the same time, adds the built-in subject-video capability and sorts the
// list by name (byte order, stable: among equal names the order of finishing, the built-in last).
Awaitable<std::vector<PluginCapability>> discover_plugins(PluginSearch search);

// The sort discovery ends with: `found` plus the built-in capability, stably by name.
std::vector<PluginCapability> with_builtin_sorted(std::vector<PluginCapability> found);

}  // namespace node_lib::plugins
