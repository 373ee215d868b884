/*
 * Runs the relay's text chats and embeddings after once_admitted hands over a session context and
 * a work permit. Both paths emit a start event, await the runtime, turn its result into one
 * response or error message, queue that, emit the end event and release the permit, in this order.
 * Chats also keep a cancel flag in the chats registry while they run; embeddings register nothing,
 * so no cancel can find them.
 */
#include "agent/chat_request.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/device_wait.hpp"
#include "agent/job_end.hpp"
#include "core/work_gate.hpp"
#include "protocol/agent_message.hpp"
#include "runtime/text.hpp"

namespace node_lib::agent {

namespace {

using protocol::AgentMessage;
using protocol::ServerMessage;
using json = nlohmann::json;

inline constexpr char kQueueClosed[] = "relay writer queue is closed";

// Cancelled chats are not told apart here: they end as "failed", with the reason in the reply's
// error text.
void end_event(JobEnd& end, const std::string& id, std::string_view kind, bool done) {
  end.emit(json{{"job_id", id}, {"kind", kind}, {"state", done ? "done" : "failed"}});
}

// The chat once it holds the device, with its own copy of the session's context.
async::Awaitable<Status> run_admitted_chat(SessionContext context, ServerMessage::ChatRequest message,
                                           work_gate::WorkPermit permit) {
  const std::string id = message.chat_id;

  // Registered only now, while this chat holds the device: a cancel that came while it waited has
  // found nothing, and no other chat of this id can be registered at the same time.
  async::CancelFlag flag;
  // Subscribed before the flag moves into the registry, which then holds the setting side. The
  // chat treats a vanished setting side as a cancel, so the registration has to last until the
  // answer is in.
  async::CancelReceiver cancel = flag.subscribe();
  // After the session's sweep this raises the flag at once, so a chat admitted late is answered
  // with a cancellation error.
  auto registering = context.registries.chats.replace(id, std::move(flag));
  co_await std::move(registering);
  // An optional, so that the entry can be dropped before the reply; if the coroutine is destroyed
  // earlier, its destructor still unregisters the id.
  std::optional<RegistryEntry> entry;
  entry.emplace(context.registries.chats, id);

  // Read before message.request is moved into run_chat; a request without a model shows as null.
  const json model = message.request.model ? json(*message.request.model) : json(nullptr);
  context.app.emit(event_sink::kNodeJob, json{{"job_id", id},
                                              {"kind", "text"},
                                              {"state", "started"},
                                              {"client_id", message.client_id},
                                              {"model", model}});
  JobEnd end(context.app, id, "text");
  auto chatting = run_chat(context.runtime, std::move(message.request), std::move(cancel));
  Result<std::string> answer = co_await std::move(chatting);
  const bool done = answer.ok();
  const AgentMessage reply = done ? AgentMessage(AgentMessage::ChatResponse{id, std::move(*answer), std::nullopt})
                                  : AgentMessage(AgentMessage::ChatError{id, answer.error().message()});
  // Unregistered before the reply is queued, so a cancel arriving afterwards finds no entry.
  entry.reset();

  if (!context.outbox.send(reply)) co_return Error(kQueueClosed);
  end_event(end, id, "text", done);
  // Held until the end event is out, so the next holder's start event cannot overtake it.
  permit.release();
  co_return Status{};
}

// The embedding once it holds the device, with its own copy of the session's context.
async::Awaitable<Status> run_admitted_embedding(SessionContext context, ServerMessage::EmbedRequest message,
                                                work_gate::WorkPermit permit) {
  const std::string id = message.embed_id;

  // Three texts give the prompt "3 text chunk(s)"; the count is taken before the request is moved
  // away below.
  context.app.emit(event_sink::kNodeJob,
                   json{{"job_id", id},
                        {"kind", "embed"},
                        {"state", "started"},
                        {"client_id", message.client_id},
                        {"prompt", std::to_string(message.request.texts.size()) + " text chunk(s)"},
                        {"model", message.request.model}});
  JobEnd end(context.app, id, "embed");
  // Not raced against anything: the collected-output runner lets an abandoned run go on to its end.
  auto embedding = ostrel::embed_texts(context.runtime, std::move(message.request));
  Result<protocol::EmbedOutput> output = co_await std::move(embedding);
  const bool done = output.ok();
  const AgentMessage reply =
      done ? AgentMessage(AgentMessage::EmbedResponse{id, message.owner_user_id, std::move(*output)})
           : AgentMessage(AgentMessage::EmbedError{id, message.owner_user_id, output.error().message()});

  if (!context.outbox.send(reply)) co_return Error(kQueueClosed);
  end_event(end, id, "embed", done);
  permit.release();
  co_return Status{};
}

}  // namespace

async::Awaitable<Result<std::string>> run_chat(runtime::Runtime runtime, protocol::ChatRequest request,
                                               async::CancelReceiver cancel) {
  auto chatting = ostrel::chat_text(std::move(runtime), std::move(request), std::move(cancel));
  co_return co_await std::move(chatting);
}

async::Awaitable<Status> handle_chat_server_message(SharedContext session, ServerMessage::ChatRequest message) {
  std::string holder = message.chat_id;
  return once_admitted<ServerMessage::ChatRequest>(std::move(session), std::move(holder), std::move(message),
                                                   run_admitted_chat);
}

async::Awaitable<Status> handle_embed_request(SharedContext session, ServerMessage::EmbedRequest message) {
  // Copied first, because message itself is moved in the call below.
  std::string holder = message.embed_id;
  return once_admitted<ServerMessage::EmbedRequest>(std::move(session), std::move(holder), std::move(message),
                                                    run_admitted_embedding);
}

}  // namespace node_lib::agent
