// Graph artifacts sent to the relay with HTTP PUT under a job's upload base: up to 8 MiB in one request,
// larger ones in 8 MiB parts. Before sending, the relay is asked what it already holds for the
// artifact's digest: a complete upload is reused outright, and parts it holds with the same size and
// digest are not sent again. Each PUT is tried up to three times.
#pragma once

#include "platform/net/http_client.hpp"
#include "protocol/graph_records.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node_lib::graph {

inline constexpr std::uint64_t kArtifactPartSize = 8'388'608;  // 8 MiB
inline constexpr unsigned kUploadAttempts = 3;
// The wait after failed attempt n (1 or 2) is n times this.
inline constexpr std::chrono::milliseconds kUploadRetryStep{250};

// Counters of one or more uploads, added field by field.
struct GraphUploadMetrics {
  std::uint64_t bytes_uploaded = 0;  // bytes sent in successful PUTs
  std::uint64_t parts_uploaded = 0;  // successful PUTs, a single upload counting one
  std::uint64_t bytes_reused = 0;    // bytes the relay already held
  std::uint64_t parts_reused = 0;    // parts the relay already held

  GraphUploadMetrics& operator+=(const GraphUploadMetrics& o);
  friend bool operator==(const GraphUploadMetrics&, const GraphUploadMetrics&) = default;
};

struct ArtifactUploadPart {
  std::uint64_t index = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

// The relay's answer about one artifact's upload; every key required, others ignored.
struct ArtifactUploadStatus {
  bool complete = false;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t part_count = 0;
  std::vector<ArtifactUploadPart> parts;
};

// Reads the status body (one JSON object); errors carry the position.
Result<ArtifactUploadStatus> decode_artifact_upload_status(std::string_view text);

// Which part of a multipart upload a body is.
struct ArtifactPart {
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string sha256;
};

// ceil(total / part_size) sizes, all `part_size` but the last (the rest); empty for 0. part_size > 0.
std::vector<std::uint64_t> artifact_part_sizes(std::uint64_t total, std::uint64_t part_size);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hexadecimal).
std::string encode_path_segment(std::string_view text);

// The base without its trailing "/"s.
std::string_view trim_trailing_slashes(std::string_view base);

// Uploads run_dir/artifact.path. Errors: "graph bundle URL must use HTTPS"; "graph artifact upload status
// failed for {name}: {status}" (a status answer outside 2xx but 404); "relay returned mismatched upload
// status for {name}"; "relay has an incompatible multipart contract for {name}"; "graph artifact {name}
// changed after it was verified" (the bytes read do not have the artifact's size and digest: checked
// before the single or the last PUT); and those of `upload_artifact_bytes`. A file read is at most one
// part at a time, on the blocking pool.
async::Awaitable<Result<GraphUploadMetrics>> upload_artifact(platform::HttpClient client, std::string base,
                                                             std::filesystem::path run_dir,
                                                             protocol::GraphRunArtifact artifact);

// One PUT of `body` to "{base}/artifacts/{encoded name}" with the artifact's headers (and the part's,
// when given), up to three attempts: transport errors, 5xx and 429 are retried after 250 ms, then
// 500 ms; any other failure status ends at once, a redirect too (the graph clients follow none). Error: "graph artifact upload failed for {name}:
// {last error}". The base's scheme is not checked here.
async::Awaitable<Status> upload_artifact_bytes(platform::HttpClient client, std::string base,
                                               protocol::GraphRunArtifact artifact, std::string body,
                                               std::optional<ArtifactPart> part = std::nullopt);

}  // namespace node_lib::graph
