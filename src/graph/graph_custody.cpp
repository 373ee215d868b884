/*
 * Holds a graph job under the local custody policy to a narrow set of documents going in and of
 * JSON coming out. validate_delivery judges the declared files, verify_bundle the documents on
 * disk, and acknowledge reports the request digest to the relay until it is echoed back. On the
 * way out, report_bytes walks a whole JSON tree and lets a string through only when its key calls
 * for a digest, a local reference or an identifier. run_manifest and event do not filter the
 * worker's objects but build new ones from a few chosen members.
 */
#include "graph/graph_custody.hpp"

#include "graph/artifact_upload.hpp"
#include "graph/file_identity.hpp"
#include "platform/files/config_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/json_untyped.hpp"
#include "support/json_write.hpp"
#include "support/time.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace node_lib::graph_custody {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kDocuments = {"job.json", "graph.json", "inputs.json", "assets.json"};
// Members under these keys must be flat objects of numbers. safe_value tests them before the
// sensitive words, because "base_prompt" and "adapter_prompt" contain the segment "prompt" and
// would otherwise be limited to a bare number.
constexpr std::array<std::string_view, 4> kWeightKeys = {"base_prompt", "base_neutral", "adapter_prompt",
                                                         "adapter_neutral"};
constexpr std::array<std::string_view, 17> kSensitive = {
    "raw",    "log",     "logs",    "text",     "path",     "token",     "prompt",     "secret",    "weight",
    "weights", "inputs", "content", "response", "messages", "arguments", "credential", "checkpoint"};
// A string may be an identifier only when the last segment of its key is one of these.
constexpr std::array<std::string_view, 12> kIdentifierSegments = {
    "id", "arm", "kind", "mode", "state", "metric", "schema", "version", "runtime", "privacy", "provider", "framework"};
constexpr std::uint64_t kAckBodyLimit = 1 << 20;
constexpr unsigned kAckAttempts = 3;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !lower(key.front())) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

// Compares whole segments between underscores: "prompt_tokens" is sensitive through "prompt",
// while "context" is not, although it ends in "text".
bool sensitive(std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = key.find('_', start);
    // For the last segment end is npos; the resulting huge length is cut by substr to what
    // remains.
    if (one_of(kSensitive, key.substr(start, end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// scheme "://" host "/" digest, the scheme ending in "-local", the host lowercase letters.
bool local_reference(std::string_view value) {
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = value.substr(0, sep);
  // The first character must be a letter, so a bare "-local" does not pass as a scheme.
  if (scheme.empty() || !lower(scheme.front()) || !scheme.ends_with("-local")) return false;
  const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return lower(c) || digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_chars) return false;
  const std::string_view rest = value.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view host = rest.substr(0, slash);
  if (!std::all_of(host.begin(), host.end(), lower)) return false;
  // Everything after the first slash has to be the digest, so a further path segment, a query or a
  // suffix makes the reference fail.
  return graph::is_sha256_hex(rest.substr(slash + 1));
}

// "graph_schema_version" gives "version"; a key without an underscore is its own last segment.
std::string_view last_segment(std::string_view key) {
  const std::size_t cut = key.rfind('_');
  return cut == std::string_view::npos ? key : key.substr(cut + 1);
}

Result<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("failed to open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_error("failed to read " + path.string());
  return json::parse_untyped(text.str());
}

// Null for a missing member and also for a value that is not an object, so callers can probe
// parsed JSON of any shape. The pointer refers into the object and lasts no longer than it does.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? *m : Json(nullptr);
}

}  // namespace

// Spaces and slashes are not in the set, so sentences and file paths cannot pass as identifiers.
bool identifier_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

// A job without a policy is accepted. Once a policy is named it must be the local custody one and
// come with a well-formed request digest; an unknown policy is refused rather than ignored.
bool ExecutionPolicy::accepted() const {
  if (!data_policy) return true;
  return *data_policy == kLocalCustody && request_sha256 && graph::is_sha256_hex(*request_sha256);
}

Status ExecutionPolicy::validate_delivery(const std::vector<protocol::GraphBundleFile>& files) const {
  if (!applies()) return {};
  std::uint64_t total = 0;
  std::set<std::string_view> seen;
  for (const auto& file : files) {
    // Tested by subtraction so that the sum itself cannot wrap: with a total of UINT64_MAX - 10, a
    // size of 11 is refused.
    if (file.size_bytes > UINT64_MAX - total) return make_error("private bundle size overflow");
    total += file.size_bytes;
    // The insertion fails for a path already seen, so a repeated document is refused here just
    // like an unknown one. The set's views point into the file list, which outlives it.
    if (!one_of(kDocuments, file.path) || !seen.insert(file.path).second) {
      return make_error("private delivery permits only exact graph documents");
    }
  }
  // Each path counted is known and distinct, so reaching the full count proves that no document is
  // missing.
  if (total > kDeliveryLimit || seen.size() != kDocuments.size()) {
    return make_error("private bundle exceeds its bounded document contract");
  }
  return {};
}

async::Awaitable<Result<Json>> ExecutionPolicy::verify_bundle(ExecutionPolicy policy, fs::path bundle_dir) {
  // The policy and directory move into the closure, so the pool job holds its own copies while the
  // coroutine waits.
  auto work = [policy = std::move(policy), bundle_dir = std::move(bundle_dir)]() -> Result<Json> {
    auto job = read_json_file(bundle_dir / "job.json");
    if (!job) return std::move(job).error();
    const Json* declared = member(*job, "data_policy");
    // Agreement is needed both ways: a policy string in job.json must equal the one applied, and a
    // missing or non-string policy is accepted only when none applies.
    const bool agrees = declared && declared->is_string()
                            ? policy.applies() && *policy.data_policy == declared->get_ref<const std::string&>()
                            : !policy.applies();
    if (!agrees) return make_error("graph bundle data policy differs from its delivery envelope");
    // Jobs without the policy leave here, before the limits on outputs and assets.
    if (!policy.applies()) return std::move(*job);
    const Json* outputs = member(*job, "outputs");
    if (!outputs || !outputs->is_array() || outputs->empty()) return make_error("missing declared outputs");
    for (const auto& output : *outputs) {
      const Json* name = member(output, "name");
      // An output that is not an object has no name and fails too.
      if (!name || !(*name == "receipt" || *name == "report")) {
        return make_error("local custody requires declared receipt/report outputs");
      }
    }
    auto assets = read_json_file(bundle_dir / "assets.json");
    if (!assets) return std::move(assets).error();
    const Json* groups = member(*assets, "groups");
    // The groups array must be present and empty; leaving it out is an error, not a sign that
    // there are no assets.
    if (!groups || !groups->is_array() || !groups->empty()) return make_error("local custody forbids portable assets");
    return std::move(*job);
  };
  auto verified = co_await async::run_blocking(std::move(work));
  co_return verified;
}

async::Awaitable<Status> ExecutionPolicy::acknowledge(ExecutionPolicy policy, platform::HttpClient client,
                                                      std::string base) {
  const std::string digest = policy.request_sha256.value_or("");
  const std::string url = std::string(graph::trim_trailing_slashes(base)) + "/bundle-ack";
  Json body = Json::object();
  body["request_sha256"] = digest;
  const std::string text = json::to_compact(body);
  // A transport error, a non-success status, an unreadable body and a wrong answer each use up one
  // attempt, and the next follows without a pause.
  for (unsigned attempt = 0; attempt < kAckAttempts; ++attempt) {
    // Built afresh each time because send takes the request by move; the URL and text are copied
    // in and stay usable for a retry.
    platform::HttpRequest post;
    post.method = "POST";
    post.url = url;
    post.headers = {{"Content-Type", "application/json"}};
    post.body = text;
    auto response = co_await client.send(std::move(post));
    if (!response || !response->is_success()) continue;
    auto answer = co_await response->read_text(kAckBodyLimit);
    if (!answer) continue;
    auto parsed = json::parse_untyped(*answer);
    if (!parsed) continue;
    const Json* acknowledged = member(*parsed, "acknowledged");
    const Json* echoed = member(*parsed, "request_sha256");
    // A success status is not enough: the relay must confirm with a literal true and return the
    // same digest, which ties the answer to this request.
    if (acknowledged && *acknowledged == true && echoed && echoed->is_string() &&
        echoed->get_ref<const std::string&>() == digest) {
      co_return Status{};
    }
  }
  co_return make_error("verified bundle acknowledgement failed");
}

fs::path private_root(const env::Env& env) {
  // A configured root is used as given, without the two fixed directories appended below.
  if (auto root = env.get(kPrivateRootVariable)) return fs::path(*root);
  // The user's data base stands where macOS keeps ~/Library/Application Support; without any home
  // directory, the node's private work directory takes its place.
  Result<fs::path> data = platform::user_data_base(env);
  const fs::path base = data ? *data : runtime::work_root_in(env);
  return base / "Ostrel" / "private-graph-runs";
}

// The key alone selects the test, and the first matching rule is final: a "_sha256" key needs a
// digest, a "_ref" key a local reference. A string under any other key is refused unless the key's
// last segment allows an identifier, so new text fields fail by default.
bool safe_string(std::string_view value, std::string_view key) {
  if (key.ends_with("_sha256") || key == "sha256" || key == "source_digests") return graph::is_sha256_hex(value);
  if (key == "ref" || key.ends_with("_ref")) return local_reference(value);
  if (one_of(kIdentifierSegments, last_segment(key))) return identifier_text(value);
  return false;
}

bool safe_value(const Json& value, std::string_view key, std::uint32_t depth) {
  // Depth is checked before anything below is visited, so the walk never goes deeper than 17 frames.
  if (!valid_key(key) || depth > kMaxDepth) return false;
  if (one_of(kWeightKeys, key)) {
    if (!value.is_object() || value.size() > kMaxEntries) return false;
    for (const auto& [k, v] : value.items()) {
      if (!valid_key(k) || !v.is_number()) return false;
    }
    return true;
  }
  // Only a number may stand under a sensitive key: "prompt_tokens" with 12 passes, but with "12",
  // null, a list or an object it fails.
  if (sensitive(key)) return value.is_number();
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return true;
    case Json::value_t::string:
      return safe_string(value.get_ref<const std::string&>(), key);
    case Json::value_t::array:
      if (value.size() > kMaxEntries) return false;
      // Elements are judged under the array's own key, so every string listed under
      // "source_digests" must itself be a digest. Nested arrays still count towards the depth
      // limit.
      return std::all_of(value.begin(), value.end(), [&](const Json& e) { return safe_value(e, key, depth + 1); });
    case Json::value_t::object:
      if (value.size() > kMaxEntries) return false;
      for (const auto& [k, v] : value.items()) {
        if (!safe_value(v, k, depth + 1)) return false;
      }
      return true;
    // Binary and discarded values end up here.
    default:
      return false;
  }
}

bool report_bytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kPrivateOutputLimit) return false;
  auto parsed = json::parse_untyped(bytes);
  // The root has no key of its own, so it is walked as "report", which is valid and not sensitive;
  // its members start at depth 1.
  return parsed && parsed->is_object() && safe_value(*parsed, "report", 0);
}

Result<Json> run_manifest(const Json& job, const Json& run_record) {
  const Json* contract = member(run_record, "contract_version");
  const Json* state = member(run_record, "state");
  // The record must name the same job and fingerprint as the bundle and be finished.
  // member_or_null makes an absent member compare like a null one.
  const bool matches = contract && *contract == kRunContract &&
                       member_or_null(run_record, "job_id") == member_or_null(job, "job_id") &&
                       member_or_null(run_record, "graph_fingerprint") == member_or_null(job, "graph_fingerprint") &&
                       state && *state == "finished";
  if (!matches) return make_error("private graph result does not match the immutable bundle");
  Json out = Json::object();
  out["contract_version"] = kRunContract;
  // Identity values come from the job, and nothing else in the run record reaches the manifest.
  out["graph_fingerprint"] = member_or_null(job, "graph_fingerprint");
  out["job_id"] = member_or_null(job, "job_id");
  out["state"] = "finished";
  return out;
}

Json event(Json worker_event) {
  Json out = Json::object();
  const Json* sequence = member(worker_event, "sequence");
  // Stays 0 when the sequence is missing, negative or not an integer.
  std::uint64_t seq = 0;
  if (sequence && sequence->is_number_unsigned()) {
    seq = sequence->get<std::uint64_t>();
  } else if (sequence && sequence->is_number_integer() && sequence->get<std::int64_t>() >= 0) {
    seq = static_cast<std::uint64_t>(sequence->get<std::int64_t>());
  }
  out["sequence"] = seq;
  // This is the node's own clock; a time sent by the worker is not carried over. Type and state
  // below are likewise fixed, whatever the worker reported.
  out["created_at"] = time::format_rfc3339(time::now_utc());
  out["type"] = "progress";
  out["state"] = "running";
  const Json* node_id = member(worker_event, "node_id");
  // An unsuitable node id is dropped and the event still goes out without it.
  if (node_id && node_id->is_string() && identifier_text(node_id->get_ref<const std::string&>())) {
    out["node_id"] = *node_id;
  }
  return out;
}

}  // namespace node_lib::graph_custody

namespace node_lib::graph {

// Judges the declaration only, not the bytes; report_bytes checks content. Name, kind, content
// type and size must all fit, and an empty artifact is refused.
Status validate_private_artifact(const protocol::GraphRunArtifact& a) {
  const bool ok = (a.name == "receipt" || a.name == "report") && a.kind == "graph.output" &&
                  (a.content_type == graph_custody::kReceiptType || a.content_type == graph_custody::kReportType) &&
                  a.size_bytes >= 1 && a.size_bytes <= graph_custody::kPrivateOutputLimit;
  if (!ok) return make_error("local custody permits only bounded declared receipt/report JSON");
  return {};
}

// Gathers each artifact entry in the run record that agrees with the given artifact in name,
// digest and size. Malformed nodes and entries are skipped, so an empty result means no match, and
// several nodes may each contribute one.
std::vector<nlohmann::json> private_output_media_type_evidence(const nlohmann::json& run_record,
                                                               const protocol::GraphRunArtifact& artifact) {
  std::vector<nlohmann::json> out;
  if (!run_record.is_object()) return out;
  const auto nodes = run_record.find("nodes");
  if (nodes == run_record.end() || !nodes->is_array()) return out;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    const auto artifacts = node.find("artifacts");
    if (artifacts == node.end() || !artifacts->is_array()) continue;
    for (const auto& entry : *artifacts) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      const auto sha = entry.find("sha256");
      const auto size = entry.find("size_bytes");
      const bool same = name != entry.end() && name->is_string() && *name == artifact.name && sha != entry.end() &&
                        sha->is_string() && *sha == artifact.sha256 && size != entry.end() &&
                        (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)) &&
                        size->get<std::uint64_t>() == artifact.size_bytes;
      if (same) out.push_back(entry);
    }
  }
  return out;
}

}  // namespace node_lib::graph
