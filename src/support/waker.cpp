#include "support/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace node_lib::async::detail {

namespace asio = boost::asio;

// A channel of capacity one, owned by the wait in progress. `fire` sends on it under the waker's
// mutex; the wait unhooks it under the same mutex before it is destroyed.
struct Waker::Channel {
  explicit Channel(const Executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Waker::Waker() = default;
Waker::~Waker() = default;

void Waker::fire() {
  std::lock_guard lock(m_);
  fired_ = true;
  if (waiting_ != nullptr) waiting_->ch.try_send(boost::system::error_code{});
}

void Waker::reset() {
  std::lock_guard lock(m_);
  fired_ = false;
}

namespace {
struct Unhook {
  std::mutex& m;
  Waker::Channel*& slot;
  ~Unhook() {
    std::lock_guard lock(m);
    slot = nullptr;
  }
};
}  // namespace

Awaitable<void> Waker::wait() {
  Channel channel(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    if (fired_) co_return;
    waiting_ = &channel;
  }
  Unhook unhook{m_, waiting_};
  auto [ec] = co_await channel.ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

Awaitable<WakerPtr> make_waker() { co_return std::make_shared<Waker>(); }

void WaiterList::remove(const WakerPtr& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

std::vector<WakerPtr> WaiterList::take_all() {
  std::vector<WakerPtr> out;
  out.swap(list_);
  return out;
}

void fire_all(const std::vector<WakerPtr>& wakers) {
  for (const auto& w : wakers) w->fire();
}

}  // namespace node_lib::async::detail
