// What the batch request kinds that fetch one input share: a per-request work directory that is
// removed when the request ends (kept after a failure only on request), the race of the input's
// download against the request's cancel flag, and the runtime's printed text as callers read it.
#pragma once

#include "support/cancel_flag.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace node_lib::ostrel {

// A file or directory that belongs to one request. Removed (as platform::remove_tree_or_warn does:
// never through a link nor into a mounted file system; what stays is said in one warning line) by
// `finish`, or by the destructor when the request is abandoned before it got there, so a dropped
// request leaves nothing behind either; `release` hands it over to stay.
class WorkPath {
 public:
  WorkPath() = default;
  explicit WorkPath(std::filesystem::path path) : path_(std::move(path)) {}
  WorkPath(WorkPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkPath& operator=(WorkPath&&) = delete;
  WorkPath(const WorkPath&) = delete;
  ~WorkPath();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// Makes area/"<id>-<t>" (see work_dir::request_dir_name) with its missing parents, on the blocking
// pool. Errors: the id's or the file system's text.
async::Awaitable<Result<WorkPath>> make_request_dir(std::filesystem::path area, std::string id);

// Leaves the path in place when `keep`, else removes it on the blocking pool.
async::Awaitable<void> finish(WorkPath path, bool keep);

// Makes the request's directory (as `make_request_dir`), runs `steps(directory)` (a callable giving an
// Awaitable<Result<T>>) and then removes the directory, unless the steps failed and `keep_failed`.
template <class T, class Steps>
async::Awaitable<Result<T>> run_in_request_dir(std::filesystem::path area, std::string id, bool keep_failed,
                                               Steps steps) {
  auto made = co_await make_request_dir(std::move(area), std::move(id));
  if (!made) co_return std::move(made).error();
  WorkPath dir = std::move(*made);
  auto run = steps(dir.path());
  Result<T> outcome = co_await std::move(run);
  const bool keep = keep_failed && !outcome.ok();
  co_await finish(std::move(dir), keep);
  co_return std::move(outcome);
}

// Whether `variable` asks to keep a failed request's directory: its value is exactly "1".
bool keep_failed_work(const env::Env& env, std::string_view variable);

// The download, unless the cancel flag changes first (also a change made before the call that `cancel`
// has not seen): `cancelled_text` when it now reads true or its setting side is gone,
// `unexpected_text` when it reads false. The download is then dropped, which stops it. The flag is
// watched through a copy, so the caller's receiver still sees every change.
async::Awaitable<Result<std::filesystem::path>> download_unless_cancelled(
    async::Awaitable<Result<std::filesystem::path>> download, async::CancelReceiver cancel,
    std::string cancelled_text, std::string unexpected_text);

// A child's standard output or error as text: ill-formed UTF-8 replaced, white space trimmed.
std::string printed_text(std::string_view bytes);

}  // namespace node_lib::ostrel
