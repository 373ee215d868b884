/*
 * Turns the artifacts a run record declares into upload entries backed by the files on disk. The
 * public coroutines move their arguments into a job for the blocking pool and await it, while the
 * plain functions beneath them do the file access. A path is confined to the run directory before
 * its file is hashed, and verify_entry then holds the declared size and digest against the hash
 * result. collect and collect_private build their lists on that check, the latter also keeping the
 * bytes it read. The first error ends a call and drops what it had gathered.
 */
#include "graph/run_outputs.hpp"

#include "graph/file_identity.hpp"
#include "graph/graph_custody.hpp"
#include "support/sha256.hpp"
#include "support/utf8.hpp"

#include <array>
#include <set>
#include <system_error>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using protocol::GraphRunArtifact;

namespace {

// The generic type that recover_type is willing to replace; an artifact declared with another type
// keeps it.
constexpr std::string_view kOctetStream = "application/octet-stream";

struct ReportFile {
  std::string_view name;
  std::string_view file;
  std::string_view kind;
  std::string_view content_type;
};

// Row order is upload order after the declared artifacts. A row whose file is absent is skipped,
// so a run need not produce all six.
constexpr std::array<ReportFile, 6> kReportFiles = {{
    {"_report-events", "events.jsonl", "graph.report", "application/x-ndjson"},
    {"_report-actions", "actions.json", "graph.report", "application/json"},
    {"_manifest-graph", "graph.json", "graph.manifest", "application/json"},
    {"_manifest-inputs", "inputs.json", "graph.manifest", "application/json"},
    {"_manifest-job", "job.json", "graph.manifest", "application/json"},
    {"_manifest-assets", "assets.json", "graph.manifest", "application/json"},
}};

// Gives nullptr both for a non-object and for an absent key, so callers need one test before
// checking the type. A key holding JSON null still gives a pointer. The pointer aims into `object`
// and lasts only while that value is left unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// JSON numbers can be stored signed or unsigned, so both forms are tried: 12 passes either way,
// while -1, 12.0 and "12" give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// `path` points into `entry`, so the confined form is computed completely before the assignment
// replaces the string it was read from. An entry that is not an object fails like one without a
// path.
Result<Json> normalize_entry(const fs::path& run_dir, Json entry) {
  const Json* path = member(entry, "path");
  if (path == nullptr || !path->is_string()) return make_error("graph artifact is missing its path");
  auto relative = confined_relative_path_blocking(run_dir, fs::path(path->get_ref<const std::string&>()));
  if (!relative) return std::move(relative).error();
  entry["path"] = std::move(*relative);
  return entry;
}

Status normalize_list(const fs::path& run_dir, Json& list) {
  if (!list.is_array()) return {};
  for (auto& element : list) {
    // The element is moved out and put back only on success. A failure leaves a hole in the list,
    // which is harmless because normalize_record owns the record and returns the error instead.
    auto normalized = normalize_entry(run_dir, std::move(element));
    if (!normalized) return std::move(normalized).error();
    element = std::move(*normalized);
  }
  return {};
}

// Works on its own copy of the record and changes nothing but the paths; a record that is not an
// object comes back as it was.
Result<Json> normalize_record(const fs::path& run_dir, Json record) {
  if (!record.is_object()) return record;
  if (auto it = record.find("outputs"); it != record.end()) {
    if (auto st = normalize_list(run_dir, *it); !st) return std::move(st).error();
  }
  if (auto nodes = record.find("nodes"); nodes != record.end() && nodes->is_array()) {
    for (auto& node : *nodes) {
      if (!node.is_object()) continue;
      if (auto it = node.find("artifacts"); it != node.end()) {
        if (auto st = normalize_list(run_dir, *it); !st) return std::move(st).error();
      }
    }
  }
  return record;
}

// Checks run from path to size and digest to the descriptive fields, so the first problem in that
// order is the one reported. The entry's own name is required even when `given_name` replaces it.
Result<GraphRunArtifact> verify_entry(const std::optional<std::string>& given_name, const fs::path& run_dir,
                                      const Json& entry) {
  const Json* path = member(entry, "path");
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    return make_error("graph artifact is missing path");
  }
  const std::string& declared_path = path->get_ref<const std::string&>();
  const fs::path file = run_dir / declared_path;
  // Confinement comes before hashing, so a path leading out of the run directory is refused before
  // file_identity_blocking is called on it.
  auto relative = confined_relative_path_blocking(run_dir, file);
  if (!relative) return std::move(relative).error();
  auto identity = file_identity_blocking(file);
  if (!identity) return std::move(identity).error();
  const auto size = non_negative_integer(member(entry, "size_bytes"));
  if (!size) return make_error("graph artifact is missing size_bytes");
  auto sha = required_string(entry, "sha256");
  if (!sha) return std::move(sha).error();
  // Both values must agree: a declared size of 10 for a 12-byte file fails even if the digest
  // matches.
  if (*size != identity->size_bytes || *sha != identity->sha256) {
    return make_error("graph artifact verification failed for " + declared_path);
  }
  auto name = required_string(entry, "name");
  if (!name) return std::move(name).error();
  auto kind = required_string(entry, "kind");
  if (!kind) return std::move(kind).error();
  auto content_type = required_string(entry, "content_type");
  if (!content_type) return std::move(content_type).error();
  // The path reported is the resolved one: if "out/a.png" is a link to "out/b.png", the artifact
  // carries "out/b.png".
  return GraphRunArtifact{given_name ? *given_name : std::move(*name), std::move(*kind), std::move(*relative),
                          std::move(*content_type), identity->size_bytes, std::move(identity->sha256)};
}

// Order matters to the caller: declared outputs first, then node artifacts in record order, then
// the fixed files. One bad entry fails the whole collection rather than being left out.
Result<std::vector<GraphRunArtifact>> collect(const fs::path& run_dir, const Json& record) {
  std::vector<GraphRunArtifact> out;
  if (const Json* outputs = member(record, "outputs"); outputs && outputs->is_array()) {
    for (const auto& entry : *outputs) {
      auto artifact = verify_entry(std::nullopt, run_dir, entry);
      if (!artifact) return std::move(artifact).error();
      out.push_back(std::move(*artifact));
    }
  }
  if (const Json* nodes = member(record, "nodes"); nodes && nodes->is_array()) {
    for (const auto& node : *nodes) {
      const Json* id = member(node, "id");
      // Nodes without a string id share the prefix "_node-unknown-", so two of them with an
      // artifact "a.png" both give "_node-unknown-a.png" and end in the duplicate error below.
      const std::string node_id = id && id->is_string() ? id->get<std::string>() : "unknown";
      const Json* artifacts = member(node, "artifacts");
      if (!artifacts || !artifacts->is_array()) continue;
      for (const auto& entry : *artifacts) {
        // The entry must name itself even though the node's name replaces it.
        const Json* name = member(entry, "name");
        const std::string own = name && name->is_string() ? name->get<std::string>() : "";
        auto artifact = verify_entry("_node-" + node_id + "-" + own, run_dir, entry);
        if (!artifact) return std::move(artifact).error();
        out.push_back(std::move(*artifact));
      }
    }
  }
  for (const auto& row : kReportFiles) {
    const fs::path file = run_dir / row.file;
    std::error_code ec;
    // is_regular_file follows links, so a link to a file elsewhere passes here and is stopped by
    // the confinement check that follows. A failed status query counts as absent.
    if (!fs::is_regular_file(file, ec)) continue;
    // Read only when it resolves inside the run directory, like every declared output.
    auto confined = confined_relative_path_blocking(run_dir, file);
    if (!confined) return std::move(confined).error();
    auto identity = file_identity_blocking(file);
    if (!identity) return std::move(identity).error();
    // The fixed file name is reported as the path; `confined` serves only as the check.
    out.push_back(GraphRunArtifact{std::string(row.name), std::string(row.kind), std::string(row.file),
                                   std::string(row.content_type), identity->size_bytes, std::move(identity->sha256)});
  }
  // The set holds views into the names in `out`, so it is filled only once `out` has stopped
  // growing; a reallocation would leave the views dangling.
  std::set<std::string_view> names;
  for (const auto& a : out) {
    if (!names.insert(a.name).second) return make_error("graph run produced duplicate artifact names");
  }
  return out;
}

Result<GraphRunArtifact> recover_type(const fs::path& run_dir, GraphRunArtifact artifact,
                                      const std::vector<Json>& evidence) {
  // Returns before looking at the evidence, so a bad evidence entry cannot fail an artifact that
  // already has a specific type.
  if (artifact.kind != "graph.output" || artifact.content_type != kOctetStream) return artifact;
  std::set<std::string> types;
  for (const auto& entry : evidence) {
    auto verified = verify_entry(std::nullopt, run_dir, entry);
    if (!verified) return std::move(verified).error();
    if (verified->content_type == graph_custody::kReceiptType || verified->content_type == graph_custody::kReportType) {
      types.insert(verified->content_type);
    }
  }
  // The set folds repeats: two entries naming the receipt type count as one and settle the type,
  // while one receipt and one report give two, and the artifact stays generic.
  if (types.size() == 1) artifact.content_type = *types.begin();
  return artifact;
}

// Matches record outputs against the job's declared outputs by name. Each output must be declared
// and appear once, and the count check at the end catches declared ones that never came.
Result<PrivateArtifacts> collect_private(const fs::path& run_dir, const Json& record, const Json& job) {
  const Json* outputs = member(record, "outputs");
  if (!outputs || !outputs->is_array()) return make_error("missing report outputs");
  const Json* declared = member(job, "outputs");
  if (!declared || !declared->is_array()) return make_error("missing declared reports");
  PrivateArtifacts out;
  std::set<std::string> matched;
  for (const auto& entry : *outputs) {
    auto artifact = verify_entry(std::nullopt, run_dir, entry);
    if (!artifact) return std::move(artifact).error();
    bool found = false;
    for (const auto& d : *declared) {
      const Json* name = member(d, "name");
      if (name && name->is_string() && name->get_ref<const std::string&>() == artifact->name) {
        found = true;
        break;
      }
    }
    if (!found || !matched.insert(artifact->name).second) {
      return make_error("unexpected or duplicate private report output");
    }
    // Evidence is gathered before the next line moves the artifact away.
    auto evidence = private_output_media_type_evidence(record, *artifact);
    auto typed = recover_type(run_dir, std::move(*artifact), evidence);
    if (!typed) return std::move(typed).error();
    if (auto st = validate_private_artifact(*typed); !st) return std::move(st).error();
    // Reading uses the real path, so it must come before `path` is rewritten to the reported form.
    // Hashing these bytes again ties what is kept in `out.bytes` to the digest verified earlier,
    // even if the file changed between the two reads.
    auto bytes = read_file_prefix(run_dir / typed->path, graph_custody::kPrivateOutputLimit);
    if (!bytes) return std::move(bytes).error();
    if (!graph_custody::report_bytes(*bytes) || sha256_hex(*bytes) != typed->sha256) {
      return make_error("private report content is not sanitized or changed during verification");
    }
    out.bytes[typed->name] = std::move(*bytes);
    typed->path = "outputs/" + typed->name + ".json";
    out.artifacts.push_back(std::move(*typed));
  }
  // Names in `out` are unique and declared, so comparing counts is enough: two declared and one
  // produced gives 1 against 2 and fails. A name declared twice also fails here.
  if (out.artifacts.size() != declared->size()) return make_error("missing declared private report");
  return out;
}

}  // namespace

// Both sides are canonical before comparing, so links and ".." are already resolved. With run
// directory "/runs/7", "out/../a.png" becomes "/runs/7/a.png" and yields "a.png". The run
// directory itself yields an empty string.
Result<std::string> confined_relative_path_blocking(const fs::path& run_dir, const fs::path& path) {
  const fs::path candidate = path.is_absolute() ? path : run_dir / path;
  std::error_code ec;
  const fs::path root = fs::canonical(run_dir, ec);
  if (ec) return make_error("failed to resolve " + run_dir.string() + ": " + ec.message());
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return make_error("failed to resolve " + candidate.string() + ": " + ec.message());
  auto r = root.begin();
  auto p = resolved.begin();
  // Comparing whole components rather than text keeps "/runs/70/a.png" out of "/runs/7". The end
  // test comes first because `resolved` may be shorter than `root`. Afterwards `p` stands at the
  // first component below the root, where the next loop starts.
  for (; r != root.end(); ++r, ++p) {
    if (p == resolved.end() || *p != *r) return make_error("graph artifact escapes the run directory");
  }
  std::string out;
  for (; p != resolved.end(); ++p) {
    const std::string part = p->string();
    if (part.empty() || part == "." || part == ".." || part == "/") return make_error("graph artifact path is invalid");
    if (!out.empty()) out += '/';
    out += text::utf8_lossy(part);
  }
  return out;
}

async::Awaitable<Result<std::string>> confined_relative_path(fs::path run_dir, fs::path path) {
  // The job owns its arguments, so it does not depend on the caller's objects while it runs on
  // another thread. The other wrappers follow the same pattern.
  auto work = [run_dir = std::move(run_dir), path = std::move(path)] {
    return confined_relative_path_blocking(run_dir, path);
  };
  auto relative = co_await async::run_blocking(std::move(work));
  co_return relative;
}

async::Awaitable<Result<Json>> normalize_artifact_path(fs::path run_dir, Json entry) {
  // `mutable` lets the captured entry be moved on; without it the capture is const and std::move
  // would copy the JSON.
  auto work = [run_dir = std::move(run_dir), entry = std::move(entry)]() mutable {
    return normalize_entry(run_dir, std::move(entry));
  };
  auto normalized = co_await async::run_blocking(std::move(work));
  co_return normalized;
}

async::Awaitable<Result<Json>> normalize_manifest_paths(fs::path run_dir, Json run_record) {
  auto work = [run_dir = std::move(run_dir), record = std::move(run_record)]() mutable {
    return normalize_record(run_dir, std::move(record));
  };
  auto normalized = co_await async::run_blocking(std::move(work));
  co_return normalized;
}

Result<std::string> required_string(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return make_error("graph artifact is missing " + std::string(key));
  }
  return m->get<std::string>();
}

async::Awaitable<Result<GraphRunArtifact>> verified_manifest_artifact(std::optional<std::string> given_name,
                                                                      fs::path run_dir, Json entry) {
  auto work = [given_name = std::move(given_name), run_dir = std::move(run_dir), entry = std::move(entry)] {
    return verify_entry(given_name, run_dir, entry);
  };
  auto verified = co_await async::run_blocking(std::move(work));
  co_return verified;
}

async::Awaitable<Result<std::vector<GraphRunArtifact>>> collect_artifacts(fs::path run_dir, Json run_record) {
  auto work = [run_dir = std::move(run_dir), record = std::move(run_record)] { return collect(run_dir, record); };
  auto collected = co_await async::run_blocking(std::move(work));
  co_return collected;
}

async::Awaitable<Result<PrivateArtifacts>> collect_private_artifacts(fs::path run_dir, Json run_record, Json job) {
  auto work = [run_dir = std::move(run_dir), record = std::move(run_record), job = std::move(job)] {
    return collect_private(run_dir, record, job);
  };
  auto collected = co_await async::run_blocking(std::move(work));
  co_return collected;
}

// Lets a caller apply the type recovery of collect_private to a single artifact with evidence it
// supplies.
async::Awaitable<Result<GraphRunArtifact>> recover_private_output_content_type(fs::path run_dir,
                                                                               GraphRunArtifact artifact,
                                                                               std::vector<Json> evidence) {
  auto work = [run_dir = std::move(run_dir), artifact = std::move(artifact), evidence = std::move(evidence)] {
    return recover_type(run_dir, artifact, evidence);
  };
  auto recovered = co_await async::run_blocking(std::move(work));
  co_return recovered;
}

}  // namespace node_lib::graph
