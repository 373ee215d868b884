/*
 * Finds ostrel executables, probes what each one can do and picks one of them. Paths are gathered
 * from the pin, fixed locations and PATH, probed one after another with short child runs, then
 * ranked into a resolution that keeps the losing candidates too. A failed probe lowers a
 * candidate's contract instead of raising an error, so the caller gets a resolution even when
 * nothing was found. That result goes into a cache slot, which answers later calls until one asks
 * for a refresh.
 */
#include "runtime/runtime_binary.hpp"

#include "platform/process/run.hpp"

#include "support/json_value.hpp"
#include "support/json_write.hpp"
#include "support/semver.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"


#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <tuple>

namespace node_lib::runtime_binary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyReason =
    "This build does not provide the status JSON contract; newer Node features may be unavailable.";
constexpr std::string_view kMissingPinReason = "The pinned path does not exist.";
constexpr std::string_view kUnsatisfiedReason =
    "The binary did not satisfy the current or legacy runtime contract.";

// The error-code overload turns a missing or unreadable path into false instead of an exception.
// Symlinks are followed, so a link to a regular file counts.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> non_empty(const env::Env& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Removes repeats as well: "vv1.2" without "v" is "1.2". The check for an empty word keeps the
// loop from running forever, since an empty prefix matches without shortening the text.
std::string_view strip_leading(std::string_view s, std::string_view word) {
  while (!word.empty() && s.substr(0, word.size()) == word) s.remove_prefix(word.size());
  return s;
}

// `file` stays out of the JSON; `path` is its text form, already made valid UTF-8 by
// probe_candidate.
void write_candidate(json::ObjectWriter& o, const RuntimeBinaryCandidate& c) {
  o.field("path", c.path).field("source", c.source);
  o.nullable("version", c.version);
  o.field("contract", contract_name(c.contract));
  o.field("features", c.features).field("selected", c.selected);
  o.nullable("reason", c.reason);
}

int contract_rank(RuntimeContract c) {
  switch (c) {
    case RuntimeContract::status_json: return 2;
    case RuntimeContract::legacy: return 1;
    case RuntimeContract::unavailable: break;
  }
  return 0;
}

// Decides only between candidates with equal contract and version. A source not listed here, such
// as a PATH entry, ranks lowest.
int source_rank(std::string_view source) {
  if (source == kSourcePin) return 4;
  if (source == kSourceApp) return 3;
  if (source == kSourceUser) return 2;
  if (source == kSourceSystem) return 1;
  return 0;
}

// The reported text can still carry a "v" (see version_text), which is dropped here before
// parsing. Missing or unparsable text gives nothing and so ranks below a readable version.
std::optional<semver::Version> comparable_version(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return semver::parse(v);
}

// The selection order: contract, then version (unreadable below readable), then source.
std::strong_ordering compare_candidates(const RuntimeBinaryCandidate& a, const RuntimeBinaryCandidate& b) {
  // The contract outweighs the version: a status_json runtime at 1.0.0 beats a legacy one at
  // 2.0.0.
  if (auto c = contract_rank(a.contract) <=> contract_rank(b.contract); c != 0) return c;
  const auto va = comparable_version(a.version), vb = comparable_version(b.version);
  // Past this line both versions are readable or neither is, which is why testing `va` alone is
  // enough before dereferencing both.
  if (va.has_value() != vb.has_value()) return va.has_value() <=> vb.has_value();
  if (va) {
    if (auto c = semver::compare(*va, *vb); c != 0) return c;
  }
  return source_rank(a.source) <=> source_rank(b.source);
}

}  // namespace

// Only names the places; add_candidate later drops those where no regular file exists.
InstallLocations InstallLocations::standard() {
  return InstallLocations{
      .app_bundle = "/Applications/Ostrel.app/Contents/Helpers/ostrel",
      .system = {"/usr/local/bin/ostrel", "/opt/homebrew/bin/ostrel", "/usr/bin/ostrel"},
  };
}

Discovery Discovery::standard() {
  return Discovery{.env = env::Env::process(), .locations = InstallLocations::standard(), .timeouts = {}};
}

std::string_view contract_name(RuntimeContract contract) {
  switch (contract) {
    case RuntimeContract::status_json: return "status_json";
    case RuntimeContract::legacy: return "legacy";
    case RuntimeContract::unavailable: break;
  }
  return "unavailable";
}

// Gives the real path rather than `selected_path`, whose text may have had invalid bytes replaced
// and might then not open the file.
std::optional<fs::path> RuntimeBinaryResolution::selected_file() const {
  for (const auto& c : candidates)
    if (c.selected) return c.file;
  return std::nullopt;
}

// Adds its fields to an object the caller has already opened, so a resolution can sit among other
// fields; to_json supplies a whole object around it.
void write_resolution(json::ObjectWriter& o, const RuntimeBinaryResolution& r) {
  o.nullable("selectedPath", r.selected_path);
  o.nullable("selectedVersion", r.selected_version);
  o.field("pinned", r.pinned).field("conflict", r.conflict).field("selectionReason", r.selection_reason);
  o.field("candidates", r.candidates, write_candidate);
}

std::string to_json(const RuntimeBinaryResolution& r) {
  return json::write_object([&](json::ObjectWriter& o) { write_resolution(o, r); });
}

// A blank value or one that is not valid UTF-8 counts as no pin, which leaves automatic selection
// on, because discover_resolution decides by this same function. Surrounding spaces are dropped: "
// /opt/ostrel " pins /opt/ostrel.
std::optional<std::string> configured_binary(const env::Env& env) {
  auto value = env.get("OSTREL_BIN");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void add_candidate(std::vector<CandidatePath>& list, std::set<fs::path>& seen, fs::path path,
                   std::string_view source, bool pinned) {
  // A pin enters the list even without a file behind it, so that the resolution can show it
  // together with the reason it failed.
  if (!pinned && !names_regular_file(path)) return;
  std::error_code ec;
  // Resolving symlinks makes two links to one binary a single candidate. A path that cannot be
  // resolved, such as a missing pin, is its own key.
  fs::path key = fs::canonical(path, ec);
  if (ec) key = path;
  // The first caller to name a file keeps it, so the order of calls decides which source is
  // reported.
  if (!seen.insert(std::move(key)).second) return;
  list.push_back(CandidatePath{.path = std::move(path), .source = std::string(source), .pinned = pinned});
}

// The pin must be added first: if it points at /usr/local/bin/ostrel, the later system entry is
// dropped as a duplicate and the source stays kSourcePin, which finish_resolution searches for. A
// pin does not shorten the list; the other locations are still gathered and probed.
std::vector<CandidatePath> known_candidate_paths(const Discovery& d) {
  std::vector<CandidatePath> list;
  std::set<fs::path> seen;
  if (auto pin = configured_binary(d.env)) add_candidate(list, seen, *pin, kSourcePin, true);
  // An empty HOME would make the user locations relative to the working directory: not trusted.
  const auto home = non_empty(d.env, "HOME");
  if (!d.locations.app_bundle.empty()) add_candidate(list, seen, d.locations.app_bundle, kSourceApp, false);
  if (home) add_candidate(list, seen, fs::path(*home) / "Applications/Ostrel.app/Contents/Helpers/ostrel", kSourceApp, false);
  for (const auto& p : d.locations.system) add_candidate(list, seen, p, kSourceSystem, false);
  if (home) {
    add_candidate(list, seen, fs::path(*home) / ".local/bin/ostrel", kSourceUser, false);
    add_candidate(list, seen, fs::path(*home) / "bin/ostrel", kSourceUser, false);
  }
  if (auto path = d.env.get("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      const fs::path entry(std::string(rest.substr(0, colon)));
      // Empty and relative entries name the working directory, which is no trusted location.
      if (entry.is_absolute()) add_candidate(list, seen, entry / "ostrel", kSourcePath, false);
      // Tested after the entry is used, so the last one, which has no colon behind it, is not
      // lost. It must also come before the step below, where npos + 1 would wrap to 0 and the loop
      // would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return list;
}

// Gives nothing when the run fails or does not finish within `timeout`. A child that exits with an
// error still yields its output, so callers must check the status themselves.
Awaitable<std::optional<platform::Output>> command_output(fs::path program, std::vector<std::string> args,
                                                          async::Duration timeout) {
  platform::Command cmd;
  cmd.program = program.string();
  cmd.args = std::move(args);
  // With no input attached, a binary that reads stdin sees its end at once instead of waiting
  // until the time limit.
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::piped;
  cmd.stderr_mode = platform::Stdio::piped;
  cmd.kill_on_drop = platform::KillOnDrop::child;
  platform::RunOptions options;
  options.time_limit = timeout;
  auto ran = co_await platform::run(std::move(cmd), std::move(options));
  if (!ran || !platform::finished(*ran)) co_return std::nullopt;
  co_return std::get<platform::Output>(std::move(*ran));
}

// Takes the version from the first line only: "ostrel 1.4.0" followed by more lines gives "1.4.0".
// A failed exit, empty output or a line with nothing left after stripping gives no version.
std::optional<std::string> version_text(const platform::Output& output) {
  if (!output.status.success() || output.stdout_data.empty()) return std::nullopt;
  const std::string decoded = text::utf8_lossy(output.stdout_data);
  std::string_view line = decoded;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim_unicode(line);
  line = strip_leading(line, "ostrel");
  // Matches only when the "v" comes directly next. In "ostrel v1.4.0" a space is left in front of
  // it, so the result is "v1.4.0", and comparable_version removes the letter when ranking.
  line = strip_leading(line, "v");
  line = text::trim_unicode(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Decides whether a binary meets the status contract: the output must be a JSON object with an
// `installedModels` array. Nothing returned sends probe_candidate on to the legacy check. Absent
// or malformed `capabilities` do not break the contract, they only leave "status-json" as the
// single feature.
std::optional<std::vector<std::string>> status_features(std::string_view stdout_bytes) {
  auto doc = json::parse(stdout_bytes);
  if (!doc) return std::nullopt;
  const json::Value root = doc->root();
  if (!root.is_object()) return std::nullopt;
  // Repeated keys: the last one counts, as for every untyped document.
  const auto installed = root.find_last("installedModels");
  if (!installed || !installed->is_array()) return std::nullopt;
  std::vector<std::string> features{"status-json"};
  const auto caps = root.find_last("capabilities");
  if (!caps || !caps->is_object()) return features;
  const auto protocols = caps->find_last("asrStreamingProtocols");
  const auto formats = caps->find_last("asrStreamingInputFormats");
  bool has_protocol = false, has_format = false;
  if (protocols && protocols->is_array())
    for (json::Value v : protocols->elements())
      has_protocol = has_protocol || (v.kind() == json::Kind::unsigned_integer && v.as_unsigned() == 1);
  if (formats && formats->is_array())
    for (json::Value v : formats->elements())
      has_format = has_format || (v.is_string() && v.as_string() == "pcm-s16le/16000/mono");
  // Both the protocol and the input format must be present, anywhere in their arrays. With a
  // backend "x" also listed, the features become "status-json", "live-asr-v1", "live-asr-x";
  // backend entries that are not strings are skipped.
  if (has_protocol && has_format) {
    features.emplace_back("live-asr-v1");
    const auto backends = caps->find_last("asrStreamingBackends");
    if (backends && backends->is_array())
      for (json::Value v : backends->elements())
        if (v.is_string()) features.push_back("live-asr-" + std::string(v.as_string()));
  }
  return features;
}

// Looks for the table's heading, a line that starts with "ID" and also holds "Category" and
// "Status". It may follow other lines, so a notice printed before the table does no harm.
bool recognizes_legacy_model_list(std::string_view stdout_bytes) {
  const std::string decoded = text::utf8_lossy(stdout_bytes);
  std::string_view rest = decoded;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = text::trim_unicode(rest.substr(0, nl));
    if (line.size() >= 2 && line.substr(0, 2) == "ID" && line.find("Category") != std::string_view::npos &&
        line.find("Status") != std::string_view::npos)
      return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

// Asks for the stronger contract first and stops at the first one met, so a binary with a valid
// status answer is not asked for its model list. The version is a separate question: when it
// fails, `version` stays empty and the contract is still probed.
Awaitable<RuntimeBinaryCandidate> probe_candidate(CandidatePath candidate, ProbeTimeouts timeouts) {
  RuntimeBinaryCandidate out;
  out.file = candidate.path;
  out.path = text::utf8_lossy(candidate.path.string());
  out.source = candidate.source;

  std::vector<std::string> version_args{"--version"};
  auto version = co_await command_output(candidate.path, std::move(version_args), timeouts.version);
  if (version) out.version = version_text(*version);

  std::vector<std::string> status_args{"status", "--json"};
  auto status = co_await command_output(candidate.path, std::move(status_args), timeouts.status);
  // A clean exit alone is not enough; output that status_features rejects also falls through to
  // the legacy probe.
  if (status && status->status.success()) {
    if (auto features = status_features(status->stdout_data)) {
      out.contract = RuntimeContract::status_json;
      out.features = std::move(*features);
      co_return out;
    }
  }

  std::vector<std::string> legacy_args{"model", "list"};
  auto legacy = co_await command_output(candidate.path, std::move(legacy_args), timeouts.legacy);
  if (legacy && legacy->status.success() && recognizes_legacy_model_list(legacy->stdout_data)) {
    out.contract = RuntimeContract::legacy;
    out.features = {"legacy-model-list"};
    out.reason = std::string(kLegacyReason);
    co_return out;
  }

  out.contract = RuntimeContract::unavailable;
  out.reason = std::string(candidate.pinned && !names_regular_file(candidate.path) ? kMissingPinReason
                                                                                  : kUnsatisfiedReason);
  co_return out;
}

// Marks at most one candidate as selected and explains the choice. Without a pin, a list that is
// not empty always yields a selection, even if its best entry is unavailable, so callers must look
// at the contract before relying on it.
RuntimeBinaryResolution finish_resolution(std::vector<RuntimeBinaryCandidate> candidates, bool pinned) {
  RuntimeBinaryResolution r;
  r.pinned = pinned;
  std::optional<std::size_t> chosen;
  // The pin wins whatever its probe said: an unavailable pin is still selected, and no other
  // candidate takes its place.
  if (pinned) {
    for (std::size_t i = 0; i < candidates.size() && !chosen; ++i)
      if (candidates[i].source == kSourcePin) chosen = i;
    // A pin whose candidate is missing (it always enters the list) still disables auto-selection.
    const std::string path = chosen ? candidates[*chosen].path : std::string();
    r.selection_reason = "Using the explicit OSTREL_BIN pin at " + path + ". Automatic selection is disabled.";
  } else if (candidates.empty()) {
    r.selection_reason = "No ostrel binary was found in a trusted install location.";
  } else {
    std::size_t best = 0;
    // On a full tie the later candidate wins.
    for (std::size_t i = 1; i < candidates.size(); ++i)
      if (compare_candidates(candidates[i], candidates[best]) >= 0) best = i;
    chosen = best;
    const auto& c = candidates[best];
    r.selection_reason = c.contract == RuntimeContract::status_json
                             ? "Selected the newest runtime that satisfies the current status contract: " + c.path + "."
                             : "No current-contract runtime was found; using the best legacy candidate at " + c.path + ".";
  }
  if (chosen) {
    auto& c = candidates[*chosen];
    c.selected = true;
    r.selected_path = c.path;
    r.selected_version = c.version;
  }
  // Collects the distinct combinations of version, contract and features. The entries point into
  // `candidates`, so the vector must not be moved or changed until the conflict flag is set.
  std::vector<std::tuple<const std::optional<std::string>*, RuntimeContract, const std::vector<std::string>*>> seen;
  for (const auto& c : candidates) {
    bool known = false;
    for (const auto& [v, k, f] : seen) known = known || (*v == c.version && k == c.contract && *f == c.features);
    if (!known) seen.emplace_back(&c.version, c.contract, &c.features);
  }
  // Two installs that both report 1.4.0 with equal contract and features are no conflict; a
  // difference in any of the three is. Versions are compared as text here, not by semver order.
  r.conflict = seen.size() > 1;
  r.candidates = std::move(candidates);
  return r;
}

// Probes run in sequence, so the longest wait is roughly the number of candidates times the sum of
// the three time limits. Taking `discovery` by value keeps its environment and timeouts alive in
// the coroutine while it is suspended.
Awaitable<RuntimeBinaryResolution> discover_resolution(Discovery discovery) {
  const bool pinned = configured_binary(discovery.env).has_value();
  std::vector<RuntimeBinaryCandidate> probed;
  for (auto& candidate : known_candidate_paths(discovery)) {
    auto one = co_await probe_candidate(std::move(candidate), discovery.timeouts);
    probed.push_back(std::move(one));
  }
  co_return finish_resolution(std::move(probed), pinned);
}

// Held through a shared pointer, so the lock and the slot outlive any single cache object that
// refers to them.
struct ResolutionCache::State {
  mutable std::shared_mutex m;
  std::optional<RuntimeBinaryResolution> slot;
};

ResolutionCache::ResolutionCache() : state_(std::make_shared<State>()) {}

// Returns a copy made under the shared lock: readers do not block each other, and a later replace
// does not alter what a caller already holds.
std::optional<RuntimeBinaryResolution> ResolutionCache::get() const {
  std::shared_lock lock(state_->m);
  return state_->slot;
}

void ResolutionCache::replace(RuntimeBinaryResolution resolution) {
  std::unique_lock lock(state_->m);
  state_->slot = std::move(resolution);
}

ResolutionCache resolution_cache() {
  static const ResolutionCache cache;
  return cache;
}

// A refresh skips the cached value but still stores its result for later callers. Calls that find
// the slot empty at the same time each run their own probes, and the last to finish sets the slot.
Awaitable<RuntimeBinaryResolution> resolution(bool refresh, Discovery discovery, ResolutionCache cache) {
  if (!refresh) {
    if (auto cached = cache.get()) co_return std::move(*cached);
  }
  // The lock is never held across the probes.
  auto fresh = co_await discover_resolution(std::move(discovery));
  // Stores a copy, because `fresh` is still needed for the return.
  cache.replace(fresh);
  co_return fresh;
}

}  // namespace node_lib::runtime_binary
