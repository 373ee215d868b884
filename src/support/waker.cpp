#include "support/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace node_lib::async::detail {

namespace asio = boost::asio;

// A concurrent channel of capacity one: `fire` is a try_send that may come from any thread, and the
// channel's service destroys a pending receive when its io_context shuts down.
struct Waker::Impl {
  explicit Impl(const Executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Waker::Waker(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Waker::~Waker() = default;

void Waker::fire() { impl_->ch.try_send(boost::system::error_code{}); }

Awaitable<void> Waker::wait() {
  auto [ec] = co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

Awaitable<WakerPtr> make_waker() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Waker>(ex);
}

void WaiterList::remove(const WakerPtr& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

std::vector<WakerPtr> WaiterList::take_all() {
  std::vector<WakerPtr> out(std::make_move_iterator(list_.begin()),
                            std::make_move_iterator(list_.end()));
  list_.clear();
  return out;
}

void fire_all(const std::vector<WakerPtr>& wakers) {
  for (const auto& w : wakers) w->fire();
}

}  // namespace node_lib::async::detail
