/*
 * Builds the directories a graph job works in, in two ways that share one rule: the job id is
 * checked before it becomes a path component. The plain layout clears and reuses one workspace per
 * id; the private layout makes a fresh run root under the id and narrows permissions. Both create
 * the bundle directory and merely name the run directory. The worker's standard error is written
 * to disk only under a policy.
 */
#include "graph/job_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

namespace node_lib::graph {

namespace fs = std::filesystem;

namespace {

// Plain ranges, because std::isalnum depends on the locale and is undefined for negative char
// values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return make_error(std::string(what) + " " + path.string() + ": " + ec.message());
}

}  // namespace

Status validate_job_id(std::string_view job_id) {
  // The empty test comes first so that front() has a byte to read. With no dot or slash allowed,
  // the id cannot leave the base: ".." and "a/b" both fail.
  const bool ok = !job_id.empty() && job_id.size() <= kMaxJobIdBytes && ascii_alnum(job_id.front()) &&
                  std::all_of(job_id.begin(), job_id.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
  if (!ok) return make_error("invalid graph job id");
  return {};
}

Result<JobLayout> prepare_job_layout(const fs::path& base, std::string_view job_id) {
  if (Status st = validate_job_id(job_id); !st) return std::move(st).error();
  const fs::path workspace = base / std::string(job_id);
  // Must follow the id check, since this deletes a whole tree.
  if (Status removed = platform::remove_tree(workspace); !removed) {
    return make_error("failed to remove " + workspace.string() + ": " + removed.error().message());
  }
  std::error_code ec;
  JobLayout layout{workspace / "bundle", workspace / "run"};
  fs::create_directories(layout.bundle_dir, ec);
  if (ec) return fs_error("failed to create", layout.bundle_dir, ec);
  return layout;
}

Status persist_private_stderr(const graph_custody::ExecutionPolicy& policy, const fs::path& run_dir,
                              std::string_view text) {
  if (!policy.applies()) return {};
  std::error_code ec;
  fs::create_directories(run_dir, ec);
  if (ec) return fs_error("failed to create", run_dir, ec);
  const fs::path file = run_dir / kWorkerStderrLog;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the test below also sees a late write error, and a failed open
  // too.
  out.close();
  if (!out) return make_error("failed to write " + file.string());
  return {};
}

}  // namespace node_lib::graph

namespace node_lib::graph_custody {

namespace fs = std::filesystem;

namespace {

bool private_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Status narrow(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return make_error("failed to set permissions of " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::string private_run_name(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A time 1.5 s after the epoch in process 42 gives "1500000000-42".
  const long long shown = ns < 0 ? 0 : static_cast<long long>(ns);
  return std::to_string(shown) + "-" + std::to_string(::getpid());
}

Result<graph::JobLayout> prepare_private_layout(const fs::path& root, std::string_view job_id) {
  // An empty relative part means the root is "/" itself, which would be narrowed to 0700 further
  // down.
  if (!root.is_absolute() || root.relative_path().empty()) {
    return make_error("private graph root must be a dedicated absolute directory");
  }
  const bool id_ok = !job_id.empty() && job_id.size() <= kMaxPrivateJobIdBytes &&
                     std::all_of(job_id.begin(), job_id.end(), private_id_byte);
  if (!id_ok) return make_error("invalid private graph job id");
  const fs::path job_dir = root / std::string(job_id);
  const fs::path run_root = job_dir / private_run_name();
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it.
  const fs::file_status own = fs::symlink_status(job_dir, ec);
  if (!ec && fs::is_symlink(own)) return make_error("private job directory cannot be a symlink");
  fs::create_directories(job_dir, ec);
  if (ec) return make_error("failed to create " + job_dir.string() + ": " + ec.message());
  // mkdir fails on an existing directory, where create_directories would report success.
  if (::mkdir(run_root.c_str(), 0700) != 0) {
    const std::error_code made(errno, std::generic_category());
    return make_error("failed to create " + run_root.string() + ": " + made.message());
  }
  if (Status st = narrow(root); !st) return std::move(st).error();
  // The umask can clear bits of mkdir's mode; this sets exactly 0700.
  if (Status st = narrow(run_root); !st) return std::move(st).error();
  graph::JobLayout layout{run_root / "bundle", run_root / "run"};
  fs::create_directories(layout.bundle_dir, ec);
  if (ec) return make_error("failed to create " + layout.bundle_dir.string() + ": " + ec.message());
  return layout;
}

}  // namespace node_lib::graph_custody
