// What a finished graph run hands to the relay: the outputs its run record declares, each proven to lie
// inside the run directory and to have the declared size and digest, named and ordered for upload.
// Everything touching the file system runs on the blocking pool.
#pragma once

#include "protocol/graph_records.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::graph {

// `path` (taken as it is when absolute, else inside `run_dir`) with every link resolved must lie
// inside the resolved run directory ("graph artifact escapes the run directory"); result its
// components there joined with "/". Resolution errors (a missing file, say) are returned as they are.
async::Awaitable<Result<std::string>> confined_relative_path(std::filesystem::path run_dir, std::filesystem::path path);
Result<std::string> confined_relative_path_blocking(const std::filesystem::path& run_dir,
                                                    const std::filesystem::path& path);

// The entry with its "path" replaced by the confined relative form ("graph artifact is missing its
// path" when it is not a string).
async::Awaitable<Result<nlohmann::json>> normalize_artifact_path(std::filesystem::path run_dir, nlohmann::json entry);
// The record with every entry of "outputs" and of each node's "artifacts" normalised, in order;
// non-arrays are passed over. The first failure ends the walk.
async::Awaitable<Result<nlohmann::json>> normalize_manifest_paths(std::filesystem::path run_dir,
                                                                  nlohmann::json run_record);

// The string under `key`, or "graph artifact is missing {key}" (also when empty or not a string).
Result<std::string> required_string(const nlohmann::json& value, std::string_view key);

// One entry proven against its file: confined path, size and digest equal to the declaration
// ("graph artifact verification failed for {path}"), name (or `given_name`), kind and content type.
async::Awaitable<Result<protocol::GraphRunArtifact>> verified_manifest_artifact(std::optional<std::string> given_name,
                                                                                std::filesystem::path run_dir,
                                                                                nlohmann::json entry);

// A run without a data policy: the outputs, every node's artifacts ("_node-{id}-{name}"), then the
// report and manifest files present in the run directory (confined like every other output); names
// unique ("graph run produced duplicate artifact names").
async::Awaitable<Result<std::vector<protocol::GraphRunArtifact>>> collect_artifacts(std::filesystem::path run_dir,
                                                                                    nlohmann::json run_record);

// A local-custody run's outputs and their verified bytes by name.
struct PrivateArtifacts {
  std::vector<protocol::GraphRunArtifact> artifacts;
  std::map<std::string, std::string> bytes;
};

// Exactly the declared receipt and report, each sanitised JSON of at most 256000 bytes, reported under
// "outputs/{name}.json".
async::Awaitable<Result<PrivateArtifacts>> collect_private_artifacts(std::filesystem::path run_dir,
                                                                    nlohmann::json run_record, nlohmann::json job);

// A "graph.output" artifact typed "application/octet-stream" takes the one private content type its
// verified evidence entries agree on.
async::Awaitable<Result<protocol::GraphRunArtifact>> recover_private_output_content_type(
    std::filesystem::path run_dir, protocol::GraphRunArtifact artifact, std::vector<nlohmann::json> evidence);

}  // namespace node_lib::graph
