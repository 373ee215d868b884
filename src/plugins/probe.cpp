/*
 * Finds out what plugin executables offer by running them with "manifest --json" under a time
 * limit and an output cap. manifest_for builds a full capability and adds a "doctor" run where the
 * capability calls for one, while probe_plugin_name wants only the name and may take it from a
 * process-wide memory that both of them fill. Discovery probes the candidates together, then adds
 * the built-in capability and sorts by name. A manifest probe that fails gives no plugin instead
 * of an error, and only the name probe tells a timeout apart.
 */
#include "plugins/probe.hpp"

#include "platform/process/run.hpp"
#include "plugins/native_video.hpp"
#include "runtime/invoke.hpp"
#include "support/join.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace node_lib::plugins {

namespace fs = std::filesystem;

namespace {

// A manifest or health report is a few kilobytes; a probe that prints more than this in its seconds
// is not read (and cannot exhaust the node's memory).
constexpr std::size_t kMaxProbeOutput = 16 << 20;

// Has three states: text present, timed out, or neither, which stands for the other failures. The
// default value is that last one.
struct Printed {
  std::optional<std::string> stdout_text;  // when the child ended by itself with success in time
  bool timed_out = false;
};

Awaitable<Printed> probe_stdout(fs::path executable, std::vector<std::string> args, async::Duration limit) {
  platform::Command cmd =
      ostrel::collecting_command(executable.string(), std::move(args), platform::Stdio::inherit,
                                 platform::KillOnDrop::child);
  platform::RunOptions options;
  options.time_limit = limit;
  options.max_output = kMaxProbeOutput;
  auto running = platform::run(std::move(cmd), std::move(options));
  Result<platform::RunEnd> end = co_await std::move(running);
  // A failed start looks the same to the caller as a child that exits with failure.
  if (!end) co_return Printed{};
  // The run can also be stopped for another reason than time, such as the output cap; only the
  // time limit sets timed_out.
  if (const auto* stop = std::get_if<platform::RunStop>(&*end)) co_return Printed{std::nullopt, *stop == platform::RunStop::time_limit};
  platform::Output* out = std::get_if<platform::Output>(&*end);
  // What a failing child printed is dropped, even if it would read as a manifest.
  if (out == nullptr || !out->status.success()) co_return Printed{};
  co_return Printed{std::move(out->stdout_data), false};
}

// What the child printed when it ended by itself with success within `limit`; else nothing.
Awaitable<std::optional<std::string>> successful_stdout(fs::path executable, std::vector<std::string> args,
                                                        async::Duration limit) {
  auto probing = probe_stdout(std::move(executable), std::move(args), limit);
  Printed printed = co_await std::move(probing);
  co_return std::move(printed.stdout_text);
}

// Which file a probe asked: a changed executable (new size or modification time) is asked again.
struct FileIdentity {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Empty when either attribute cannot be read; the error_code overloads report that without
// throwing. The callers then still probe, but neither remember nor recall a name.
std::optional<FileIdentity> identity_of(const fs::path& executable) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(executable, ec);
  if (ec) return std::nullopt;
  const fs::file_time_type modified = fs::last_write_time(executable, ec);
  if (ec) return std::nullopt;
  return FileIdentity{size, modified};
}

// The names recent manifest probes gave, by executable path.
class ProbeMemory {
 public:
  void remember(const fs::path& executable, FileIdentity identity, std::string name) {
    std::lock_guard lock(mutex_);
    // A handful of plugins at most: past this, the oldest goes.
    if (entries_.size() >= kMaxEntries && !entries_.contains(executable.native())) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(executable.native(), Entry{identity, std::move(name), std::chrono::steady_clock::now()});
  }
  // Gives a name only if size and modification time still match and the entry is no older than
  // kProbeReuse. A stale entry stays in the map until it is overwritten or evicted.
  std::optional<std::string> recall(const fs::path& executable, const FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(executable.native());
    if (it == entries_.end() || it->second.identity != identity) return std::nullopt;
    if (std::chrono::steady_clock::now() - it->second.at > kProbeReuse) return std::nullopt;
    return it->second.name;
  }

 private:
  static constexpr std::size_t kMaxEntries = 64;
  struct Entry {
    FileIdentity identity;
    std::string name;
    // A steady clock, so changing the system time neither ages nor renews an entry.
    std::chrono::steady_clock::time_point at;
  };
  // Mutable so that the const recall can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

ProbeMemory& probe_memory() {
  static auto* memory = new ProbeMemory();  // never destroyed: probes may end while statics go
  return *memory;
}

// Asking the file system can block, so it is kept off the executor.
async::Awaitable<std::optional<FileIdentity>> identity_on_pool(fs::path executable) {
  auto looking = [executable = std::move(executable)] { return identity_of(executable); };
  co_return co_await async::run_blocking(std::move(looking));
}

// Appends in order of completion; sorting comes later. The push takes no lock, so the probes of
// one discovery must not resume in parallel. The shared pointer keeps the vector alive for as long
// as a probe holds it.
Awaitable<void> probe_into(ProbeLimits limits, fs::path executable,
                           std::shared_ptr<std::vector<PluginCapability>> found) {
  auto probing = manifest_for(limits, std::move(executable));
  std::optional<PluginCapability> capability = co_await std::move(probing);
  if (capability) found->push_back(std::move(*capability));
}

}  // namespace

// Runs the executable each time: the memory holds only names, which is not enough to build a
// capability, so this function writes to it but never reads it.
Awaitable<std::optional<PluginCapability>> manifest_for(ProbeLimits limits, fs::path executable) {
  // Taken before the probe: a file swapped meanwhile is remembered under the old identity, never
  // the new one.
  std::optional<FileIdentity> identity = co_await identity_on_pool(executable);
  std::vector<std::string> manifest_args{"manifest", "--json"};
  std::optional<std::string> printed = co_await successful_stdout(executable, std::move(manifest_args), limits.manifest);
  if (!printed) co_return std::nullopt;
  std::optional<PluginManifest> manifest = manifest_in(*printed);
  if (!manifest) co_return std::nullopt;
  // Must come before the next statement, which moves the manifest away.
  if (identity) probe_memory().remember(executable, *identity, manifest->name);
  PluginCapability capability = capability_from(std::move(*manifest), executable);
  // The doctor run has a time limit of its own. If it fails, is too slow or its report does not
  // pass, withhold_blender is applied, but the plugin is still returned.
  if (needs_health_check(capability)) {
    std::vector<std::string> doctor_args{"doctor"};
    std::optional<std::string> report = co_await successful_stdout(executable, std::move(doctor_args), limits.doctor);
    if (!report || !blender_check_passes(*report)) withhold_blender(capability);
  }
  co_return capability;
}

Awaitable<ProbedName> probe_plugin_name(ProbeLimits limits, fs::path executable) {
  std::optional<FileIdentity> identity = co_await identity_on_pool(executable);
  if (identity) {
    if (std::optional<std::string> name = probe_memory().recall(executable, *identity)) {
      co_return ProbedName{NameProbe::named, std::move(*name)};
    }
  }
  std::vector<std::string> manifest_args{"manifest", "--json"};
  // Waits for the sum of both limits although only the manifest is asked for: limits of 5 and 20
  // seconds would allow 25.
  auto probing = probe_stdout(executable, std::move(manifest_args), limits.manifest + limits.doctor);
  Printed printed = co_await std::move(probing);
  // Tested before the missing text, because a timeout leaves no text either and would otherwise
  // pass for an ordinary failure.
  if (printed.timed_out) co_return ProbedName{NameProbe::too_slow, {}};
  if (!printed.stdout_text) co_return ProbedName{};
  std::optional<PluginManifest> manifest = manifest_in(*printed.stdout_text);
  if (!manifest) co_return ProbedName{};
  // The memory gets a copy of the name; the line after it moves the original into the result.
  if (identity) probe_memory().remember(executable, *identity, manifest->name);
  co_return ProbedName{NameProbe::named, std::move(manifest->name)};
}

Awaitable<std::vector<PluginCapability>> discover_plugins(PluginSearch search) {
  // Reads the registry and lists folders: off the executor.
  auto listing = [search] { return executable_candidates(search); };
  std::vector<fs::path> candidates = co_await async::run_blocking(std::move(listing));
  auto found = std::make_shared<std::vector<PluginCapability>>();
  std::vector<Awaitable<void>> probes;
  probes.reserve(candidates.size());
  // Each probe shares `found` and takes its path by move, so `candidates` holds nothing useful
  // afterwards.
  for (fs::path& candidate : candidates) probes.push_back(probe_into(search.limits, std::move(candidate), found));
  auto probing = async::all_of(std::move(probes));
  co_await std::move(probing);
  // The results can be moved out because the await above ends only when the probes are done.
  co_return with_builtin_sorted(std::move(*found));
}

// The sort is stable and the built-in capability is added last, so a discovered plugin of the same
// name comes before it; neither is removed.
std::vector<PluginCapability> with_builtin_sorted(std::vector<PluginCapability> found) {
  found.push_back(native_video::capability());
  std::stable_sort(found.begin(), found.end(),
                   [](const PluginCapability& a, const PluginCapability& b) { return a.name < b.name; });
  return found;
}

}  // namespace node_lib::plugins
