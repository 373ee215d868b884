// A request's cancel flag: a watched boolean, false at first; true asks the request to stop. The
// setting side belongs to whoever may cancel (a registry); each waiter takes its own receiver. A
// setting side that is gone counts as cancellation for `until_cancelled`.
#pragma once

#include "support/watch.hpp"

namespace node_lib::async {

using CancelReceiver = WatchReceiver<bool>;

class CancelFlag {
 public:
  CancelFlag() : tx_(make_watch(false).first) {}

  void cancel() { tx_.send(true); }
  // Writes the flag (waking every receiver, also for false).
  void set(bool value) { tx_.send(value); }
  bool is_cancelled() const { return tx_.get(); }
  // A receiver that has seen the current value.
  CancelReceiver subscribe() const { return tx_.subscribe(); }

 private:
  WatchSender<bool> tx_;
};

// Returns once the flag reads true or its setting side is gone; at once if that is already so.
Awaitable<void> until_cancelled(CancelReceiver rx);

// True when the flag reads true or its setting side is gone.
bool is_cancelled(const CancelReceiver& rx);

}  // namespace node_lib::async
