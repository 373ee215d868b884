// The device for a request unless a flag rises first: a job that outlives its request task (a model
// plan, a graph job) may wait behind other work or on a drained node, and a stop or the session's end
// must not be kept waiting by it; a request with no flag of its own while it waits (a chat, an
// embedding, a tool run) waits on its session's end.
#pragma once

#include <optional>
#include <string>

#include "agent/session_context.hpp"
#include "core/work_gate.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// The permit (held as source "relay" by `holder`), with the resident video session closed; nothing
// when the flag is raised first, or by the time that session is closed. Only a raised flag counts: a
// setting side that goes does not.
async::Awaitable<std::optional<work_gate::WorkPermit>> take_device(work_gate::DeviceWorkGate gate, std::string holder,
                                                                   async::CancelReceiver cancel);

// What runs a request once it holds the device, with its own copy of the session's context.
template <typename Message>
using AdmittedRequest = async::Awaitable<Status> (*)(SessionContext, Message, work_gate::WorkPermit);

// A request with no flag of its own while it waits: the device unless its session ends first, waited
// for with the session's context shared, then `admitted`. One still waiting when its session ends is
// dropped there (nothing sent, nothing emitted), as the teardown would stop it.
template <typename Message>
async::Awaitable<Status> once_admitted(SharedContext session, std::string holder, Message message,
                                       AdmittedRequest<Message> admitted) {
  auto taking = take_device(session->gate, std::move(holder), session->ended->subscribe());
  std::optional<work_gate::WorkPermit> permit = co_await std::move(taking);
  if (!permit) co_return Status{};
  auto running = admitted(*session, std::move(message), std::move(*permit));
  co_return co_await std::move(running);
}

}  // namespace node_lib::agent
