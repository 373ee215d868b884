// A request's cancel flag: a watched boolean, false at first; true asks the request to stop. The
// setting side belongs to whoever may cancel (a registry); each waiter takes its own receiver. A
// setting side that is gone counts as cancellation unless the waiter says otherwise.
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

// What a setting side that is gone means to a waiter: cancellation, or nothing (the flag can then
// never be raised, and the wait stays pending until it is itself cancelled).
enum class DroppedSender { cancels, ignored };

// Returns once the flag reads true, or its setting side is gone and `dropped` says that cancels; at
// once if that is already so. Writes of false keep it waiting.
Awaitable<void> until_cancelled(CancelReceiver rx, DroppedSender dropped = DroppedSender::cancels);

// True when the flag reads true or its setting side is gone.
bool is_cancelled(const CancelReceiver& rx);

}  // namespace node_lib::async
