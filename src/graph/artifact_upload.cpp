/*
 * Sends one graph artifact to the relay and skips what the relay says it already holds. Control
 * runs from the HTTPS check to the status query by digest, then to one of three ends: full reuse,
 * a single PUT, or a loop over parts read from one open descriptor. File reads and hashing run on
 * the blocking pool, while requests and retries stay in the coroutine. Digests are computed from
 * the very bytes about to be sent, so a part is compared with the relay's list only after it has
 * been read. The first error ends the upload, and its counters are not returned.
 */
#include "graph/artifact_upload.hpp"

#include "graph/file_identity.hpp"
#include "graph/https_only.hpp"
#include "support/json_read.hpp"
#include "support/path_segment.hpp"
#include "support/sha256.hpp"
#include "support/timer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;

namespace {

json::Outcome read_artifact_upload_part(json::Value v, ArtifactUploadPart& out) {
  json::ObjectReader r(v, "struct ArtifactUploadPart");
  r.required("index", out.index);
  r.required("size_bytes", out.size_bytes);
  r.required("sha256", out.sha256);
  return r.finish();
}

json::Outcome read_artifact_upload_status(json::Value v, ArtifactUploadStatus& out) {
  json::ObjectReader r(v, "struct ArtifactUploadStatus");
  r.required("complete", out.complete);
  r.required("sha256", out.sha256);
  r.required("size_bytes", out.size_bytes);
  r.required("part_count", out.part_count);
  r.required("parts", out.parts, read_artifact_upload_part);
  return r.finish();
}

// An open artifact file, shared with the pool job reading from it.
struct OpenFile {
  // Stays -1 when the open fails, so the destructor closes nothing.
  int fd = -1;
  fs::path path;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the error number by value: callers read errno while passing arguments, before the string
// building here can change it.
std::string errno_text(const char* what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// The shared pointer lets each pool job hold the file as well, so the descriptor stays open until
// the last job using it has ended, even if the waiting coroutine is gone.
Result<std::shared_ptr<OpenFile>> open_file(const fs::path& path) {
  auto file = std::make_shared<OpenFile>();
  file->path = path;
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return make_error(errno_text("failed to open", path, errno));
  return file;
}

// Exactly `size` bytes from `offset`; a file that ends first is an error.
Result<std::string> read_exact(const OpenFile& file, std::uint64_t offset, std::uint64_t size) {
  // The whole buffer is allocated up front, so `size` must be bounded by the caller; the part loop
  // passes at most 8 MiB.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    // A read may return fewer bytes than asked, so each round continues at offset + have. The
    // explicit offset leaves no file position to keep in step between jobs.
    const ssize_t got = ::pread(file.fd, bytes.data() + have, bytes.size() - have,
                                static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(errno_text("failed to read", file.path, errno));
    // Without this stop a shortened file would loop forever, as zero bytes read never advance
    // `have`.
    if (got == 0) return make_error("failed to read " + file.path.string() + ": unexpected end of file");
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

// A part's bytes with their digest, computed in the same pool job so that hashing never runs in
// the coroutine.
struct PartBytes {
  std::string bytes;
  std::string sha256;
};

std::string changed_text(std::string_view name) {
  return "graph artifact " + std::string(name) + " changed after it was verified";
}

// The name becomes a single path segment: "out/a b.png" ends the URL as
// "/artifacts/out%2Fa%20b.png", so a slash in it adds no level.
std::string upload_url(std::string_view base, std::string_view name) {
  return std::string(trim_trailing_slashes(base)) + "/artifacts/" + encode_path_segment(name);
}

}  // namespace

GraphUploadMetrics& GraphUploadMetrics::operator+=(const GraphUploadMetrics& o) {
  bytes_uploaded += o.bytes_uploaded;
  parts_uploaded += o.parts_uploaded;
  bytes_reused += o.bytes_reused;
  parts_reused += o.parts_reused;
  return *this;
}

Result<ArtifactUploadStatus> decode_artifact_upload_status(std::string_view text) {
  return json::decode<ArtifactUploadStatus>(text, read_artifact_upload_status, json::Positions::append);
}

std::vector<std::uint64_t> artifact_part_sizes(std::uint64_t total, std::uint64_t part_size) {
  std::vector<std::uint64_t> sizes;
  // Guards the division below; a zero size would also keep `left` from shrinking.
  if (part_size == 0) return sizes;
  sizes.reserve(static_cast<std::size_t>(total / part_size + 1));
  // For 20 MiB in 8 MiB parts this gives 8, 8 and 4 MiB; for 16 MiB it gives two full parts and no
  // empty third.
  for (std::uint64_t left = total; left > 0;) {
    const std::uint64_t size = std::min(left, part_size);
    sizes.push_back(size);
    left -= size;
  }
  return sizes;
}

std::string encode_path_segment(std::string_view text) { return text::encode_path_segment(text); }

std::string_view trim_trailing_slashes(std::string_view base) { return text::trim_trailing_slashes(base); }

async::Awaitable<Status> upload_artifact_bytes(platform::HttpClient client, std::string base,
                                               protocol::GraphRunArtifact artifact, std::string body,
                                               std::optional<ArtifactPart> part) {
  const std::string url = upload_url(base, artifact.name);
  std::optional<std::string> last_error;
  for (unsigned attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    platform::HttpRequest put;
    put.method = "PUT";
    put.url = url;
    // Size and digest here describe the whole artifact even when the body is one part; only
    // Content-Length follows the body.
    put.headers = {
        {"Content-Type", artifact.content_type},
        {"Content-Length", std::to_string(body.size())},
        {"X-Artifact-Size", std::to_string(artifact.size_bytes)},
        {"X-Artifact-Sha256", artifact.sha256},
        {"X-Artifact-Path", artifact.path},
        {"X-Artifact-Kind", artifact.kind},
    };
    // The index counts from zero, so the last of three parts is sent as index 2 with count 3.
    if (part) {
      put.headers.push_back({"X-Artifact-Part-Index", std::to_string(part->index)});
      put.headers.push_back({"X-Artifact-Part-Count", std::to_string(part->count)});
      put.headers.push_back({"X-Artifact-Part-Size", std::to_string(body.size())});
      put.headers.push_back({"X-Artifact-Part-Sha256", part->sha256});
    }
    // Copied rather than moved, because a later attempt needs the same bytes again.
    put.body = body;
    auto response = co_await client.send(std::move(put));
    bool retry = true;
    if (!response) {
      last_error = response.error().message();
    } else if (response->is_success()) {
      co_return Status{};
    } else {
      const unsigned status = response->status();
      last_error = "HTTP " + response->status_text();
      // Other statuses would meet the same request again, so they leave the loop with their text
      // as the last error.
      retry = status == 429 || (status >= 500 && status <= 599);
    }
    if (!retry) break;
    // The check keeps the third failure from being followed by a pointless wait.
    if (attempt < kUploadAttempts) co_await async::sleep_for(kUploadRetryStep * attempt);
  }
  co_return make_error("graph artifact upload failed for " + artifact.name + ": " +
                       last_error.value_or("unknown upload error"));
}

async::Awaitable<Result<GraphUploadMetrics>> upload_artifact(platform::HttpClient client, std::string base,
                                                             fs::path run_dir, protocol::GraphRunArtifact artifact) {
  // Comes before the first request, since upload_artifact_bytes leaves the scheme to its caller.
  if (Status tls = require_https(base); !tls) co_return std::move(tls).error();
  const fs::path file = run_dir / artifact.path;

  std::optional<ArtifactUploadStatus> status;
  {
    platform::HttpRequest get;
    get.url = std::string(trim_trailing_slashes(base)) + "/artifact-uploads/" + artifact.sha256;
    auto response = co_await client.send(std::move(get));
    if (!response) co_return std::move(response).error();
    // A 404 means the relay knows nothing of this digest: `status` stays empty and everything is
    // sent.
    if (response->status() != 404) {
      if (!response->is_success()) {
        co_return make_error("graph artifact upload status failed for " + artifact.name + ": " +
                             response->status_text());
      }
      auto text = co_await response->read_text();
      if (!text) co_return std::move(text).error();
      auto decoded = decode_artifact_upload_status(*text);
      if (!decoded) co_return std::move(decoded).error();
      // Must precede any reuse, as the branches below trust the answer to describe this very
      // artifact.
      if (decoded->sha256 != artifact.sha256 || decoded->size_bytes != artifact.size_bytes) {
        co_return make_error("relay returned mismatched upload status for " + artifact.name);
      }
      status = std::move(*decoded);
    }
  }

  GraphUploadMetrics metrics;
  if (status && status->complete) {
    metrics.bytes_reused = artifact.size_bytes;
    // A complete upload may list no parts, for instance after a single PUT; it still counts as
    // one.
    metrics.parts_reused = std::max<std::uint64_t>(1, status->parts.size());
    co_return metrics;
  }

  // Exactly 8,388,608 bytes still go in one PUT, while one byte more makes two parts, the second
  // of one byte. An empty artifact also ends here, so the part loop below has at least two parts.
  // Parts listed in an incomplete status are not considered on this path.
  if (artifact.size_bytes <= kArtifactPartSize) {
    // At most the declared size plus one byte is read: a file that grew since it was verified is
    // refused instead of read whole into memory.
    auto read_whole = [file, limit = artifact.size_bytes, digest = artifact.sha256,
                       changed = changed_text(artifact.name)]() -> Result<std::string> {
      auto bytes = read_file_prefix(file, limit);
      if (bytes && bytes->size() > limit) {
        return make_error("failed to read " + file.string() + ": larger than its declared size");
      }
      // What is sent is what was verified: the bytes in hand are checked, not the file.
      if (bytes && (bytes->size() != limit || sha256_hex(*bytes) != digest)) return make_error(changed);
      return bytes;
    };
    auto body = co_await async::run_blocking(std::move(read_whole));
    if (!body) co_return std::move(body).error();
    auto sent = co_await upload_artifact_bytes(client, base, artifact, std::move(*body));
    if (!sent) co_return std::move(sent).error();
    metrics.bytes_uploaded = artifact.size_bytes;
    metrics.parts_uploaded = 1;
    co_return metrics;
  }

  const auto sizes = artifact_part_sizes(artifact.size_bytes, kArtifactPartSize);
  // Parts are matched by index, which means the same byte range only if both sides cut the file
  // alike. A 20 MiB artifact has 3 parts here, so a status that says 5 is refused.
  if (status && status->part_count != sizes.size()) {
    co_return make_error("relay has an incompatible multipart contract for " + artifact.name);
  }
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> held;
  if (status) {
    // If the relay lists an index twice, the later entry wins.
    for (auto& p : status->parts) held.insert_or_assign(p.index, std::make_pair(p.size_bytes, std::move(p.sha256)));
  }
  // Opened once for all parts: if another file is renamed over the path midway, the reads still
  // come from the first one.
  auto open = [file] { return open_file(file); };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return std::move(opened).error();
  const std::shared_ptr<OpenFile> source = std::move(*opened);

  // Every part read is hashed into the whole; the last part is checked against the verified digest
  // before it goes, so a file that changed since never completes an upload. The pool jobs run one
  // after the other, so the hasher needs no lock.
  auto whole = std::make_shared<Sha256>();
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint64_t size = sizes[i];
    const bool last = i + 1 == sizes.size();
    // Runs for parts the relay already holds too, because the whole digest needs every byte in
    // order.
    auto read_part = [source, offset, size, whole, last, digest = artifact.sha256,
                      changed = changed_text(artifact.name)]() -> Result<PartBytes> {
      auto bytes = read_exact(*source, offset, size);
      if (!bytes) return std::move(bytes).error();
      whole->update(*bytes);
      // The short circuit matters: the hasher is finished only on the last part, after all
      // updates.
      if (last && whole->finish_hex() != digest) return make_error(changed);
      std::string part_digest = sha256_hex(*bytes);
      return PartBytes{std::move(*bytes), std::move(part_digest)};
    };
    auto part = co_await async::run_blocking(std::move(read_part));
    if (!part) co_return std::move(part).error();
    // Advanced before the reuse branch can `continue`; otherwise the part after a reused one would
    // be read from the wrong place. For 20 MiB the offsets are 0, 8,388,608 and 16,777,216.
    offset += size;
    const auto it = held.find(i);
    // Compared with the digest of the bytes just read, so a part that differs from the relay's
    // copy is sent again.
    if (it != held.end() && it->second.first == size && it->second.second == part->sha256) {
      metrics.bytes_reused += size;
      metrics.parts_reused += 1;
      continue;
    }
    ArtifactPart data{i, sizes.size(), part->sha256};
    auto sent = co_await upload_artifact_bytes(client, base, artifact, std::move(part->bytes), std::move(data));
    if (!sent) co_return std::move(sent).error();
    metrics.bytes_uploaded += size;
    metrics.parts_uploaded += 1;
  }
  co_return metrics;
}

}  // namespace node_lib::graph
