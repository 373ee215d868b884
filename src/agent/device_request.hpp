// The frame every relay request that runs on the device shares: register its cancel flag, take the
// device work gate, free the runtime of the resident video session, announce the start to the page,
// do the request's own work; then unregister, queue the reply, announce the end and give the gate
// back. In that order: the relay hears of the end before the page does, and the device is free
// only after both.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/cancel_registry.hpp"
#include "agent/session_context.hpp"
#include "protocol/agent_message.hpp"
#include "support/cancel_flag.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

inline constexpr char kWriterQueueClosed[] = "relay writer queue is closed";

// One request as the registry and the page see it. The events carry "job_id" = id and "kind"; the
// start event also "client_id", "prompt" and "model".
struct DeviceRequest {
  CancelRegistry registry;
  std::string id;
  std::string kind;             // "asr", "ocr", "talk"
  std::string duplicate_error;  // the refusal when `id` is already registered
  std::string cancelled_text;   // the error that ends the request "cancelled" rather than "failed"
  std::string client_id;
  std::string prompt;
  std::string model;
};

// The request's own work, given the receiving side of its cancel flag: the reply, an error reply
// for every failure.
using DeviceWork = std::function<async::Awaitable<protocol::AgentMessage>(async::CancelReceiver)>;

// Registers the request (a duplicate fails with its refusal, and nothing else happens), waits for
// the gate with source "relay" and the id (the flag is not watched meanwhile: a cancel takes effect
// once the work begins), closes the resident video session, emits the start event and runs `work`.
// Then unregisters, queues the reply (failing with kWriterQueueClosed and no end event when the
// writer is gone), emits the end event ("done" for a reply that is no error message, else
// "cancelled" or "failed") and releases the gate. An abort at any point unregisters the id and
// releases the gate.
async::Awaitable<Status> run_device_request(SharedContext session, DeviceRequest request, DeviceWork work);

}  // namespace node_lib::agent
