// Per session and request family: which running request has which cancel flag. The map sits behind
// an async mutex held only for one lookup, insert, removal or the teardown's sweep, never across
// another wait. Copies share one map; a request that outlives its session keeps its copy.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "support/async_mutex.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"

namespace node_lib::agent {

class CancelRegistry {
 public:
  CancelRegistry();

  // Registers `flag` under `id` (compared byte for byte); false, and nothing changes, when the id is
  // already registered. After `cancel_all` a flag is raised as it is registered (see there).
  async::Awaitable<bool> insert(std::string id, async::CancelFlag flag);
  // Registers `flag` under `id`, dropping the setting side of any flag registered before.
  async::Awaitable<void> replace(std::string id, async::CancelFlag flag);
  async::Awaitable<void> remove(std::string id);
  // Raises the flag of `id`; false when no such entry exists. The entry stays.
  async::Awaitable<bool> cancel(std::string id);
  // Raises every flag; entries stay. For the session's end: a request that registers afterwards
  // (it had not reached its registration when the sweep ran) finds its flag raised at once.
  async::Awaitable<void> cancel_all();
  // Holds the registry's mutex (for a sweep that must see the map unchanged) until the guard goes.
  async::Awaitable<async::AsyncMutex::Guard> lock();
  // Entries now (never waits: for checks).
  std::size_t size() const;
  // Removes `id` without waiting for the mutex: for owners being dropped. Safe because the session's
  // executor is single-threaded and no holder of the mutex suspends while it holds it.
  void remove_now(const std::string& id);

 private:
  struct State {
    async::AsyncMutex mutex;
    std::map<std::string, async::CancelFlag, std::less<>> entries;
    bool swept = false;
  };
  std::shared_ptr<State> state_;
};

// The eight registries of one session, in their order of creation (also the teardown's order).
struct CancelRegistries {
  CancelRegistry jobs;
  CancelRegistry graphs;
  CancelRegistry chats;
  CancelRegistry model_plans;
  CancelRegistry talks;
  CancelRegistry asr;
  CancelRegistry ocr;
  CancelRegistry tools;

  // Sets every flag of every registry, registry by registry in the order above.
  async::Awaitable<void> cancel_all();
  std::size_t size() const;
};

// Removes its entry when dropped, on every path of the request that registered it (done, failed,
// cancelled, aborted). Construct it right after a successful insert.
class RegistryEntry {
 public:
  RegistryEntry(CancelRegistry registry, std::string id);
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;
  ~RegistryEntry();

 private:
  CancelRegistry registry_;
  std::string id_;
};

}  // namespace node_lib::agent
