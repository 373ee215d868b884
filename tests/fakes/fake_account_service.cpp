/*
 * Answers the two OAuth endpoints with scripted or held-back replies and filters the server's
 * recorded requests by path. Handlers reach their state through a shared pointer, so copies of one
 * handler advance the same script or wait on the same release. For a held reply, a test registers
 * it, awaits the arrivals, then releases it.
 */
#include "fakes/fake_account_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "support/watch.hpp"

namespace node_test {
namespace {

std::vector<RecordedRequest> on_path(const std::vector<RecordedRequest>& all, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : all) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace

ServerReply json_reply(unsigned status, std::string body) {
  return ServerReply::text(status, std::move(body), "application/json");
}

HttpHandler scripted(std::vector<ServerReply> replies) {
  struct State {
    std::mutex mutex;
    std::vector<ServerReply> replies;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    // Tested first, because size() - 1 would wrap around on an empty script.
    if (state->replies.empty()) return ServerReply::text(500, "no reply scripted");
    // With two replies, calls one to four use indexes 0, 1, 1, 1.
    const std::size_t i = std::min(state->next, state->replies.size() - 1);
    ++state->next;
    return state->replies[i];
  };
}

struct HeldReply::State {
  ServerReply reply;
  std::chrono::milliseconds limit;
  std::mutex m;
  std::condition_variable released_cv;
  bool released = false;
  node_lib::async::WatchSender<std::size_t> arrived = node_lib::async::make_watch<std::size_t>(0).first;
};

HeldReply::HeldReply(ServerReply reply, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  state_->limit = limit;
}

HttpHandler HeldReply::handler() const {
  return [state = state_](const RecordedRequest&) {
    // Counted before the wait, so a test can see the request while its reply is still held.
    state->arrived.send_modify([](std::size_t& n) { ++n; });
    std::unique_lock lock(state->m);
    // Waiting gives up the lock, so several requests can be held at once. Requests after the
    // release pass straight through; a timeout sends the same reply.
    state->released_cv.wait_for(lock, state->limit, [&] { return state->released; });
    return state->reply;
  };
}

// The count is never reset: arrivals(2) after arrivals(1) needs one more request, not two.
node_lib::async::Awaitable<void> HeldReply::arrivals(std::size_t n) const {
  auto receiver = state_->arrived.subscribe();
  auto enough = [n](std::size_t count) { return count >= n; };
  auto waiting = receiver.wait_for(enough);
  (void)co_await std::move(waiting);
}

void HeldReply::release() const {
  {
    // Changing the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(state_->m);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

FakeAccountService::FakeAccountService() = default;

void FakeAccountService::on_device_authorization(HttpHandler handler) {
  server_.on("/oauth/device_authorization", std::move(handler));
}

void FakeAccountService::on_token(HttpHandler handler) { server_.on("/oauth/token", std::move(handler)); }

HeldReply FakeAccountService::hold_token(ServerReply reply) {
  HeldReply held(std::move(reply));
  on_token(held.handler());
  return held;
}

std::vector<RecordedRequest> FakeAccountService::device_requests() const {
  return on_path(server_.requests(), "/oauth/device_authorization");
}

std::vector<RecordedRequest> FakeAccountService::token_requests() const {
  return on_path(server_.requests(), "/oauth/token");
}

std::string FakeAccountService::base_url() const { return server_.url(""); }

node_lib::deviceauth::AccountService FakeAccountService::service() const {
  auto service = node_lib::deviceauth::account_service_at(base_url());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and a
  // default service returned.
  EXPECT_TRUE(service) << service.error().message();
  return service ? std::move(service).value() : node_lib::deviceauth::AccountService{};
}

}  // namespace node_test
