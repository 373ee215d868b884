// Where one graph job's files go: a job workspace that is removed when the job ends (a job without a
// data policy), or a new private run directory that stays on the node (a local-custody job). Both
// hold "bundle" (made here) and "run" (made by the worker). Blocking; callers run these on the pool.
#pragma once

#include "graph/graph_custody.hpp"
#include "support/result.hpp"
#include "platform/files/tree_removal.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace node_lib::graph {

inline constexpr std::size_t kMaxJobIdBytes = 128;
inline constexpr std::string_view kWorkerStderrLog = "worker.stderr.log";

struct JobLayout {
  std::filesystem::path bundle_dir;
  std::filesystem::path run_dir;
};

// 1 to 128 bytes: an ASCII letter or digit, then letters, digits or "-". Else "invalid graph job id".
Status validate_job_id(std::string_view job_id);

// base/job id, emptied of anything a previous run left, with its "bundle" directory made. What cannot
// be removed of a previous run's workspace (another file system mounted inside it) fails the job.
Result<JobLayout> prepare_job_layout(const std::filesystem::path& base, std::string_view job_id);

// The job workspace's removal, on the blocking pool; holds nothing for a local-custody job.
using GraphWorkspaceCleanup = platform::TreeRemoval;

// Under the policy: the whole text as run_dir/"worker.stderr.log" (made with its parents, replacing
// an earlier file). Without one: nothing.
Status persist_private_stderr(const graph_custody::ExecutionPolicy& policy, const std::filesystem::path& run_dir,
                              std::string_view text);

}  // namespace node_lib::graph

namespace node_lib::graph_custody {

inline constexpr std::size_t kMaxPrivateJobIdBytes = 160;

// root/job id/"<unix ns>-<pid>", made new (an existing one fails) with mode 0700, the root narrowed
// to 0700 too; a job directory that is a symbolic link is refused. Errors: "private graph root must
// be a dedicated absolute directory", "invalid private graph job id", "private job directory cannot
// be a symlink"; file-system errors as they are.
Result<graph::JobLayout> prepare_private_layout(const std::filesystem::path& root, std::string_view job_id);

// The run root's name for a moment: nanoseconds since the Unix epoch (0 when not representable as a
// signed 64-bit number, or before the epoch), "-", the process id.
std::string private_run_name(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace node_lib::graph_custody
