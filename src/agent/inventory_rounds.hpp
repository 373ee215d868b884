// The relay's inventory requests of one session, taken together: a request that comes while a build
// runs waits for the next build, and that build answers every request waiting for it with one
// "inventory_update" (neither message carries an id). At most one build runs and one waits. Used on
// the session's executor only.
#pragma once

#include <optional>

#include "support/result.hpp"
#include "support/watch.hpp"

namespace node_lib::agent {

class InventoryRounds {
 public:
  // A build's outcome for the requests it answers: set once, when its update was queued or could
  // not be. Gone unset when its build was stopped.
  using Outcome = async::WatchSender<std::optional<Status>>;
  using Answer = async::WatchReceiver<std::optional<Status>>;

  struct Joined {
    Answer answer;
    bool start_builder = false;  // no builder runs: the caller starts one
  };

  // Joins the build that waits, made now when none does.
  Joined join();
  // For the builder: the waiting build, which runs from now on; none when nobody waits, and the
  // builder is then over.
  std::optional<Outcome> take_next();
  // The builder is gone however it ended: the requests still waiting fail rather than wait for ever,
  // and the next request starts a builder again.
  void builder_gone();

 private:
  std::optional<Outcome> next_;
  Answer next_answer_;
  bool builder_ = false;
};

// The answer once its build has set it; the queue's error when the build was stopped first.
async::Awaitable<Status> answer_of(InventoryRounds::Answer answer);

}  // namespace node_lib::agent
