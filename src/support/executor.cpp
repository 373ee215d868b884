#include "support/executor.hpp"

#include "support/blocking_pool.hpp"
#include "support/waker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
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

void NodeExecutor::join() {
  stop();
  if (thread_.joinable()) thread_.join();
}

namespace detail {

namespace {
// Process-wide and never destroyed: jobs may still be running while static destructors run.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *pool;
}

// Jobs posted and not yet ended, so the program's end can wait for the files they write.
struct PoolLoad {
  std::mutex m;
  std::condition_variable idle;
  std::size_t jobs = 0;
};

PoolLoad& pool_load() {
  static auto* load = new PoolLoad;
  return *load;
}

void post_counted(std::function<void()> job) {
  PoolLoad& load = pool_load();
  {
    std::lock_guard lock(load.m);
    ++load.jobs;
  }
  asio::post(blocking_pool(), [job = std::move(job), &load]() mutable {
    job();
    job = nullptr;  // what it owns goes before the count says so
    std::lock_guard lock(load.m);
    if (--load.jobs == 0) load.idle.notify_all();
  });
}
}  // namespace

// The job reaches the waiting frame only through this link, which the ticket cuts when it goes: a
// job that outlives its caller (cancelled, or its io_context shut down) touches nothing of Asio.
struct PoolTicket::Link {
  std::mutex m;
  WakerPtr waker;
};

PoolTicket::PoolTicket(std::shared_ptr<Link> link) : link_(std::move(link)) {}

PoolTicket::~PoolTicket() {
  std::lock_guard lock(link_->m);
  link_->waker.reset();
}

Awaitable<void> PoolTicket::wait() {
  WakerPtr waker;
  {
    std::lock_guard lock(link_->m);
    waker = link_->waker;
  }
  co_await waker->wait();
}

Awaitable<std::unique_ptr<PoolTicket>> start_on_pool(std::function<void()> job) {
  auto waker = co_await make_waker();
  auto link = std::make_shared<PoolTicket::Link>();
  link->waker = std::move(waker);
  auto ticket = std::make_unique<PoolTicket>(link);
  post_counted([job = std::move(job), link]() {
    job();
    std::lock_guard lock(link->m);
    if (link->waker) link->waker->fire();
  });
  co_return ticket;
}

void post_to_pool(std::function<void()> job) { post_counted(std::move(job)); }

Awaitable<void> run_on_pool(std::function<void()> job) {
  auto ticket = co_await start_on_pool(std::move(job));
  co_await ticket->wait();
}

}  // namespace detail

bool wait_for_blocking_pool(std::chrono::milliseconds limit) {
  detail::PoolLoad& load = detail::pool_load();
  std::unique_lock lock(load.m);
  return load.idle.wait_for(lock, limit, [&load] { return load.jobs == 0; });
}

}  // namespace node_lib::async
