/*
 * Gives a request a directory with an owner and lets its input download be cut short by the cancel
 * flag. make_request_dir returns the owning WorkPath and finish takes it over for removal on the
 * blocking pool; the destructor covers a request dropped before that.
 */
#include "runtime/request_work.hpp"

#include "platform/files/tree_removal.hpp"
#include "runtime/work_dir.hpp"
#include "support/race.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

#include <memory>
#include <system_error>

namespace node_lib::ostrel {

namespace fs = std::filesystem;

WorkPath::~WorkPath() {
  // An empty path marks an object that was moved from or released and so owns nothing.
  if (path_.empty()) return;
  platform::remove_tree_or_warn(path_);
}

async::Awaitable<Result<WorkPath>> make_request_dir(fs::path area, std::string id) {
  auto name = work_dir::request_dir_name(id);
  if (!name) co_return std::move(name).error();
  auto make = [dir = area / *name]() -> Result<fs::path> {
    std::error_code ec;
    // A directory that exists already is no error: create_directories then returns false with ec
    // clear, so only ec is tested.
    fs::create_directories(dir, ec);
    if (ec) return make_error("cannot create work directory " + dir.string() + ": " + ec.message());
    return dir;
  };
  auto made = co_await async::run_blocking(std::move(make));
  if (!made) co_return std::move(made).error();
  co_return WorkPath(std::move(*made));
}

async::Awaitable<void> finish(WorkPath owned, bool keep) {
  // Emptying owned first keeps its destructor from deleting a path that is to stay, or from
  // removing the tree a second time.
  fs::path path = owned.release();
  if (keep || path.empty()) co_return;
  auto remove = [path = std::move(path)] { platform::remove_tree_or_warn(path); };
  co_await async::run_blocking(std::move(remove));
}

bool keep_failed_work(const env::Env& env, std::string_view variable) { return env.get(variable) == "1"; }

namespace {

async::Awaitable<void> next_change(async::CancelReceiver cancel, std::shared_ptr<std::string> reason,
                            std::string cancelled_text, std::string unexpected_text) {
  const bool changed = co_await cancel.changed();
  *reason = (!changed || cancel.get()) ? std::move(cancelled_text) : std::move(unexpected_text);
}

}  // namespace

async::Awaitable<Result<fs::path>> download_unless_cancelled(async::Awaitable<Result<fs::path>> download,
                                                             async::CancelReceiver cancel,
                                                             std::string cancelled_text,
                                                             std::string unexpected_text) {
  // next_change fills this before it ends, so the text is there whenever the stop side wins.
  auto reason = std::make_shared<std::string>();
  auto stop = next_change(cancel, reason, std::move(cancelled_text), std::move(unexpected_text));
  auto fetched = co_await async::value_unless(std::move(download), std::move(stop));
  if (!fetched) co_return Error(std::move(*reason));
  co_return std::move(*fetched);
}

std::string printed_text(std::string_view bytes) {
  return std::string(text::trim_unicode(text::utf8_lossy(bytes)));
}

}  // namespace node_lib::ostrel
