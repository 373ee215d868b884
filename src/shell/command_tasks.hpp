// The bodies of the task commands, as the command table calls them: each reads its arguments (in the
// order of the table), awaits the node's body and returns its JSON text or its error text.
#pragma once

#include "shell/command_args.hpp"
#include "shell/commands.hpp"
#include "support/executor.hpp"

#include <string>

namespace node_lib::commands::tasks {

// A JSON text, or the text the page is rejected with.
using Answer = Result<std::string>;

async::Awaitable<Answer> sign_out(CommandContext context, CommandArgs args);
async::Awaitable<Answer> stop_node(CommandContext context, CommandArgs args);
async::Awaitable<Answer> start_node(CommandContext context, CommandArgs args);
async::Awaitable<Answer> discover_models(CommandContext context, CommandArgs args);
async::Awaitable<Answer> device_auth_poll(CommandContext context, CommandArgs args);
async::Awaitable<Answer> device_auth_start(CommandContext context, CommandArgs args);
async::Awaitable<Answer> list_relay_activity(CommandContext context, CommandArgs args);
async::Awaitable<Answer> list_capability_packs(CommandContext context, CommandArgs args);
async::Awaitable<Answer> install_capability_pack(CommandContext context, CommandArgs args);
async::Awaitable<Answer> inspect_runtime_binaries(CommandContext context, CommandArgs args);

}  // namespace node_lib::commands::tasks
