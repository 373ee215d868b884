// Turns one text frame of the relay's main message family into action: the relay's verdict on the
// announcement, cancels and inventory requests are handled here; every request family has its entry
// point. The result is what the request task logs; nothing is sent to the relay for an error.
#pragma once

#include <memory>
#include <string>

#include "agent/session_context.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

namespace node_lib::agent {

// The fixed host that ends the rejected-announcement text.
inline constexpr char kRelayServiceHost[] = "relay.ostrel.app";
inline constexpr char kRelayRejectedPrefix[] = "auth_required: relay rejected this node; check its fleet access in ";

// Decodes `text` at the call (in the caller's task) and returns its arm to await. A type that names
// no relay message succeeds with nothing done; text that does not decode fails with the decoder's
// text. A request that may wait for the device shares the session's context; any other arm gets a
// copy of it.
async::Awaitable<Status> handle_server_message(SharedContext session, std::string text);

// A status already known, as an arm to await.
async::Awaitable<Status> ready(Status status);

// Raises the flag of `id` when it is registered, then logs `message` ("info") whether or not it was.
async::Awaitable<Status> cancel_steps(SharedContext session, CancelRegistry registry, std::string id,
                                      std::string message);

// The cancel steps on the batch-transcription registry: raise the flag of `asr_id` if it is
// registered, then log it. Always succeeds.
async::Awaitable<void> cancel_asr_request(SessionContext context, std::string asr_id);

// The error of a request kind whose execution this node does not have.
Error not_supported(std::string_view type);

}  // namespace node_lib::agent
