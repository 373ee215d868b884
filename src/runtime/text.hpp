// Text chat and embeddings: a chat's message list becomes one runtime prompt (optionally with a
// verified local text adapter), an embedding request's texts become one "text embed" run, and the
// embedding command's JSON output becomes rows of vectors.
#pragma once

#include "platform/process/child_process.hpp"
#include "protocol/requests.hpp"
#include "protocol/runtime_output.hpp"
#include "runtime/runtime.hpp"
#include "support/cancel_flag.hpp"
#include "support/env.hpp"
#include "support/executor.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace node_lib::ostrel {

using async::Awaitable;

// The cancellation text of a chat run.
inline constexpr std::string_view kChatCancelled = "text chat cancelled";

// The runtime arguments of a chat ("text", "chat", "--prompt", the transcript, "--quiet", then the
// system prompt, model, adapter, token limit and temperature options). With an adapter, the adapter
// root is read from `env` and the adapter is verified, hashing its files: blocking, call it on the
// blocking pool.
Result<std::vector<std::string>> build_chat_args(const protocol::ChatRequest& request, const env::Env& env);

// "text", "embed", "--model", the model, "--max-tokens" N (when N is not 0), "--", then every text
// unchanged: after the "--" a text that begins with "-" is still a text.
std::vector<std::string> build_embed_args(const protocol::EmbedRequest& request);

// Reads the embedding command's standard output (already trimmed): the runtime's record, else a bare
// array of vectors or of rows, with or without a "data" member around it. The result always has its
// model (`requested_model` when the output names none) and dimensions; every row must have that
// many numbers.
Result<protocol::EmbedOutput> parse_embed_output(std::string_view text, std::string_view requested_model);

// The shortest decimal text that reads back as the same float, never with an exponent: "1", "0.75",
// "0.0000001", "100000000000000000000"; "NaN", "inf", "-inf" for the others.
std::string float_text(float value);

// Runs one chat: builds its arguments (adapter verification on the blocking pool), resolves the
// runtime and runs it until it ends or `cancel` is raised (kChatCancelled, the child killed). The
// answer is standard output as UTF-8, trimmed; "ostrel text chat failed: <stderr>" when the runtime
// fails, "ostrel text chat returned an empty response" when it prints nothing. The adapter root is
// the runtime environment's OSTREL_ADAPTER_ROOT.
Awaitable<Result<std::string>> chat_text(runtime::Runtime runtime, protocol::ChatRequest request,
                                         async::CancelReceiver cancel);

// Runs one embedding through the collected-output runner (no cancel, no time-out: an abandoned run
// goes on to its own end) and reads its vectors; "ostrel text embed failed: <stderr>" when the
// runtime fails.
Awaitable<Result<protocol::EmbedOutput>> embed_texts(runtime::Runtime runtime, protocol::EmbedRequest request);

}  // namespace node_lib::ostrel
