// The fake relay's own promises that other tests lean on: the bounded frame wait names what did
// arrive, and the upload and file endpoints answer.
#include "fakes/fake_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/net/http_client.hpp"
#include "platform/net/websocket.hpp"
#include "testing/async_test.hpp"

namespace node_test {
namespace {

using namespace std::chrono_literals;
namespace platform = node_lib::platform;
using node_lib::Result;
using node_lib::Status;

TEST(FakeRelay, AFrameWaitThatRunsOutNamesWhatArrived) {
  FakeRelay relay(FakeRelayOptions{"tok", std::nullopt});
  const auto body = [&]() -> node_lib::async::Awaitable<void> {
    platform::WebSocketOptions options;
    // Matches the token in the relay's options; the upgrade header check at the end of the test
    // looks for it.
    options.bearer_token = "tok";
    auto connected = co_await platform::connect_websocket(relay.url(), options);
    if (!connected.ok()) {
      ADD_FAILURE() << connected.error.message();
      // ADD_FAILURE does not stop the test, and the ASSERT macros use a plain return, which a
      // coroutine may not contain. Hence the explicit co_return.
      co_return;
    }
    auto& [reader, writer] = *connected.connection;
    Status sent = co_await writer.send_text(R"({"type":"auth"})");
    EXPECT_TRUE(sent);
    // Not JSON, so it has no type to report and appears as "(no type)" in the list below.
    sent = co_await writer.send_text("plain");
    EXPECT_TRUE(sent);
    Result<RelayFrame> auth = co_await relay.next_frame("auth", 5s);
    EXPECT_TRUE(auth && auth->connection == 1 && !auth->binary);
    const Status both = co_await relay.wait_for_attempts(1, 1s);
    EXPECT_TRUE(both);
    // No ping is ever sent, so this wait has to run out; it is kept short because the test sits
    // through all of it.
    Result<RelayFrame> missing = co_await relay.next_frame("ping", 100ms);
    EXPECT_FALSE(missing);
    if (!missing) {
      // Each entry is the connection number and the frame's type. The auth frame is listed
      // although it was already taken, so the list covers arrivals, not just frames still unread.
      EXPECT_EQ(missing.error().message(), "no \"ping\" frame within 100 ms; frames so far: 1:auth 1:(no type)");
    }
    Result<RelayFrame> again = co_await relay.next_frame("auth", 100ms);
    EXPECT_FALSE(again) << "each frame is returned once";
    // Must come before the wait below, which needs connection 1 to end.
    writer.abort();
    const Status ended = co_await relay.wait_for_end(1, 5s);
    EXPECT_TRUE(ended);
  };
  ASSERT_TRUE(run_async(body()));
  EXPECT_EQ(relay.upgrades().at(0).header("Authorization"), "Bearer tok");
}

TEST(FakeRelay, UploadsAreRecordedAndFilesServed) {
  FakeRelay relay(FakeRelayOptions{"tok", std::nullopt});
  const std::string upload = relay.upload_url("job-1.png");
  const std::string file = relay.serve_file("in.wav", "RIFF", "audio/wav");
  const auto body = [&]() -> node_lib::async::Awaitable<void> {
    platform::HttpClient client;
    platform::HttpRequest post;
    post.method = "POST";
    post.url = upload;
    post.headers.push_back({"Content-Type", "image/png"});
    post.body = std::string("PNGDATA");
    Result<platform::HttpResponse> answered = co_await client.send(post);
    if (!answered) {
      ADD_FAILURE() << answered.error().message();
      co_return;
    }
    EXPECT_EQ(answered->status(), 200u);
    Result<std::string> reply = co_await answered->read_text();
    // With the raw strings joined, the reply is a JSON object whose media_url is the address the
    // relay gives for the uploaded name.
    EXPECT_EQ(reply ? *reply : "", R"({"media_url":")" + relay.file_url("job-1.png") + R"("})");

    platform::HttpRequest get;
    get.url = file;
    Result<platform::HttpResponse> fetched = co_await client.send(get);
    if (!fetched) {
      ADD_FAILURE() << fetched.error().message();
      co_return;
    }
    EXPECT_EQ(fetched->header("Content-Type"), "audio/wav");
    Result<std::string> content = co_await fetched->read_text();
    // A failed read is compared as an empty string, so it shows up as a mismatch with "RIFF"
    // instead of dereferencing an error.
    EXPECT_EQ(content ? *content : "", "RIFF");
  };
  ASSERT_TRUE(run_async(body()));
  const auto uploads = relay.uploads();
  // Two requests were made, but the download does not count as an upload. The size is asserted
  // before the first entry is used.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "PNGDATA");
  EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
}

}  // namespace
}  // namespace node_test
