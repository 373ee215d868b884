/*
 * Plays the relay's side of the WebSocket protocol for tests. Each TCP connection runs
 * Impl::serve, which picks up the current answer mode, checks the upgrade and then reads frames,
 * runs queued commands or both. What happens is recorded in Impl under one mutex, and each change
 * bumps a watch counter. The wait functions sleep on that counter and look at the records again
 * until their condition holds or the time is up. Commands travel the other way, through a queue
 * held by the newest connection. Uploads and files are served by a separate HTTP server.
 */
#include "fakes/fake_relay.hpp"

#include "fakes/loopback_core.hpp"
#include "fakes/ws_tls_teardown.hpp"
#include "support/queue.hpp"
#include "support/race.hpp"
#include "support/timer.hpp"
#include "support/watch.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <map>
#include <mutex>

namespace node_test {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace async = node_lib::async;
using namespace loopback;
using node_lib::Error;
using node_lib::Result;
using node_lib::Status;

namespace {

// One order from the test to a connection. Only text and binary use data; close and drop leave it
// empty.
struct Command {
  enum class Kind { text, binary, close, drop };
  Kind kind = Kind::text;
  std::string data;
};

// Parsing runs with exceptions off, so bad JSON gives a discarded value, which is not an object
// and yields nothing. {"type":"ping"} yields ping, while {"type":5} and ["type"] yield nothing.
std::optional<std::string> type_of(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("type");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB. A longer message fails the read,
// which read_frames records as code 1006.
constexpr std::size_t kMaxMessage = 64u << 20;

}  // namespace

nlohmann::json RelayFrame::json() const {
  if (binary) return nullptr;
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
  // A discarded parse result becomes a plain null, so callers get an ordinary JSON value even for
  // text that is not JSON.
  return doc.is_discarded() ? nlohmann::json(nullptr) : doc;
}

// State shared by the server's coroutines and the test's calls. The mutex guards the answer mode,
// the counters, the vectors, the cursors and the upload reply; options is set before the core
// starts and is only read by serve.
struct FakeRelay::Impl {
  // Entries are added and never removed, so connection number n stays at position n - 1 for the
  // life of the relay, also after it has ended.
  struct Connection {
    async::UnboundedSender<Command> commands;
    bool ended = false;
    std::optional<RelayClose> close;
  };

  FakeRelayOptions options;
  mutable std::mutex mutex;
  UpgradeAnswer answer = UpgradeAnswer::accept;
  unsigned refuse_status = 0;
  std::size_t attempts = 0;
  std::size_t pings = 0;
  std::vector<RecordedRequest> upgrades;
  std::vector<RelayFrame> frames;
  std::vector<Connection> connections;
  std::map<std::string, std::size_t> cursors;  // per type: where the next search starts
  std::optional<ServerReply> upload_reply;
  async::WatchSender<std::uint64_t> changes = async::make_watch<std::uint64_t>(0).first;
  std::unique_ptr<ServerCore> core;

  // Call this after releasing the mutex: a woken waiter takes the same mutex to check its
  // condition. The number itself has no meaning, only that it changed.
  void changed() {
    changes.send_modify([](std::uint64_t& v) { ++v; });
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    UpgradeAnswer how = UpgradeAnswer::accept;
    unsigned status = 0;
    {
      // Mode and status are copied together, so a later call to answer cannot change how this
      // connection is treated.
      std::lock_guard lock(mutex);
      ++attempts;
      how = answer;
      status = refuse_status;
    }
    changed();
    if (how == UpgradeAnswer::hang) {
      // The coroutine owns the stream, so sleeping here keeps the TCP connection open with nothing
      // read. It counts as an attempt but appears neither in upgrades nor in connections.
      co_await sleep_for(std::chrono::hours(1));
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple); ec) co_return;
    // The ten seconds cover only the upgrade request. Left running, the deadline would later cut
    // off a WebSocket connection that is merely quiet.
    beast::get_lowest_layer(stream).expires_never();
    RecordedRequest rec;
    record_head(rec, req);
    {
      std::lock_guard lock(mutex);
      // Recorded before the token check, so refused upgrades can be inspected too.
      upgrades.push_back(rec);
    }
    changed();
    std::optional<unsigned> forced;
    if (how == UpgradeAnswer::refuse) forced = status;
    const unsigned refuse = upgrade_refusal(req, rec, forced, options.access_token);
    if (refuse != 0) {
      co_await refuse_upgrade(stream, refuse);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(kMaxMessage);
    if (auto [ec] = co_await ws.async_accept(req, kUseTuple); ec) co_return;
    // Beast calls this from inside its read operations, so pings go uncounted while nothing reads,
    // as with stop_reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard lock(mutex);
        ++pings;
      }
      changed();
    });
    auto [commands_tx, commands_rx] = async::make_unbounded_queue<Command>();
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      connections.push_back({commands_tx, false, std::nullopt});
      // Taken after the push, so the first connection gets 1. Keep the number and not a reference,
      // since a later push may move the entries.
      index = connections.size();
    }
    // Gives up the local sender, leaving the one in the connection entry, which is cleared when
    // the connection ends.
    commands_tx.reset();
    changed();
    if (how == UpgradeAnswer::close) {
      co_await ws.async_close(websocket::close_code::normal, kUseTuple);
    } else if (how == UpgradeAnswer::drop) {
      beast::get_lowest_layer(ws).close();
    } else if (how == UpgradeAnswer::stop_reading) {
      // A small buffer, so that what the node sends soon waits on its side, unacknowledged, long
      // before its writes would have to wait as well.
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::receive_buffer_size(4096), ignored);
      auto executing = execute(&ws, &commands_rx);
      co_await std::move(executing);
    } else {
      auto reading = read_frames(&ws, index);
      auto executing = execute(&ws, &commands_rx);
      // Reading ends on a close or an error, executing on a failed write or a drop. Either one
      // finishing is enough to end the connection.
      co_await async::first_of(std::move(reading), std::move(executing));
    }
    {
      std::lock_guard lock(mutex);
      // Setting the flag under the mutex makes command refuse from here on, and the change that
      // follows wakes wait_for_end.
      connections[index - 1].ended = true;
      connections[index - 1].commands.reset();
    }
    changed();
  }

  template <typename Ws>
  asio::awaitable<void> read_frames(Ws* ws, std::size_t index) {
    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws->async_read(message, kUseTuple);
      if (ec) {
        RelayClose close;
        if (ec == websocket::error::closed) {
          close.code = ws->reason().code;
          close.reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
        } else {
          close.code = 1006;  // gone without a close frame
        }
        {
          std::lock_guard lock(mutex);
          // Counts this connection's frames alone. If connection 1 sent three and connection 2
          // sent two, closing 2 records 2. The reader has stored its last frame by now, so the
          // number is final.
          for (const RelayFrame& f : frames) close.frames_before += f.connection == index ? 1 : 0;
          connections[index - 1].close = std::move(close);
        }
        changed();
        co_return;
      }
      RelayFrame frame;
      frame.connection = index;
      frame.binary = !ws->got_text();
      frame.data = beast::buffers_to_string(message.data());
      if (!frame.binary) frame.type = type_of(frame.data);
      frame.at = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
      }
      changed();
    }
  }

  // Runs the test's commands; a close leaves the reading to the reader, which sees the answer.
  template <typename Ws>
  asio::awaitable<void> execute(Ws* ws, async::QueueReceiver<Command>* commands) {
    for (;;) {
      std::optional<Command> command = co_await commands->receive();
      if (!command) co_return;
      switch (command->kind) {
        case Command::Kind::text:
        case Command::Kind::binary: {
          // Sets the opcode for the next message, so it must be chosen anew before each write.
          ws->binary(command->kind == Command::Kind::binary);
          auto [ec, n] = co_await ws->async_write(asio::buffer(command->data), kUseTuple);
          if (ec) co_return;
          break;
        }
        case Command::Kind::close: {
          auto [ec] = co_await ws->async_close(websocket::close_code::normal, kUseTuple);
          if (ec) co_return;
          break;
        }
        case Command::Kind::drop:
          beast::get_lowest_layer(*ws).close();
          co_return;
      }
    }
  }

  // Looks at the newest connection only: once that has ended the result is false, even if an older
  // one is still open. The sender is copied under the lock and used outside it. True means that
  // the command was queued, not that the node received it.
  bool command(Command c) {
    async::UnboundedSender<Command> to;
    {
      std::lock_guard lock(mutex);
      if (connections.empty() || connections.back().ended) return false;
      to = connections.back().commands;
    }
    return to.send(std::move(c));
  }

  // Checks first and waits second, so a condition that already holds succeeds even with a limit of
  // 0. Many changes may wake it without meeting the condition, so the remaining time is worked out
  // again from one fixed deadline. The functions must not be called with the mutex held, as they
  // lock it themselves.
  async::Awaitable<Status> wait_until(std::function<bool()> done, std::chrono::milliseconds limit,
                                      std::function<std::string()> describe) {
    // Subscribing comes before the first check, so that a change between the check and the wait is
    // not missed.
    auto rx = changes.subscribe();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) co_return Status{};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return Error(describe());
      auto waiting = rx.changed();
      const std::optional<bool> woke = co_await async::with_timeout(deadline - now, std::move(waiting));
      (void)woke;  // either way: look again, then at the deadline
    }
  }
};

// The HTTP server copies the TLS identity in the initializer list, before the body moves options
// away. The core starts last, because its connections use the options at once.
FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_unique<Impl>()), http_(ServerOptions{options.tls}) {
  impl_->options = std::move(options);
  impl_->core = serve_with(impl_->options.tls, impl_.get());
}

// The core goes first, while the mutex and the records that its connections use still exist.
FakeRelay::~FakeRelay() { impl_->core.reset(); }

std::string FakeRelay::url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->core->port()) +
         "/agent";
}

// Takes effect for TCP connections that start later. One that is already open but has not yet sent
// its upgrade keeps the earlier answer.
void FakeRelay::answer(UpgradeAnswer answer, unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = answer;
  impl_->refuse_status = status;
}

bool FakeRelay::send_text(std::string text) { return impl_->command({Command::Kind::text, std::move(text)}); }
bool FakeRelay::send_binary(std::string data) { return impl_->command({Command::Kind::binary, std::move(data)}); }
bool FakeRelay::close() { return impl_->command({Command::Kind::close, {}}); }
bool FakeRelay::drop() { return impl_->command({Command::Kind::drop, {}}); }

std::vector<RelayFrame> FakeRelay::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<RecordedRequest> FakeRelay::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

std::size_t FakeRelay::attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempts;
}

std::size_t FakeRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::optional<RelayClose> FakeRelay::close_of(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  if (connection < 1 || connection > impl_->connections.size()) return std::nullopt;
  return impl_->connections[connection - 1].close;
}

// An unknown number, including 0, gives false, so wait_for_end can be started before the
// connection exists.
bool FakeRelay::connection_ended(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return connection >= 1 && connection <= impl_->connections.size() && impl_->connections[connection - 1].ended;
}

// Frames that arrived before the call count as well. With hello, log, hello received, two calls
// for hello return positions 0 and 2, and a call for log still finds position 1, since each type
// has its own cursor. Binary frames have no type and never match. A timeout leaves the cursor
// where it was.
async::Awaitable<Result<RelayFrame>> FakeRelay::next_frame(std::string type, std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  std::optional<RelayFrame> found;
  auto find = [&impl, &type, &found]() {
    std::lock_guard lock(impl.mutex);
    std::size_t& from = impl.cursors[type];
    for (std::size_t i = from; i < impl.frames.size(); ++i) {
      if (impl.frames[i].type == type) {
        found = impl.frames[i];
        from = i + 1;
        return true;
      }
    }
    return false;
  };
  auto describe = [&impl, &type, limit]() {
    std::lock_guard lock(impl.mutex);
    std::string text = "no \"" + type + "\" frame within " + std::to_string(limit.count()) + " ms; frames so far:";
    if (impl.frames.empty()) text += " none";
    for (const RelayFrame& f : impl.frames) {
      const std::string kind = f.binary ? std::string("(binary)") : f.type.value_or("(no type)");
      text += " " + std::to_string(f.connection) + ":" + kind;
    }
    return text;
  };
  auto waiting = impl.wait_until(find, limit, describe);
  Status arrived = co_await std::move(waiting);
  if (!arrived) co_return std::move(arrived).error();
  co_return std::move(*found);
}

// The lambdas hold this, so the relay must outlive the returned awaitable. The message reads the
// count afresh when the time is up.
async::Awaitable<Status> FakeRelay::wait_for_attempts(std::size_t count, std::chrono::milliseconds limit) {
  auto enough = [this, count] { return attempts() >= count; };
  auto describe = [this, count] {
    return "expected " + std::to_string(count) + " connection attempts, saw " + std::to_string(attempts());
  };
  auto waiting = impl_->wait_until(enough, limit, describe);
  co_return co_await std::move(waiting);
}

async::Awaitable<Status> FakeRelay::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) {
  auto enough = [this, count] { return connections() >= count; };
  auto describe = [this, count] {
    return "expected " + std::to_string(count) + " WebSocket connections, saw " + std::to_string(connections());
  };
  auto waiting = impl_->wait_until(enough, limit, describe);
  co_return co_await std::move(waiting);
}

async::Awaitable<Status> FakeRelay::wait_for_end(std::size_t connection, std::chrono::milliseconds limit) {
  auto ended = [this, connection] { return connection_ended(connection); };
  auto describe = [connection] { return "connection " + std::to_string(connection) + " did not end"; };
  auto waiting = impl_->wait_until(ended, limit, describe);
  co_return co_await std::move(waiting);
}

std::size_t FakeRelay::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

async::Awaitable<Status> FakeRelay::wait_for_pings(std::size_t count, std::chrono::milliseconds limit) {
  auto seen = [this, count] { return pings() >= count; };
  auto describe = [this, count] {
    return std::to_string(pings()) + " ping(s) instead of " + std::to_string(count);
  };
  auto waiting = impl_->wait_until(seen, limit, describe);
  co_return co_await std::move(waiting);
}

// For a.png the path is /upload/a.png and the default answer names /files/a.png, which exists only
// once serve_file has registered it. The reply is looked up per request, so set_upload_reply also
// affects URLs handed out earlier, and one reply serves all names.
std::string FakeRelay::upload_url(std::string_view name) {
  const std::string path = "/upload/" + std::string(name);
  const std::string served = file_url(name);
  Impl* impl = impl_.get();
  http_.on(path, [impl, served](const RecordedRequest&) {
    std::lock_guard lock(impl->mutex);
    if (impl->upload_reply) return *impl->upload_reply;
    return ServerReply::text(200, nlohmann::json{{"media_url", served}}.dump(), "application/json");
  });
  return http_.url(path);
}

void FakeRelay::set_upload_reply(ServerReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_reply = std::move(reply);
}

std::string FakeRelay::serve_file(std::string_view name, std::string content, std::string content_type) {
  const std::string path = "/files/" + std::string(name);
  http_.on(path, [content = std::move(content), content_type = std::move(content_type)](const RecordedRequest&) {
    return ServerReply::text(200, content, content_type);
  });
  return http_.url(path);
}

std::string FakeRelay::file_url(std::string_view name) const { return http_.url("/files/" + std::string(name)); }

std::vector<RecordedRequest> FakeRelay::uploads() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : http_.requests()) {
    // The path prefix decides, which leaves out requests for served files.
    if (r.path.starts_with("/upload/")) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace node_test
