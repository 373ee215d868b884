#include "graph/bundle_download.hpp"

#include "support/join.hpp"
#include "support/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace node_lib::graph {

namespace fs = std::filesystem;

namespace {

// Pieces are gathered into batches this large before a pool job hashes and writes one, so the hand-off
// costs nothing next to the work, while the next batch is read from the network.
constexpr std::size_t kBatchBytes = 1 << 20;

// The temporary file and the running digest; shared with the pool job that writes the current batch,
// which may outlive a dropped download.
struct Sink {
  int fd = -1;
  fs::path path;
  Sha256 hash;
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the temporary file on every way out but the final rename.
struct TemporaryFile {
  fs::path path;
  bool armed = false;
  ~TemporaryFile() {
    if (!armed) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

std::string errno_text(const char* what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

struct Fill {
  std::uint64_t* received = nullptr;  // body bytes seen so far, across batches
  std::uint64_t limit = 0;            // the declared size
  bool end = false;                   // the body is complete
  bool over = false;                  // the body passed the declared size
  Status status;                      // a transport error
};

// Reads pieces into `batch` until it holds a batch's worth or the body ends.
async::Awaitable<void> fill_batch(platform::HttpResponse* response, std::string* batch, Fill* fill) {
  while (batch->size() < kBatchBytes) {
    auto piece = co_await response->read_some();
    if (!piece) {
      fill->status = std::move(piece).error();
      co_return;
    }
    if (piece->empty()) {
      fill->end = true;
      co_return;
    }
    if (piece->size() > fill->limit - std::min(fill->limit, *fill->received)) {
      fill->over = true;
      co_return;
    }
    *fill->received += piece->size();
    batch->append(piece->data(), piece->size());
  }
}

// Hashes and writes one batch on the blocking pool.
async::Awaitable<void> write_batch(std::shared_ptr<Sink> sink, std::shared_ptr<std::string> batch, Status* out) {
  auto work = [sink, batch]() -> Status {
    sink->hash.update(*batch);
    const char* at = batch->data();
    std::size_t left = batch->size();
    while (left > 0) {
      const ssize_t put = ::write(sink->fd, at, left);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return make_error(errno_text("failed to write", sink->path, errno));
      if (put == 0) return make_error("failed to write " + sink->path.string() + ": no bytes accepted");
      at += put;
      left -= static_cast<std::size_t>(put);
    }
    return {};
  };
  *out = co_await async::run_blocking(std::move(work));
}

std::string verification_failed(const protocol::GraphBundleFile& file) {
  return "graph bundle verification failed for " + file.path;
}

}  // namespace

fs::path download_temporary_path(const fs::path& destination) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fs::path temp = destination;
  temp.replace_extension("download-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  return temp;
}

async::Awaitable<Result<std::uint64_t>> download_verified_file(platform::HttpClient client,
                                                               protocol::GraphBundleFile file,
                                                               fs::path destination) {
  if (destination.has_parent_path()) {
    auto make_parent = [parent = destination.parent_path()]() -> Status {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return make_error("failed to create " + parent.string() + ": " + ec.message());
      return {};
    };
    auto made = co_await async::run_blocking(std::move(make_parent));
    if (!made) co_return std::move(made).error();
  }
  const fs::path temp_path = download_temporary_path(destination);

  platform::HttpRequest get;
  get.url = file.url;
  auto response = co_await client.send(std::move(get));
  if (!response) co_return std::move(response).error();
  if (!response->is_success()) {
    co_return make_error("graph bundle download failed for " + file.path + ": " + response->status_text());
  }

  auto sink = std::make_shared<Sink>();
  sink->path = temp_path;
  TemporaryFile temp{temp_path, false};
  {
    auto open_temp = [temp_path]() -> Result<int> {
      // Not following a link: whatever sits at the name is replaced, never written through.
      const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return make_error(errno_text("failed to create", temp_path, errno));
      return fd;
    };
    auto fd = co_await async::run_blocking(std::move(open_temp));
    if (!fd) co_return std::move(fd).error();
    sink->fd = *fd;
    temp.armed = true;
  }

  std::uint64_t received = 0;
  std::shared_ptr<std::string> pending;  // the batch the pool is writing
  std::shared_ptr<std::string> spare;
  for (;;) {
    auto next = spare ? std::move(spare) : std::make_shared<std::string>();
    next->clear();
    next->reserve(kBatchBytes + (256 << 10));
    Fill fill;
    fill.received = &received;
    fill.limit = file.size_bytes;
    Status written;
    std::vector<async::Awaitable<void>> ops;
    if (pending) ops.push_back(write_batch(sink, pending, &written));
    ops.push_back(fill_batch(&*response, next.get(), &fill));
    co_await async::all_of(std::move(ops));
    if (!written) co_return std::move(written).error();
    if (!fill.status) co_return std::move(fill.status).error();
    if (fill.over) co_return make_error(verification_failed(file));
    spare = std::move(pending);
    pending = next->empty() ? nullptr : std::move(next);
    if (!fill.end) continue;
    if (pending) {
      Status last;
      co_await write_batch(sink, pending, &last);
      if (!last) co_return std::move(last).error();
    }
    break;
  }

  {
    auto close_temp = [sink]() -> Status {
      const int fd = sink->fd;
      sink->fd = -1;
      if (::close(fd) != 0) return make_error(errno_text("failed to write", sink->path, errno));
      return {};
    };
    auto closed = co_await async::run_blocking(std::move(close_temp));
    if (!closed) co_return std::move(closed).error();
  }
  const std::string digest = sink->hash.finish_hex();
  if (received != file.size_bytes || digest != file.sha256) co_return make_error(verification_failed(file));

  auto place = [temp_path, destination]() -> Status {
    std::error_code ec;
    const auto existing = fs::symlink_status(destination, ec);
    if (!ec && existing.type() != fs::file_type::not_found) {
      fs::remove(destination, ec);
      if (ec) return make_error("failed to remove " + destination.string() + ": " + ec.message());
    }
    fs::rename(temp_path, destination, ec);
    if (ec) return make_error("failed to rename " + temp_path.string() + ": " + ec.message());
    return {};
  };
  auto placed = co_await async::run_blocking(std::move(place));
  if (!placed) co_return std::move(placed).error();
  temp.armed = false;
  co_return received;
}

}  // namespace node_lib::graph
