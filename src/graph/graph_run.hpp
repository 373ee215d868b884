// One private graph job from the relay's request to its outputs: the policy gate, the job's
// directories, the bundle fetched and verified (and, under local custody, acknowledged), the graph
// worker run with its events forwarded, the outputs verified and uploaded, the run manifest sent.
// The job workspace of a job without a data policy is removed on every way out; a local-custody
// job's private run directory stays.
#pragma once

#include "graph/graph_custody.hpp"
#include "graph/graph_worker.hpp"
#include "graph/publication.hpp"
#include "platform/net/tls_roots.hpp"
#include "protocol/graph_records.hpp"
#include "protocol/requests.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace node_lib::graph {

struct GraphRunOutput {
  std::vector<protocol::GraphRunArtifact> artifacts;
  nlohmann::json run_manifest;
  protocol::GraphExecutionMetrics metrics;
};

// What the node lends a job besides the runtime: the roots its relay requests trust, the environment
// its roots and limits are read from, and where live publication failures go. The defaults are the
// node's own.
struct GraphEnvironment {
  platform::TlsRoots roots;
  std::optional<env::Env> env;  // none: the process environment
  std::function<void(std::string line)> publication_log;  // none: standard error
  async::Duration cancel_limit = kWorkerCancelLimit;
};

// What a job runs with besides its paths; the defaults are the node's own.
struct GraphRunOptions {
  // The node's private work directory: job workspaces go in its "graphs".
  std::filesystem::path work_root = runtime::work_root_in(env::Env::process());
  platform::TlsRoots roots;
  env::Env env = env::Env::process();  // the bundle size limit
  publication::PublicationOptions publication;
  async::Duration cancel_limit = kWorkerCancelLimit;
};

// Durations in whole milliseconds, the largest value when they do not fit.
std::uint64_t elapsed_ms(async::Clock::time_point since, async::Clock::time_point now = async::Clock::now());

// The run manifest PUT to "{base without trailing /}/run-manifest" as compact JSON with sorted keys.
// Errors: "graph bundle URL must use HTTPS", "graph run manifest upload failed: {status}", transport.
async::Awaitable<Status> upload_run_manifest(platform::HttpClient client, std::string base, nlohmann::json manifest);

// The job with the runtime executable (also handed to the worker), the graph asset cache and the
// private root already found. Errors are those the steps name; the first ends the job.
async::Awaitable<Result<GraphRunOutput>> execute_with_runtime(
    std::filesystem::path executable, std::filesystem::path cache_root, std::filesystem::path private_root,
    std::string job_id, std::vector<protocol::GraphBundleFile> bundle_files, std::string upload_url_base,
    graph_custody::ExecutionPolicy policy, async::CancelReceiver cancel, GraphEventSender events,
    GraphRunOptions options = {});

// Finds the runtime executable, the asset cache and the private root, then runs the job.
async::Awaitable<Result<GraphRunOutput>> execute(runtime::Runtime runtime, std::string job_id,
                                                 std::vector<protocol::GraphBundleFile> bundle_files,
                                                 std::string upload_url_base, graph_custody::ExecutionPolicy policy,
                                                 async::CancelReceiver cancel, GraphEventSender events,
                                                 GraphEnvironment environment = {});

}  // namespace node_lib::graph
