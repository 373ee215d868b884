/*
 * Maps request ids to cancel flags so that one request, or an entire session, can be cancelled
 * from elsewhere. Awaited operations work on the map under its mutex, while size and remove_now go
 * without it for callers that cannot wait. Once cancel_all has set swept, insert and replace raise
 * each new flag themselves, which closes the gap for late registrations.
 */
#include "agent/cancel_registry.hpp"

#include <utility>

namespace node_lib::agent {

CancelRegistry::CancelRegistry() : state_(std::make_shared<State>()) {}

async::Awaitable<bool> CancelRegistry::insert(std::string id, async::CancelFlag flag) {
  auto locking = state_->mutex.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);
  if (state_->swept) flag.cancel();
  // try_emplace leaves an existing entry and its flag untouched; the rejected flag is dropped with
  // this coroutine.
  const bool inserted = state_->entries.try_emplace(std::move(id), std::move(flag)).second;
  co_return inserted;
}

async::Awaitable<void> CancelRegistry::replace(std::string id, async::CancelFlag flag) {
  auto locking = state_->mutex.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);
  if (state_->swept) flag.cancel();
  state_->entries.insert_or_assign(std::move(id), std::move(flag));
}

async::Awaitable<void> CancelRegistry::remove(std::string id) {
  auto locking = state_->mutex.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);
  // Erasing an id that is not there does nothing, so a RegistryEntry may still remove it again
  // later.
  state_->entries.erase(id);
}

async::Awaitable<bool> CancelRegistry::cancel(std::string id) {
  auto locking = state_->mutex.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);
  const auto found = state_->entries.find(id);
  if (found == state_->entries.end()) co_return false;
  found->second.cancel();
  co_return true;
}

async::Awaitable<void> CancelRegistry::cancel_all() {
  auto locking = state_->mutex.lock();
  async::AsyncMutex::Guard guard = co_await std::move(locking);
  state_->swept = true;
  for (auto& [id, flag] : state_->entries) flag.cancel();
}

async::Awaitable<async::AsyncMutex::Guard> CancelRegistry::lock() {
  auto locking = state_->mutex.lock();
  co_return co_await std::move(locking);
}

std::size_t CancelRegistry::size() const { return state_->entries.size(); }

void CancelRegistry::remove_now(const std::string& id) { state_->entries.erase(id); }

async::Awaitable<void> CancelRegistries::cancel_all() {
  for (CancelRegistry* registry : {&jobs, &graphs, &chats, &model_plans, &talks, &asr, &ocr, &tools}) {
    auto sweeping = registry->cancel_all();
    co_await std::move(sweeping);
  }
}

std::size_t CancelRegistries::size() const {
  return jobs.size() + graphs.size() + chats.size() + model_plans.size() + talks.size() + asr.size() + ocr.size() +
         tools.size();
}

RegistryEntry::RegistryEntry(CancelRegistry registry, std::string id)
    : registry_(std::move(registry)), id_(std::move(id)) {}

// A destructor cannot await the mutex, hence remove_now. It erases by id, whichever flag is
// stored, so drop the entry before the id is registered again.
RegistryEntry::~RegistryEntry() { registry_.remove_now(id_); }

}  // namespace node_lib::agent
