// Runtime discovery and selection: finds every copy of the `ostrel` runtime in a fixed list of
// trusted places, probes each for its version and the command contract it speaks, selects one,
// explains the choice, and keeps the answer in a process-wide cache.
//
// Nothing here fails: a candidate that cannot be started, hangs, fails or prints something
// unexpected is listed as unavailable. Probes run one after another on the caller's executor; a
// probe that outlives its time-out is killed.
#pragma once

#include "platform/process/child_process.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/timer.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::json {
class ObjectWriter;
}

namespace node_lib::runtime_binary {

using async::Awaitable;

inline constexpr std::string_view kSourcePin = "OSTREL_BIN pin";
inline constexpr std::string_view kSourceApp = "Ostrel app";
inline constexpr std::string_view kSourceSystem = "system install";
inline constexpr std::string_view kSourceUser = "user install";
inline constexpr std::string_view kSourcePath = "PATH";

// The fixed install locations that do not depend on the environment.
struct InstallLocations {
  // "/Applications/Ostrel.app/Contents/Helpers/ostrel"
  std::filesystem::path app_bundle;
  // "/usr/local/bin/ostrel", "/opt/homebrew/bin/ostrel", "/usr/bin/ostrel", in this order.
  std::vector<std::filesystem::path> system;

  static InstallLocations standard();
};

struct ProbeTimeouts {
  async::Duration version = std::chrono::seconds(4);
  async::Duration status = std::chrono::seconds(12);
  async::Duration legacy = std::chrono::seconds(12);
};

// Everything discovery looks at. `standard()` is the real machine; tests substitute their own.
struct Discovery {
  env::Env env;
  InstallLocations locations;
  ProbeTimeouts timeouts;

  static Discovery standard();
};

struct CandidatePath {
  std::filesystem::path path;
  std::string source;
  bool pinned = false;
};

enum class RuntimeContract { status_json, legacy, unavailable };
// "status_json", "legacy", "unavailable".
std::string_view contract_name(RuntimeContract contract);

struct RuntimeBinaryCandidate {
  std::filesystem::path file;  // the path as found, byte for byte (what is started)
  std::string path;            // its text; ill-formed UTF-8 replaced
  std::string source;
  std::optional<std::string> version;
  RuntimeContract contract = RuntimeContract::unavailable;
  std::vector<std::string> features;
  bool selected = false;
  std::optional<std::string> reason;
};

struct RuntimeBinaryResolution {
  std::optional<std::string> selected_path;
  std::optional<std::string> selected_version;
  bool pinned = false;
  bool conflict = false;
  std::string selection_reason;
  std::vector<RuntimeBinaryCandidate> candidates;

  // The selected candidate's file, byte for byte; nothing when none was selected.
  std::optional<std::filesystem::path> selected_file() const;
};

// Keys "selectedPath", "selectedVersion", "pinned", "conflict", "selectionReason", "candidates"
// (each with "path", "source", "version", "contract", "features", "selected", "reason"); absent
// values are written as null.
void write_resolution(json::ObjectWriter& o, const RuntimeBinaryResolution& r);
std::string to_json(const RuntimeBinaryResolution& r);

// OSTREL_BIN trimmed of surrounding white space; nothing when unset, not UTF-8, or blank.
std::optional<std::string> configured_binary(const env::Env& env);

// The candidates, in discovery order, from the pin, the install locations, HOME and PATH.
std::vector<CandidatePath> known_candidate_paths(const Discovery& discovery);

// Appends one candidate unless it is filtered out (an unpinned path that is not an existing regular
// file) or its canonical form was seen already.
void add_candidate(std::vector<CandidatePath>& list, std::set<std::filesystem::path>& seen,
                   std::filesystem::path path, std::string_view source, bool pinned);

// Runs `program` with `args` (stdin null, stdout and stderr collected). Nothing when it cannot be
// started or does not end within `timeout`; the child is then killed.
Awaitable<std::optional<platform::Output>> command_output(std::filesystem::path program,
                                                               std::vector<std::string> args,
                                                               async::Duration timeout);

// The version from a "--version" probe's output, or nothing.
std::optional<std::string> version_text(const platform::Output& output);
// The features of a status document, or nothing when `stdout_bytes` is not one.
std::optional<std::vector<std::string>> status_features(std::string_view stdout_bytes);
// Whether the output holds the older model table's header line.
bool recognizes_legacy_model_list(std::string_view stdout_bytes);

Awaitable<RuntimeBinaryCandidate> probe_candidate(CandidatePath candidate, ProbeTimeouts timeouts);

// Chooses among probed candidates and explains the choice.
RuntimeBinaryResolution finish_resolution(std::vector<RuntimeBinaryCandidate> candidates, bool pinned);

// Lists, probes (one after another) and selects.
Awaitable<RuntimeBinaryResolution> discover_resolution(Discovery discovery);

// One slot holding nothing or the last resolution, behind a reader-writer lock. A cheap handle:
// copies share the slot. Readers get copies.
class ResolutionCache {
 public:
  ResolutionCache();
  std::optional<RuntimeBinaryResolution> get() const;
  void replace(RuntimeBinaryResolution resolution);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide cache, created on first use.
ResolutionCache resolution_cache();

// Without `refresh`, a copy of the cached resolution if there is one; otherwise discovers, stores a
// copy in the cache and returns it. Concurrent discoveries may run; the last to finish stays.
Awaitable<RuntimeBinaryResolution> resolution(bool refresh, Discovery discovery, ResolutionCache cache);

}  // namespace node_lib::runtime_binary
