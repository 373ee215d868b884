/*
 * Takes a graph job through a fixed chain of steps, the first failure ending it. The outermost
 * call finds the paths and hands over to a second one, which tests the policy, makes the
 * directories and passes everything on as one JobSteps value to the coroutine that does the work.
 * That coroutine downloads and verifies the bundle, runs the worker, reads its run.json, and
 * uploads the outputs before the manifest. The data policy picks the branch at several points:
 * where the directories lie, whether outputs travel as verified bytes or as files, and whether a
 * workspace is removed. The cancel flag is shared by the steps, most of which are raced against
 * it.
 */
#include "graph/graph_run.hpp"

#include "graph/artifact_upload.hpp"
#include "graph/bundle.hpp"
#include "graph/https_only.hpp"
#include "graph/job_layout.hpp"
#include "graph/run_outputs.hpp"
#include "runtime/invoke.hpp"
#include "runtime/work_dir.hpp"
#include "support/json_untyped.hpp"
#include "support/json_write.hpp"
#include "support/race.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace node_lib::graph {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using protocol::GraphRunArtifact;

namespace {

// A file that cannot be opened and one that breaks off with a read error give the same message. An
// empty file is no error here: it comes back as an empty string and is left to the JSON parser in
// collect_run.
Result<std::string> read_run_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("graph worker completed without run.json");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_error("graph worker completed without run.json");
  return text.str();
}

// The policy decides which root is used: private_root for local custody, otherwise the graphs area
// under work_root, which must exist before the job's own directories can be made in it. The
// directory work runs on the blocking pool, with lambdas that own copies of their paths.
async::Awaitable<Result<JobLayout>> prepare_layout(graph_custody::ExecutionPolicy policy, fs::path work_root,
                                                   fs::path private_root, std::string job_id) {
  if (policy.applies()) {
    auto preparing = [private_root, job_id] { return graph_custody::prepare_private_layout(private_root, job_id); };
    co_return co_await async::run_blocking(std::move(preparing));
  }
  // Workspaces sit in the node's private work directory, made and checked as every request's is.
  auto area = work_dir::prepare(std::move(work_root), work_dir::kGraphs);
  Result<fs::path> base = co_await std::move(area);
  if (!base) co_return std::move(base).error();
  auto preparing = [base = *base, job_id] { return prepare_job_layout(base, job_id); };
  co_return co_await async::run_blocking(std::move(preparing));
}

// The run manifest and the outputs in upload order, with the verified bytes of a local-custody job.
struct CollectedRun {
  Json manifest;
  std::vector<GraphRunArtifact> artifacts;
  // Keyed by artifact name. It stays empty for a job without a policy, so upload_outputs then
  // finds no entry and takes each output from the run directory.
  std::map<std::string, std::string> bytes;
};

// Both branches start from the same parsed run.json. Without a policy the whole record, with its
// paths normalized, becomes the manifest; under local custody the record is only a source, and the
// manifest is the minimal one built by run_manifest.
async::Awaitable<Result<CollectedRun>> collect_run(graph_custody::ExecutionPolicy policy, fs::path run_dir, Json job) {
  auto reading = [file = run_dir / "run.json"] { return read_run_record(file); };
  Result<std::string> text = co_await async::run_blocking(std::move(reading));
  if (!text) co_return std::move(text).error();
  Result<Json> record = json::parse_untyped(*text);
  if (!record) co_return std::move(record).error();
  CollectedRun out;
  if (!policy.applies()) {
    auto normalizing = normalize_manifest_paths(run_dir, std::move(*record));
    Result<Json> normalized = co_await std::move(normalizing);
    if (!normalized) co_return std::move(normalized).error();
    // Artifacts are collected from the normalized record, not the raw one, so the list and the
    // manifest sent later agree on paths. The record is moved into the result only after this call
    // has finished with it.
    auto collecting = collect_artifacts(run_dir, *normalized);
    Result<std::vector<GraphRunArtifact>> artifacts = co_await std::move(collecting);
    if (!artifacts) co_return std::move(artifacts).error();
    out.manifest = std::move(*normalized);
    out.artifacts = std::move(*artifacts);
    co_return out;
  }
  auto collecting = collect_private_artifacts(run_dir, *record, job);
  Result<PrivateArtifacts> private_outputs = co_await std::move(collecting);
  if (!private_outputs) co_return std::move(private_outputs).error();
  // This also compares the record with the bundle's job document, so a run that does not match
  // ends the job before any of its outputs is uploaded.
  Result<Json> manifest = graph_custody::run_manifest(job, *record);
  if (!manifest) co_return std::move(manifest).error();
  out.manifest = std::move(*manifest);
  out.artifacts = std::move(private_outputs->artifacts);
  out.bytes = std::move(private_outputs->bytes);
  co_return out;
}

// Each name once, in order; verified bytes go as they are, files through the resumable upload.
async::Awaitable<Result<GraphUploadMetrics>> upload_outputs(platform::HttpClient client, std::string base,
                                                            fs::path run_dir, CollectedRun run) {
  // The counters cover this call alone; run_steps adds them to what was published live. A failed
  // upload returns at once, and the outputs sent before it are not taken back.
  GraphUploadMetrics total;
  std::set<std::string> sent;
  for (const GraphRunArtifact& artifact : run.artifacts) {
    // The first entry with a name wins: for the names a, b, a there are two uploads and the third
    // entry is passed over. The list reported in the job's output still holds all three.
    if (!sent.insert(artifact.name).second) continue;
    if (auto kept = run.bytes.find(artifact.name); kept != run.bytes.end()) {
      // The size is read before the string is moved into the upload, because a moved-from string
      // no longer has a dependable length.
      const std::uint64_t size = kept->second.size();
      auto sending = upload_artifact_bytes(client, base, artifact, std::move(kept->second));
      Status uploaded = co_await std::move(sending);
      if (!uploaded) co_return std::move(uploaded).error();
      total.bytes_uploaded += size;
      // Bytes held in memory count as one part whatever their size: a receipt of 2000 bytes adds
      // 2000 to the bytes and 1 to the parts, and nothing to the reuse counters.
      total.parts_uploaded += 1;
      continue;
    }
    auto sending = upload_artifact(client, base, run_dir, artifact);
    Result<GraphUploadMetrics> uploaded = co_await std::move(sending);
    if (!uploaded) co_return std::move(uploaded).error();
    total += *uploaded;
  }
  co_return total;
}

}  // namespace

// The early return covers equal and reversed times; a negative count would otherwise turn into a
// huge unsigned number. Fractions are cut off, not rounded: 1.9999 seconds gives 1999.
std::uint64_t elapsed_ms(async::Clock::time_point since, async::Clock::time_point now) {
  if (now <= since) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return static_cast<std::uint64_t>(ms);
}

// The HTTPS test is made here as well because execute_with_runtime tests the base up front only
// for jobs under a policy. Any answer outside the success range is an error, and the request is
// not repeated here.
async::Awaitable<Status> upload_run_manifest(platform::HttpClient client, std::string base, Json manifest) {
  if (Status tls = require_https(base); !tls) co_return std::move(tls).error();
  platform::HttpRequest put;
  put.method = "PUT";
  // Trimming keeps a doubled slash out of the path: a base ending in "/jobs/7/" gives
  // "/jobs/7/run-manifest", the same as one without the final slash.
  put.url = std::string(trim_trailing_slashes(base)) + "/run-manifest";
  put.headers = {{"Content-Type", "application/json"}};
  put.body = json::to_compact(manifest);
  auto sending = client.send(std::move(put));
  auto response = co_await std::move(sending);
  if (!response) co_return std::move(response).error();
  if (!response->is_success()) co_return make_error("graph run manifest upload failed: " + response->status_text());
  co_return Status{};
}

namespace {

// The step's outcome, or "graph job cancelled" as soon as the flag rises (at once when it already
// has): a cancelled job gives the device back without waiting for a download or an upload to end.
template <typename T>
async::Awaitable<Result<T>> unless_cancelled(async::Awaitable<Result<T>> step, async::CancelReceiver cancel) {
  // Tested before the race so that a flag already up wins every time; the step is then dropped
  // without being awaited.
  if (async::is_cancelled(cancel)) co_return make_error(std::string(kGraphJobCancelled));
  auto stop = wait_for_cancel(std::move(cancel));
  std::optional<Result<T>> out = co_await async::value_unless(std::move(step), std::move(stop));
  // An empty optional means the flag won. A step that failed by itself arrives as a filled
  // optional holding its error, and that error is passed on unchanged.
  if (!out) co_return make_error(std::string(kGraphJobCancelled));
  co_return std::move(*out);
}

// Everything run_steps needs, held by value. The coroutine takes it as a parameter, so it lives in
// the coroutine's frame for the whole run.
struct JobSteps {
  fs::path executable;
  fs::path cache_root;
  JobLayout layout;
  std::vector<protocol::GraphBundleFile> bundle_files;
  std::string upload_url_base;
  graph_custody::ExecutionPolicy policy;
  GraphRunOptions options;
  // Taken before the directories are made, so total_ms includes that time too.
  async::Clock::time_point started;
};

// Everything after the layout; every step but the worker's (which cancels the worker itself) is
// raced with the cancel flag.
async::Awaitable<Result<GraphRunOutput>> run_steps(JobSteps job, async::CancelReceiver cancel, GraphEventSender events) {
  GraphRunOutput output;
  protocol::GraphExecutionMetrics& metrics = output.metrics;
  // These references point into the job parameter and stay valid across each co_await. Moving job
  // or one of these members away would break the later steps.
  const JobLayout& layout = job.layout;
  const graph_custody::ExecutionPolicy& policy = job.policy;
  const std::string& base = job.upload_url_base;

  // The lambda owns copies, so the pool thread never reaches into this coroutine's frame. A
  // refusal comes before the client is made and before any download.
  auto checking = [files = job.bundle_files, dir = layout.bundle_dir, env = job.options.env] {
    return validate_bundle_capacity(files, dir, env);
  };
  auto capacity_check = async::run_blocking(std::move(checking));
  Status capacity = co_await unless_cancelled(std::move(capacity_check), cancel);
  if (!capacity) co_return std::move(capacity).error();
  Result<platform::HttpClient> client = relay_client(job.options.roots);
  if (!client) co_return std::move(client).error();

  const async::Clock::time_point download_started = async::Clock::now();
  auto downloading = download_bundle(*client, job.bundle_files, layout.bundle_dir, job.cache_root, job.options.work_root);
  Result<std::uint64_t> fetched = co_await unless_cancelled(std::move(downloading), cancel);
  if (!fetched) co_return std::move(fetched).error();
  metrics.bundle_bytes_downloaded = *fetched;
  // Only the download is timed here. Verifying and acknowledging fall between the download and
  // execution timers, so the separate durations can add up to less than total_ms.
  metrics.download_ms = elapsed_ms(download_started);

  // Called for jobs without a policy as well: it yields the job document and catches a bundle
  // whose own policy differs from the one in the request.
  auto verifying = graph_custody::ExecutionPolicy::verify_bundle(policy, layout.bundle_dir);
  Result<Json> job_document = co_await unless_cancelled(std::move(verifying), cancel);
  if (!job_document) co_return std::move(job_document).error();
  if (policy.applies()) {
    // The acknowledgement follows verification and precedes the worker, so a relay that does not
    // confirm the digest stops the job before anything from the bundle is run.
    auto acknowledging = graph_custody::ExecutionPolicy::acknowledge(policy, *client, base);
    Status acknowledged = co_await unless_cancelled(std::move(acknowledging), cancel);
    if (!acknowledged) co_return std::move(acknowledged).error();
  }
  // Catches a flag raised just as the last race ended. Without this test a worker process would be
  // started only to be cancelled again.
  if (async::is_cancelled(cancel)) co_return make_error(std::string(kGraphJobCancelled));

  const async::Clock::time_point execution_started = async::Clock::now();
  // Filled by position, so the order must follow the fields of WorkerSettings. The limit for
  // draining standard error is not passed and keeps its default.
  WorkerSettings worker{job.executable, layout, policy, base, job.options.publication, job.options.cancel_limit};
  auto running = run_worker(std::move(worker), cancel, std::move(events));
  Result<GraphUploadMetrics> published = co_await std::move(running);
  if (!published) co_return std::move(published).error();
  // Includes the final flush of live publication, since run_worker finishes that queue before it
  // returns.
  metrics.execution_ms = elapsed_ms(execution_started);
  // Starts from what was published while the worker ran. If that was 3000 bytes in 2 parts and the
  // later upload sends 1000 bytes in 1 part, the job reports 4000 bytes and 3 parts.
  GraphUploadMetrics uploads = *published;

  auto collecting = collect_run(policy, layout.run_dir, *job_document);
  Result<CollectedRun> run = co_await unless_cancelled(std::move(collecting), cancel);
  if (!run) co_return std::move(run).error();
  // Copied, not moved, because the collected run itself is moved into upload_outputs below.
  output.run_manifest = run->manifest;
  output.artifacts = run->artifacts;

  const async::Clock::time_point upload_started = async::Clock::now();
  auto uploading = upload_outputs(*client, base, layout.run_dir, std::move(*run));
  Result<GraphUploadMetrics> uploaded = co_await unless_cancelled(std::move(uploading), cancel);
  if (!uploaded) co_return std::move(uploaded).error();
  uploads += *uploaded;
  // Sent last: when the relay receives the manifest, the uploads of the outputs have already
  // succeeded.
  auto sending = upload_run_manifest(*client, base, output.run_manifest);
  Status sent = co_await unless_cancelled(std::move(sending), cancel);
  if (!sent) co_return std::move(sent).error();
  // Covers the outputs and the manifest but not live publication, although the byte counters
  // include it. Bytes divided by this time therefore do not give a transfer rate.
  metrics.upload_ms = elapsed_ms(upload_started);
  metrics.total_ms = elapsed_ms(job.started);
  metrics.artifact_bytes_uploaded = uploads.bytes_uploaded;
  metrics.artifact_parts_uploaded = uploads.parts_uploaded;
  metrics.artifact_bytes_reused = uploads.bytes_reused;
  metrics.artifact_parts_reused = uploads.parts_reused;
  co_return output;
}

}  // namespace

async::Awaitable<Result<GraphRunOutput>> execute_with_runtime(fs::path executable, fs::path cache_root,
                                                              fs::path private_root, std::string job_id,
                                                              std::vector<protocol::GraphBundleFile> bundle_files,
                                                              std::string upload_url_base,
                                                              graph_custody::ExecutionPolicy policy,
                                                              async::CancelReceiver cancel, GraphEventSender events,
                                                              GraphRunOptions options) {
  // The policy and the declared files are judged first, before a directory is made or a request
  // sent, so a refused job leaves nothing to remove.
  if (!policy.accepted()) co_return make_error("unsupported graph data policy or request digest");
  if (Status st = policy.validate_delivery(bundle_files); !st) co_return std::move(st).error();
  // What leaves a local-custody job goes to the upload base only over TLS: checked before any request.
  if (policy.applies()) {
    if (Status tls = require_https(upload_url_base); !tls) co_return std::move(tls).error();
  }

  const async::Clock::time_point started = async::Clock::now();
  if (async::is_cancelled(cancel)) co_return make_error(std::string(kGraphJobCancelled));
  // Not raced: a layout made after the job had stopped waiting would never be removed.
  auto preparing = prepare_layout(policy, options.work_root, private_root, job_id);
  Result<JobLayout> layout = co_await std::move(preparing);
  if (!layout) co_return std::move(layout).error();
  // The workspace is the parent of the bundle directory. Its path must be read here, before the
  // layout is moved into steps; under local custody the cleanup gets no path.
  GraphWorkspaceCleanup cleanup(policy.applies() ? std::nullopt
                                                 : std::optional<fs::path>(layout->bundle_dir.parent_path()));
  JobSteps steps{std::move(executable), std::move(cache_root), std::move(*layout), std::move(bundle_files),
                 std::move(upload_url_base), std::move(policy), std::move(options), started};
  auto running = run_steps(std::move(steps), std::move(cancel), std::move(events));
  // The result is held, not returned at once, so that failed and cancelled jobs pass through the
  // removal below as well.
  Result<GraphRunOutput> output = co_await std::move(running);
  // The job ends (and says so) only once its workspace is gone.
  co_await cleanup.remove();
  co_return output;
}

async::Awaitable<Result<GraphRunOutput>> execute(runtime::Runtime runtime, std::string job_id,
                                                 std::vector<protocol::GraphBundleFile> bundle_files,
                                                 std::string upload_url_base, graph_custody::ExecutionPolicy policy,
                                                 async::CancelReceiver cancel, GraphEventSender events,
                                                 GraphEnvironment environment) {
  auto resolving = ostrel::resolve_ostrel_binary(runtime);
  // A plain string with no error to test, so a path that cannot be run shows up later, when
  // run_worker tries to start it.
  const std::string executable = co_await std::move(resolving);
  // One environment value serves the asset cache root, the private root and the bundle limit, so
  // an injected environment governs all three together.
  const env::Env env = environment.env ? *environment.env : env::Env::process();
  GraphRunOptions options;
  // Replaces the default, which comes from the process environment, with the directory the runtime
  // was set up with.
  options.work_root = runtime.work_root;
  options.roots = environment.roots;
  options.env = env;
  // Live publication has options of its own, so the roots are set twice; with only one of them
  // set, the two kinds of relay request could trust different certificates.
  options.publication.roots = environment.roots;
  options.publication.log = environment.publication_log;
  options.cancel_limit = environment.cancel_limit;
  auto running = execute_with_runtime(executable, asset_cache_root(env), graph_custody::private_root(env),
                                      std::move(job_id), std::move(bundle_files), std::move(upload_url_base),
                                      std::move(policy), std::move(cancel), std::move(events), std::move(options));
  co_return co_await std::move(running);
}

}  // namespace node_lib::graph
