// The local-custody data policy ("local-custody.v1") of private graph jobs: the bundle and everything
// the graph worker makes stay on the node, in a private run directory; the relay gets only sanitised
// progress events, the declared receipt and report documents (small JSON that passes the sanitising
// rules) and a minimal run manifest. The predicates here judge what may leave the node; they never
// fail, they answer false.
#pragma once

#include "platform/net/http_client.hpp"
#include "protocol/graph_records.hpp"
#include "protocol/requests.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::graph_custody {

inline constexpr std::string_view kLocalCustody = "local-custody.v1";
inline constexpr std::string_view kRunContract = "ostrel/graph-run.v1";
inline constexpr std::string_view kReceiptType = "application/vnd.ostrel.identity-receipt+json";
inline constexpr std::string_view kReportType = "application/vnd.ostrel.sanitized-report+json";
inline constexpr std::uint64_t kDeliveryLimit = 256'000;       // the four documents together
inline constexpr std::uint64_t kPrivateOutputLimit = 256'000;  // one receipt or report
inline constexpr std::size_t kMaxKeyBytes = 96;
inline constexpr std::uint32_t kMaxDepth = 16;
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kMaxIdentifier = 160;
inline constexpr std::string_view kPrivateRootVariable = "OSTREL_NODE_PRIVATE_GRAPH_ROOT";

// A graph job's policy as the relay sent it. The policy applies exactly when `data_policy` is present;
// `request_sha256` matters only then.
struct ExecutionPolicy {
  std::optional<std::string> data_policy;
  std::optional<std::string> request_sha256;

  bool applies() const { return data_policy.has_value(); }

  // No policy, or "local-custody.v1" with a 64-digit lowercase hexadecimal request digest.
  bool accepted() const;

  // A local-custody bundle holds exactly the four documents, once each, at most 256000 declared bytes
  // together. Errors: "private bundle size overflow", "private delivery permits only exact graph
  // documents", "private bundle exceeds its bounded document contract". Passes without a policy.
  Status validate_delivery(const std::vector<protocol::GraphBundleFile>& files) const;

  // Reads the fetched "job.json" (and, under the policy, "assets.json") on the blocking pool and returns
  // the job document. Errors: "graph bundle data policy differs from its delivery envelope", "missing
  // declared outputs", "local custody requires declared receipt/report outputs", "local custody forbids
  // portable assets"; file and JSON errors as they are.
  static async::Awaitable<Result<nlohmann::json>> verify_bundle(ExecutionPolicy policy,
                                                                std::filesystem::path bundle_dir);

  // POSTs {"request_sha256": digest} to "{base}/bundle-ack" up to three times in a row until the relay
  // answers 2xx with "acknowledged" true and the same digest; else "verified bundle acknowledgement
  // failed". Each answer body is read up to 1 MiB.
  static async::Awaitable<Status> acknowledge(ExecutionPolicy policy, platform::HttpClient client, std::string base);
};

// `OSTREL_NODE_PRIVATE_GRAPH_ROOT` unchanged when set, else the user's data base (platform::
// user_data_base: `XDG_DATA_HOME`, else ~/.local/share) joined with "Ostrel/private-graph-runs";
// without any home directory, that path inside the node's private work directory (never directly in
// the shared temporary directory).
std::filesystem::path private_root(const env::Env& env = env::Env::process());

// Whether `value`, sitting under `key` at nesting `depth`, may leave the node. Depth-bounded: nothing
// below depth 16 is looked at.
bool safe_value(const nlohmann::json& value, std::string_view key, std::uint32_t depth);
// Whether a string under `key` may leave the node: digests, "-local" references and identifiers only.
bool safe_string(std::string_view value, std::string_view key);
// 1 to 256000 bytes of one JSON object that is safe under "report" at depth 0.
bool report_bytes(std::string_view bytes);

// The minimal manifest of a finished run that matches its bundle: "contract_version",
// "graph_fingerprint", "job_id" (from the job document) and "state" "finished". Error: "private graph
// result does not match the immutable bundle".
Result<nlohmann::json> run_manifest(const nlohmann::json& job, const nlohmann::json& run_record);

// The progress event sent in place of one worker event: "sequence", "created_at" (now, RFC 3339),
// "type" "progress", "state" "running" and, when it is an identifier, "node_id".
nlohmann::json event(nlohmann::json worker_event);

// An identifier value: 1 to 160 ASCII letters, digits, ".", "-", ":" or "_".
bool identifier_text(std::string_view text);

}  // namespace node_lib::graph_custody

namespace node_lib::graph {

// A local-custody output must be the receipt or the report, kind "graph.output", one of the two private
// content types and 1 to 256000 bytes; else "local custody permits only bounded declared receipt/report
// JSON".
Status validate_private_artifact(const protocol::GraphRunArtifact& artifact);

// Copies, in order, of the run record's node artifact entries with the artifact's name, digest and
// size.
std::vector<nlohmann::json> private_output_media_type_evidence(const nlohmann::json& run_record,
                                                               const protocol::GraphRunArtifact& artifact);

}  // namespace node_lib::graph
