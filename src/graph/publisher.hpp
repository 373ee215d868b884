// One job's live publication state and its two steps: a snapshot copies one media file out of the run
// directory, checks it and uploads it; a pass rebuilds the whole picture from the worker's current run
// record (finished nodes with all their outputs, running nodes with their newest preview) and tells
// the relay with one PUT of "{base}/publications". Owned by the publication task alone; everything
// touching files runs on the blocking pool.
#pragma once

#include "graph/artifact_upload.hpp"
#include "platform/net/http_client.hpp"
#include "protocol/graph_records.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace node_lib::graph::publication {

inline constexpr std::size_t kMaxPublished = 2048;
inline constexpr std::uint64_t kMaxPreviewBytes = 16'777'216;  // 16 MiB
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::string_view kSnapshotDir = ".relay-publications";
inline constexpr std::string_view kPreviewKind = "graph.preview";
inline constexpr std::string_view kNodeOutputKind = "graph.node-output";

// 30 s per whole request, 5 s to connect, redirects never followed; certificates checked against
// `roots` (the built-in list unless a test hands its own CA).
Result<platform::HttpClient> publication_client(platform::TlsRoots roots = {});

class Publisher {
 public:
  // `max_published` is the cap on published entries: 2048 in the node (a test may set a lower one).
  Publisher(std::string upload_base, std::filesystem::path run_dir, platform::HttpClient client,
            std::size_t max_published = kMaxPublished);

  // One pass with the worker event `event`. Without a "run.json", with "nodes" not an array, or with
  // nothing to list, nothing is sent. Errors: the snapshot's, "completed graph output changed during
  // publication", "graph publication failed: {status}", file, JSON, verification, upload and transport
  // errors as they are. What a failed pass gathered stays published.
  async::Awaitable<Status> pass(nlohmann::json event);

  // Copies the media object's file to ".relay-publications/pending", checks it against the expected
  // digest (the source's own for a preview, the object's "sha256" for a completed output), and uploads
  // it under "_live-{node id}-{digest}" unless that name is published already.
  async::Awaitable<Result<protocol::GraphRunArtifact>> snapshot(std::string node_id, nlohmann::json media,
                                                                bool preview);

  const GraphUploadMetrics& counters() const { return counters_; }
  const std::map<std::string, protocol::GraphRunArtifact>& published() const { return *published_; }
  const std::map<std::string, protocol::GraphRunArtifact>& latest() const { return latest_; }

 private:
  async::Awaitable<Status> send(nlohmann::json record, std::vector<protocol::GraphRunArtifact> artifacts);

  std::string upload_base_;
  std::filesystem::path run_dir_;
  platform::HttpClient client_;
  // Shared with the blocking snapshot job, which only reads it while the publisher waits.
  std::shared_ptr<std::map<std::string, protocol::GraphRunArtifact>> published_ =
      std::make_shared<std::map<std::string, protocol::GraphRunArtifact>>();
  std::map<std::string, protocol::GraphRunArtifact> latest_;
  GraphUploadMetrics counters_;
  std::size_t max_published_;
};

}  // namespace node_lib::graph::publication
