/*
 * Reads the worker's run record, replaces the artifacts of finished and previewed nodes with
 * copies already uploaded, and sends the edited record with the list of those copies to the relay.
 * pass drives it: finished nodes get their outputs, other nodes their latest preview. snapshot
 * copies a file on the blocking pool, uploads the copy, deletes it and remembers its record in
 * published_, so a node's same bytes need not go up again. latest_ keeps previews across passes. A
 * failure ends the pass early, but what was uploaded before it stays remembered.
 */
#include "graph/publisher.hpp"

#include "graph/file_identity.hpp"
#include "graph/run_outputs.hpp"
#include "support/json_untyped.hpp"
#include "support/json_write.hpp"
#include "support/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace node_lib::graph::publication {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using protocol::GraphRunArtifact;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kCopyBuffer = 1 << 20;

// The pointer refers into the object, so it holds only while that member stays in place.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Node "n1" with digest "ab12" gives "_live-n1-ab12", so equal bytes from two nodes keep separate
// names.
std::string live_name(std::string_view node_id, std::string_view digest) {
  std::string name = "_live-";
  name += node_id;
  name += '-';
  name += digest;
  return name;
}

// The record, or nothing when there is no regular "run.json" yet.
Result<std::optional<Json>> load_run_record(const fs::path& run_dir) {
  const fs::path file = run_dir / "run.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::optional<Json>();
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("failed to open " + file.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_error("failed to read " + file.string());
  auto parsed = json::parse_untyped(text.str());
  if (!parsed) return std::move(parsed).error();
  return std::optional<Json>(std::move(*parsed));
}

// Copies `from` to `to` (created or truncated), hashing the bytes written on the way. A partial copy
// is removed.
Result<FileIdentity> copy_hashed(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return make_error("failed to open " + from.string() + ": " + std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(in);
    return make_error("failed to create " + to.string() + ": " + std::strerror(err));
  }
  Sha256 hash;
  FileIdentity identity;
  std::vector<char> buffer(kCopyBuffer);
  std::optional<Error> failure;
  while (!failure) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = make_error("failed to read " + from.string() + ": " + std::strerror(errno));
      break;
    }
    if (got == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than asked: 1,048,576 read and 1,000,000 written leaves 48,576
    // for the next turn.
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        failure = make_error("failed to write " + to.string() + ": " + std::strerror(errno));
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    // Hashes the buffer that was written, not the source read again, so digest and copy agree even
    // if the source changes meanwhile.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    identity.size_bytes += static_cast<std::uint64_t>(got);
  }
  ::close(in);
  // close can report a delayed write error; an earlier failure keeps its own message.
  if (::close(out) != 0 && !failure) failure = make_error("failed to write " + to.string() + ": " + std::strerror(errno));
  if (failure) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return std::move(*failure);
  }
  identity.sha256 = hash.finish_hex();
  return identity;
}

using Published = std::map<std::string, GraphRunArtifact>;

struct SnapshotJob {
  fs::path run_dir;
  std::string node_id;
  Json media;
  bool preview = false;
  // Read on the pool while the publisher waits for the job, and written only after it.
  std::shared_ptr<const Published> published;
  std::size_t max_published = kMaxPublished;
};

struct Snapshot {
  GraphRunArtifact record;
  bool known = false;  // its name is published already; nothing was kept to upload
};

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Everything of a snapshot but the upload, blocking: the verified "pending" copy, then either dropped
// (a name already published) or renamed to the record's path.
Result<Snapshot> take_snapshot(const SnapshotJob& job) {
  const Json* path = member(job.media, "path");
  if (path == nullptr || !path->is_string()) return make_error("media event is missing a path");
  auto relative = confined_relative_path_blocking(job.run_dir, fs::path(path->get_ref<const std::string&>()));
  if (!relative) return std::move(relative).error();
  const fs::path source = job.run_dir / *relative;
  if (job.preview) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec) return make_error("failed to read metadata of " + source.string() + ": " + ec.message());
    // The size is checked here before anything is hashed, and again on the copy, because the file
    // may grow in between.
    if (size > kMaxPreviewBytes) return make_error("intermediate preview exceeds 16 MiB");
  }
  if (job.published->size() >= job.max_published) return make_error("graph publication limit reached");
  std::string expected;
  // An output's digest is declared by its media item, a preview's is computed from the source now;
  // either way the copy has to match it.
  if (job.preview) {
    auto identity = file_identity_blocking(source);
    if (!identity) return std::move(identity).error();
    expected = std::move(identity->sha256);
  } else {
    auto digest = text_member(job.media, "sha256");
    if (!digest) return make_error("completed media is missing a digest");
    expected = std::move(*digest);
  }
  const fs::path dir = job.run_dir / kSnapshotDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("failed to create " + dir.string() + ": " + ec.message());
  // One fixed name is enough while snapshots of a run directory go one at a time, as pass awaits
  // each; two at once would overwrite each other.
  const fs::path pending = dir / "pending";
  auto copied = copy_hashed(source, pending);
  if (!copied) return std::move(copied).error();
  // The copy is tested, not the source, so a file rewritten between hashing and copying is caught
  // and its copy removed.
  if (copied->sha256 != expected || (job.preview && copied->size_bytes > kMaxPreviewBytes)) {
    std::error_code ignored;
    fs::remove(pending, ignored);
    return make_error("media changed during snapshot");
  }
  std::string content_type = text_member(job.media, "content_type").value_or(std::string(kOctetStream));
  // The copy is filed under its digest: "ab12" gives the path kSnapshotDir followed by "/ab12",
  // relative to the run directory.
  Snapshot out{GraphRunArtifact{live_name(job.node_id, copied->sha256),
                                std::string(job.preview ? kPreviewKind : kNodeOutputKind),
                                std::string(kSnapshotDir) + "/" + copied->sha256, std::move(content_type),
                                copied->size_bytes, copied->sha256}};
  out.known = job.published->contains(out.record.name);
  if (out.known) {
    remove_quietly(pending);
    return out;
  }
  const fs::path target = job.run_dir / out.record.path;
  // A rename within one directory replaces any earlier file there in one step, so the digest path
  // never shows a half-written copy.
  fs::rename(pending, target, ec);
  if (ec) return make_error("failed to rename " + pending.string() + " to " + target.string() + ": " + ec.message());
  return out;
}

// Replaces a node's "artifacts"; a null node becomes an object, any other non-object cannot be edited.
Status set_artifacts(Json& node, Json artifacts) {
  // operator[] turns null into an object, but on an array or a string it throws, hence the test.
  if (!node.is_object() && !node.is_null()) return make_error("graph run record node is not an object");
  node["artifacts"] = std::move(artifacts);
  return {};
}

}  // namespace

Result<platform::HttpClient> publication_client(platform::TlsRoots roots) {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  // Zero keeps a request from being led on from the HTTPS base to another address.
  options.max_redirects = 0;
  options.roots = std::move(roots);
  return platform::HttpClient(std::move(options));
}

Publisher::Publisher(std::string upload_base, fs::path run_dir, platform::HttpClient client,
                     std::size_t max_published)
    : upload_base_(std::move(upload_base)),
      run_dir_(std::move(run_dir)),
      client_(std::move(client)),
      max_published_(max_published) {}

async::Awaitable<Result<GraphRunArtifact>> Publisher::snapshot(std::string node_id, Json media, bool preview) {
  // The job owns copies of its inputs and shares published_, so the work on the pool refers to
  // nothing of this object.
  SnapshotJob job{run_dir_, std::move(node_id), std::move(media), preview, published_, max_published_};
  auto work = [job = std::move(job)] { return take_snapshot(job); };
  auto taken = co_await async::run_blocking(std::move(work));
  if (!taken) co_return std::move(taken).error();
  GraphRunArtifact record = std::move(taken->record);
  // The new record replaces the old one, since its kind or content type may differ.
  if (taken->known) {
    (*published_)[record.name] = record;
    co_return record;
  }
  auto uploaded = co_await upload_artifact(client_, upload_base_, run_dir_, record);
  // The local copy goes whether the upload worked or not, so a failed upload leaves no copy
  // behind; a later pass makes a new one.
  auto drop = [target = run_dir_ / record.path] { remove_quietly(target); };
  co_await async::run_blocking(std::move(drop));
  if (!uploaded) co_return std::move(uploaded).error();
  // Counted and remembered only after success, so a failed upload can be tried again by a later
  // pass.
  counters_ += *uploaded;
  published_->insert_or_assign(record.name, record);
  co_return record;
}

async::Awaitable<Status> Publisher::pass(Json event) {
  auto load = [run_dir = run_dir_] { return load_run_record(run_dir); };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) co_return std::move(loaded).error();
  // No record yet, or one of another shape, is a quiet success: a later event reads it again.
  if (!*loaded) co_return Status{};
  Json record = std::move(**loaded);
  if (!record.is_object()) co_return Status{};
  const auto nodes = record.find("nodes");
  if (nodes == record.end() || !nodes->is_array()) co_return Status{};

  const std::optional<std::string> event_node = text_member(event, "node_id");
  const Json* event_media = member(event, "artifact");
  std::vector<GraphRunArtifact> listed;
  for (Json& node : *nodes) {
    const std::string node_id = text_member(node, "id").value_or("");
    if (text_member(node, "state") == "finished") {
      std::vector<Json> items;
      if (const Json* declared = member(node, "artifacts"); declared != nullptr && declared->is_array()) {
        // Copied out of the node, because each item is moved into its snapshot and set_artifacts
        // then replaces the array.
        items.assign(declared->begin(), declared->end());
      }
      std::vector<GraphRunArtifact> outputs;
      for (Json& item : items) {
        const std::string digest = text_member(item, "sha256").value_or("");
        const auto known = published_->find(live_name(node_id, digest));
        // The kind matters: if "ab12" went up as a preview of "n1", the same bytes as an output
        // still go through snapshot, which finds the name known, skips the upload and changes the
        // kind.
        if (known != published_->end() && known->second.kind == kNodeOutputKind) {
          outputs.push_back(known->second);
          continue;
        }
        std::optional<std::string> no_name;
        auto verified = co_await verified_manifest_artifact(no_name, run_dir_, item);
        if (!verified) co_return std::move(verified).error();
        auto snap = co_await snapshot(node_id, std::move(item), false);
        if (!snap) co_return std::move(snap).error();
        if (snap->sha256 != digest) co_return make_error("completed graph output changed during publication");
        outputs.push_back(std::move(*snap));
      }
      auto edited = set_artifacts(node, protocol::graph_run_artifacts_to_json(outputs));
      if (!edited) co_return std::move(edited).error();
      listed.insert(listed.end(), outputs.begin(), outputs.end());
      // A finished node never reaches the preview part, so its outputs take the place of any
      // preview held in latest_.
      continue;
    }
    // An event without a node id leaves the optional empty, which equals no id, not even the "" of
    // a node without one.
    if (event_node == node_id && event_media != nullptr && event_media->is_object()) {
      auto snap = co_await snapshot(node_id, *event_media, true);
      if (!snap) co_return std::move(snap).error();
      latest_.insert_or_assign(node_id, std::move(*snap));
    }
    // Runs for events about other nodes too: the record is read afresh from disk in each pass, so
    // the preview has to be put in again.
    if (const auto preview = latest_.find(node_id); preview != latest_.end()) {
      Json one = Json::array();
      one.push_back(protocol::graph_run_artifact_to_json(preview->second));
      auto edited = set_artifacts(node, std::move(one));
      if (!edited) co_return std::move(edited).error();
      listed.push_back(preview->second);
    }
  }
  // No node has media to show yet, so no request is made.
  if (listed.empty()) co_return Status{};
  record["outputs"] = Json::array();
  auto sent = co_await send(std::move(record), std::move(listed));
  co_return sent;
}

async::Awaitable<Status> Publisher::send(Json record, std::vector<GraphRunArtifact> artifacts) {
  platform::HttpRequest put;
  put.method = "PUT";
  // Trimmed so that a base ending in "/a/" gives "/a/publications" without a double slash.
  put.url = std::string(trim_trailing_slashes(upload_base_)) + "/publications";
  put.headers = {{"Content-Type", "application/json"}};
  // The artifacts are records (their members in the record's order); the manifest is untyped.
  put.body = json::write_object([&](json::ObjectWriter& o) {
    o.field("artifacts", artifacts, protocol::write_graph_run_artifact);
    o.field("run_manifest", record);
  });
  auto response = co_await client_.send(std::move(put));
  if (!response) co_return std::move(response).error();
  if (!response->is_success()) co_return make_error("graph publication failed: " + response->status_text());
  co_return Status{};
}

}  // namespace node_lib::graph::publication
