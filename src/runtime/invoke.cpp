#include "runtime/invoke.hpp"

#include "runtime/race.hpp"
#include "support/trim.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace node_lib::ostrel {

namespace asio = boost::asio;

child_process::Command collecting_command(std::string executable, std::vector<std::string> args,
                                          child_process::Stdio stdin_mode, child_process::KillOnDrop kill) {
  child_process::Command cmd;
  cmd.program = std::move(executable);
  cmd.args = std::move(args);
  cmd.stdin_mode = stdin_mode;
  cmd.stdout_mode = child_process::Stdio::piped;
  cmd.stderr_mode = child_process::Stdio::piped;
  cmd.kill_on_drop = kill;
  return cmd;
}

Awaitable<std::string> resolve_ostrel_binary(runtime_binary::Discovery discovery,
                                             runtime_binary::ResolutionCache cache) {
  if (auto pin = runtime_binary::configured_binary(discovery.env)) co_return std::move(*pin);
  auto resolution = co_await runtime_binary::resolution(false, std::move(discovery), std::move(cache));
  if (auto file = resolution.selected_file()) co_return file->string();
  co_return std::string("ostrel");
}

Awaitable<std::string> resolve_ostrel_binary() {
  return resolve_ostrel_binary(runtime_binary::Discovery::standard(), runtime_binary::resolution_cache());
}

Awaitable<Result<Output>> ostrel_output(std::vector<std::string> args) {
  auto executable = co_await resolve_ostrel_binary();
  // Not tied to the caller: an abandoned run goes on to its own end.
  const auto cmd = collecting_command(std::move(executable), std::move(args), child_process::Stdio::inherit,
                                      child_process::KillOnDrop::none);
  auto child = child_process::spawn(cmd, co_await asio::this_coro::executor);
  if (!child) co_return std::move(child).error();
  co_return co_await child->wait_with_output();
}

Awaitable<bool> command_supports(std::vector<std::string> args) {
  auto output = co_await ostrel_output(std::move(args));
  co_return output.ok() && output->status.success();
}

Awaitable<Result<Output>> cancellable_command_output(std::string executable, std::vector<std::string> args,
                                                     async::CancelReceiver cancel,
                                                     std::string cancellation_text) {
  const auto cmd = collecting_command(std::move(executable), std::move(args), child_process::Stdio::inherit,
                                      child_process::KillOnDrop::child);
  auto child = child_process::spawn(cmd, co_await asio::this_coro::executor);
  if (!child) co_return std::move(child).error();
  // Ends on a raised flag or a vanished setting side; writes of false keep it waiting.
  auto cancelled = async::until_cancelled(std::move(cancel));
  auto out = co_await detail::output_unless(&*child, std::move(cancelled));
  // Cancelled: `child` is dropped unwaited below, which kills it.
  if (!out) co_return Error(std::move(cancellation_text));
  co_return std::move(*out);
}

void push_unique(std::vector<std::string>& list, std::string_view value) {
  if (text::trim_unicode(value).empty()) return;
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.emplace_back(value);
}

}  // namespace node_lib::ostrel
