/*
 * Runs the commands that have to wait for their result, each as a coroutine. A body reads its
 * arguments first, then awaits the node's operation and turns the outcome into JSON text or passes
 * the error on. Context and arguments are taken by value, so the coroutine owns them across
 * suspensions and does not depend on the caller's objects.
 */
#include "shell/command_tasks.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/relay_http.hpp"
#include "plugins/capability_packs.hpp"
#include "plugins/pack_install.hpp"
#include "runtime/model_discovery.hpp"
#include "runtime/runtime_binary.hpp"

namespace node_lib::commands::tasks {

namespace {

// The four letters of JSON's null, since an answer is read as JSON; an empty text would not parse.
const std::string kNull = "null";

// For operations whose success carries no data: the page gets null or the error.
Answer null_or_error(const Status& status) {
  if (!status) return status.error();
  return kNull;
}

// The relay as the saved settings name it, signed in through the context's account service.
relay_http::RelayAccess relay_access(const CommandContext& context) {
  return relay_http::RelayAccess{context.app.config_dir, std::nullopt, context.account, context.relay_roots};
}

}  // namespace

async::Awaitable<Answer> sign_out(CommandContext context, CommandArgs) {
  auto leaving = lib::sign_out(context.app, context.state, context.gate);
  const Status left = co_await std::move(leaving);
  co_return null_or_error(left);
}

// `stop_node` reports no status here, so the answer is null once the wait is over.
async::Awaitable<Answer> stop_node(CommandContext context, CommandArgs) {
  auto stopping = lib::stop_node(context.app, context.state, context.gate);
  co_await std::move(stopping);
  co_return kNull;
}

// The first bad argument ends the command before anything is started. With both `deviceName` and
// `models` absent, the error names only `deviceName`.
async::Awaitable<Answer> start_node(CommandContext context, CommandArgs args) {
  Result<std::string> device_name = args.text("deviceName");
  if (!device_name) co_return std::move(device_name).error();
  Result<std::vector<std::string>> models = args.texts("models");
  if (!models) co_return std::move(models).error();
  // An absent or null `relayUrl` reaches `start_node` as an empty optional, which stays distinct
  // from an empty string.
  Result<std::optional<std::string>> relay_url = args.optional_text("relayUrl");
  if (!relay_url) co_return std::move(relay_url).error();
  auto starting = lib::start_node(context.app, context.state, context.gate, std::move(*device_name),
                                  std::move(*models), std::move(*relay_url));
  const Status started = co_await std::move(starting);
  co_return null_or_error(started);
}

// Discovery has no error branch here; whatever it found is written out as the answer.
async::Awaitable<Answer> discover_models(CommandContext context, CommandArgs) {
  auto discovering = lib::discover_models(context.runtime);
  const lib::ModelDiscovery found = co_await std::move(discovering);
  co_return lib::to_json(found);
}

async::Awaitable<Answer> device_auth_poll(CommandContext context, CommandArgs args) {
  Result<std::string> device_code = args.text("deviceCode");
  if (!device_code) co_return std::move(device_code).error();
  Result<std::uint64_t> interval = args.unsigned_integer("interval");
  if (!interval) co_return std::move(interval).error();
  Result<std::uint64_t> expires_in = args.unsigned_integer("expiresIn");
  if (!expires_in) co_return std::move(expires_in).error();
  // Both numbers are passed on as given, zero included, because the argument reader checks only
  // their type and 64-bit range. This command stays pending until the poll ends.
  auto polling = deviceauth::device_auth_poll(context.app.config_dir, std::move(*device_code), *interval,
                                              *expires_in, context.account);
  const Status approved = co_await std::move(polling);
  co_return null_or_error(approved);
}

async::Awaitable<Answer> device_auth_start(CommandContext context, CommandArgs) {
  auto starting = deviceauth::device_auth_start(context.account);
  Result<std::string> started = co_await std::move(starting);
  // The text is returned as it came, so `device_auth_start` must already deliver JSON.
  co_return started;
}

async::Awaitable<Answer> list_relay_activity(CommandContext context, CommandArgs) {
  relay_http::RelayAccess access = relay_access(context);
  auto listing = relay_http::list_relay_activity(std::move(access));
  Result<std::vector<relay_http::NodeActivityItem>> items = co_await std::move(listing);
  // The error is passed on before `items` is dereferenced, as a failed result has no list to
  // write.
  if (!items) co_return std::move(items).error();
  co_return relay_http::write_activity_items(*items);
}

async::Awaitable<Answer> list_capability_packs(CommandContext context, CommandArgs) {
  auto listing = plugins::capability_packs(context.plugins);
  const std::vector<plugins::CapabilityPack> packs = co_await std::move(listing);
  co_return plugins::write_capability_packs(packs);
}

async::Awaitable<Answer> install_capability_pack(CommandContext context, CommandArgs args) {
  Result<std::string> pack_id = args.text("packId");
  if (!pack_id) co_return std::move(pack_id).error();
  plugins::PackSetup setup{context.plugins, context.runtime};
  relay_http::RelayAccess access = relay_access(context);
  // The pack id is moved away here, so it must not be read afterwards. Success answers with a list
  // written in the same form as `list_capability_packs`, so the page can handle both replies
  // alike.
  auto installing = plugins::install_and_refresh(std::move(setup), std::move(access), std::move(*pack_id));
  Result<std::vector<plugins::CapabilityPack>> packs = co_await std::move(installing);
  if (!packs) co_return std::move(packs).error();
  co_return plugins::write_capability_packs(*packs);
}

async::Awaitable<Answer> inspect_runtime_binaries(CommandContext context, CommandArgs args) {
  Result<bool> refresh = args.optional_flag("refresh");
  if (!refresh) co_return std::move(refresh).error();
  // `refresh` is false when the page leaves it out, so only an explicit true asks for a refresh.
  auto resolving = runtime_binary::resolution(*refresh, context.runtime.discovery, context.runtime.cache);
  const runtime_binary::RuntimeBinaryResolution resolution = co_await std::move(resolving);
  co_return runtime_binary::to_json(resolution);
}

}  // namespace node_lib::commands::tasks
