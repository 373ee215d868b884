#include "support/executor.hpp"

#include "support/waker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace node_lib::async {

namespace asio = boost::asio;

NodeExecutor::NodeExecutor() : work_(asio::make_work_guard(ctx_)) {
  thread_ = std::thread([this] { ctx_.run(); });
}

NodeExecutor::~NodeExecutor() {
  stop();
  if (thread_.joinable()) thread_.join();
}

Executor NodeExecutor::executor() { return ctx_.get_executor(); }

bool NodeExecutor::running_in_this_thread() const {
  return ctx_.get_executor().running_in_this_thread();
}

void NodeExecutor::stop() {
  work_.reset();
  ctx_.stop();
}

namespace detail {

namespace {
// Process-wide and never destroyed: jobs may still be running while static destructors run.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *pool;
}
}  // namespace

namespace {
// The job reaches the waiting frame only through this link, which the frame cuts when it ends: a
// job that outlives its caller (cancelled, or its io_context shut down) touches nothing of Asio.
struct PoolLink {
  std::mutex m;
  WakerPtr waker;
};

struct Unlink {
  std::shared_ptr<PoolLink> link;
  ~Unlink() {
    std::lock_guard lock(link->m);
    link->waker.reset();
  }
};
}  // namespace

Awaitable<void> run_on_pool(std::function<void()> job) {
  auto waker = co_await make_waker();
  auto link = std::make_shared<PoolLink>();
  link->waker = waker;
  Unlink unlink{link};
  asio::post(blocking_pool(), [job = std::move(job), link]() {
    job();
    std::lock_guard lock(link->m);
    if (link->waker) link->waker->fire();
  });
  co_await waker->wait();
}

}  // namespace detail
}  // namespace node_lib::async
