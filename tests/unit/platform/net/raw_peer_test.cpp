// The HTTP and WebSocket clients against a peer that writes raw bytes: interim answers are skipped,
// and every malformed, oversized or unfinished answer is refused with its own text, not by the clock.
#include "platform/net/http_client.hpp"
#include "platform/net/websocket.hpp"

#include "fakes/raw_server.hpp"
#include "testing/async_test.hpp"

#include <gmock/gmock.h>

namespace node_lib::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node_test::RawReply;
using node_test::RawServer;
using node_test::run_async;
using node_test::ws_frame;
using node_test::ws_frame_header;
using node_test::WsOpcode;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough that a refusal by the clock cannot pass for one by the check.
constexpr auto kClientLimit = 30s;
// Shorter than the client's own limit, so a client that hangs is stopped here first and reported
// as "did not finish", which matches none of the expected texts.
constexpr auto kTestLimit = 20s;

// Each piece is a write of its own, which lets a test choose where the stream is split. With
// `hold_open` the connection stays up after the last piece, so the client cannot take the end of
// the stream for an answer.
RawReply writes(std::vector<std::string> pieces, bool hold_open = false) {
  RawReply reply;
  reply.writes = std::move(pieces);
  reply.hold_open = hold_open;
  return reply;
}

struct HttpOutcome {
  std::string error;  // empty on success
  unsigned status = 0;
  std::string body;
};

// Makes a new client for each call, so no connection or state is carried over from an earlier
// request.
HttpOutcome get(const RawServer& server, std::string method = "GET", std::vector<HttpHeader> headers = {}) {
  // The coroutine uses this lambda's captures after each suspension, so the lambda stays a named
  // local until run_async has returned.
  auto task = [&]() -> asio::awaitable<HttpOutcome> {
    HttpClientOptions options;
    options.timeout = kClientLimit;
    const HttpClient client(options);
    HttpRequest request;
    request.method = method;
    request.url = server.url("http", "/x");
    request.headers = headers;
    HttpOutcome out;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      out.error = response.error().message();
      co_return out;
    }
    out.status = response->status();
    auto body = co_await response->read_text();
    // A refusal may come with the head or only while the body is read. Both end up in `error`, so
    // the tests need not know which; in the second case the status is already set.
    if (!body) {
      out.error = body.error().message();
      co_return out;
    }
    out.body = std::move(*body);
    co_return out;
  };
  auto result = run_async(task(), kTestLimit);
  return result ? std::move(*result) : HttpOutcome{"did not finish", 0, ""};
}

// The length 6 is that of "answer", so the body is complete without waiting for the connection to
// close.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nanswer";

TEST(RawHttpPeer, InterimHeadsBeforeTheAnswerAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  // The pieces vary where one head ends and the next begins: in the same write, in separate
  // writes, and in the middle of a status line and of a field name. The client must keep what it
  // read past an interim head, since that can be the start of the real answer.
  const std::vector<Case> cases = {
      {"100 Continue", {"HTTP/1.1 100 Continue\r\n\r\n" + kAnswer}},
      {"103 Early Hints", {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + kAnswer}},
      {"several, in separate writes",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", kAnswer}},
      {"split inside a head", {"HTTP/1.1 100 Cont", "inue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le", "ngth: 6\r\n\r\nanswer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(writes(c.pieces));
    HttpOutcome out = get(server);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, "answer");
  }
  // The answer to a HEAD request has no body, also after an interim head.
  RawServer head(writes({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"}));
  HttpOutcome out = get(head, "HEAD");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.status, 204u);
}

TEST(RawHttpPeer, SwitchingProtocolsAnswersOnlyAnUpgradeRequest) {
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n";
  // The connection is held open, so the refusal of the first request comes from the status and not
  // from the stream ending.
  RawServer server(writes({switching}, true));
  HttpOutcome plain = get(server);
  EXPECT_THAT(plain.error, HasSubstr("unexpected 101 Switching Protocols from http://127.0.0.1:"));

  // With the Upgrade fields sent, the same 101 is the final answer and not an interim one to skip.
  // It has no body, so reading the text must finish at once although the connection stays open.
  HttpOutcome asked = get(server, "GET", {{"Upgrade", "other"}, {"Connection", "Upgrade"}});
  ASSERT_EQ(asked.error, "");
  EXPECT_EQ(asked.status, 101u);
}

TEST(RawHttpPeer, MalformedOversizedAndUnfinishedAnswersAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // False just where the end of the stream is itself the fault: no answer, a chunk cut short, a
    // body shorter than its length. Elsewhere the peer stays connected, so the client has to
    // refuse on what it has read.
    bool hold_open;
    const char* error;
  };
  // Chunk sizes are hexadecimal: "10" announces 16 bytes, of which the case sends 5. The
  // overflowing size has more than sixteen digits and so does not fit in 64 bits.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"no answer at all", {}, false, "error reading response from http://127.0.0.1:"},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, true, "bad version"},
      {"status not a number", {"HTTP/1.1 2x0 OK\r\n\r\n"}, true, "bad status"},
      {"field without a colon", {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}, true, "bad field"},
      {"bare line feeds", {"HTTP/1.1 200 OK\nContent-Length: 0\n\n"}, true, "bad reason"},
      {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, true,
       "multiple Content-Length"},
      {"length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n"}, true, "bad Content-Length"},
      {"endless interim heads", {[] {
         // Forty heads of 28 bytes are only 1120 bytes in all, far below the sizes used in the
         // oversized cases, so it is their number that gets refused.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "HTTP/1.1 103 Early Hints\r\n\r\n";
         return s;
       }()},
       true, "too many interim responses from http://127.0.0.1:"},
      {"oversized header", {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n"}, true,
       "header limit exceeded"},
      {"head that never ends", {"HTTP/1.1 200 OK\r\n" + std::string(64 * 1024, 'a')}, true,
       "header limit exceeded"},
      {"chunk size not hex", {chunked + "zz\r\nhello\r\n0\r\n\r\n"}, true, "bad chunk"},
      {"chunk size overflows", {chunked + "fffffffffffffffffffff\r\n"}, true, "bad chunk"},
      {"chunk data without its line end", {chunked + "5\r\nhelloXX0\r\n\r\n"}, true, "bad chunk"},
      {"chunk cut short", {chunked + "10\r\nhello"}, false, "partial message"},
      {"chunk size line that never ends", {chunked + "5;" + std::string(3 << 20, 'e')}, true, "buffer overflow"},
      {"trailer that never ends", {chunked + "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(3 << 20, 't')}, true,
       "buffer overflow"},
      {"body shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, false,
       "partial message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(writes(c.pieces, c.hold_open));
    // Without the expected failure the error would be empty or "did not finish", and neither
    // contains any of the texts in the table.
    HttpOutcome out = get(server);
    EXPECT_THAT(out.error, HasSubstr(c.error));
    EXPECT_THAT(out.error, Not(HasSubstr("timed out")));
  }
}

struct WsOutcome {
  // Messages that arrived before a failure are kept, so a test can tell whether part of a broken
  // message was handed out.
  std::vector<std::string> messages;
  std::string error;   // empty when the peer closed cleanly
  // Set only when a read reports the peer's close, so it is never true together with an error.
  // Both a failed connect and a test that ran out of time leave it false.
  bool closed = false;
};

// Connects (over TLS when a root is given), then reads until the peer closes or a read fails.
WsOutcome read_all(const RawServer& server, std::chrono::milliseconds handshake_timeout = 5s,
                   std::optional<std::string> root_pem = std::nullopt) {
  auto task = [&]() -> asio::awaitable<WsOutcome> {
    WsOutcome out;
    WebSocketOptions options;
    options.handshake_timeout = handshake_timeout;
    if (root_pem) options.roots = TlsRoots::from_pem(*root_pem);
    auto connected = co_await connect_websocket(server.url(root_pem ? "wss" : "ws", "/agent"), options);
    if (!connected.ok()) {
      // The prefix separates a failed handshake from a failed read, whose text is passed on
      // unchanged.
      out.error = "connect: " + connected.error.message();
      co_return out;
    }
    // A reference into `connected`, which stays alive in the coroutine's frame until the loop
    // returns.
    auto& reader = connected.connection->reader;
    for (;;) {
      auto message = co_await reader.read();
      // The result has two levels: an empty outer one is an error, an empty inner one is the
      // peer's close. The outer one must be tested first, as the inner does not exist after an
      // error.
      if (!message) {
        out.error = message.error().message();
        co_return out;
      }
      if (!*message) {
        out.closed = true;
        co_return out;
      }
      out.messages.push_back((*message)->data);
    }
  };
  auto result = run_async(task(), kTestLimit);
  return result ? std::move(*result) : WsOutcome{{}, "did not finish", false};
}

// Holds the connection open by default, unlike writes(), because a bad frame has to be refused
// without help from the end of the stream.
RawReply upgraded(std::vector<std::string> frames, bool hold_open = true) {
  RawReply reply = writes(std::move(frames), hold_open);
  reply.websocket_upgrade = true;
  return reply;
}

std::string close_frame(unsigned code) {
  // The code goes out with its high byte first: 1000 is 0x03e8 and becomes 03 e8. The braces make
  // a string of these two characters; parentheses would select the constructor that takes a count
  // and a character.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return ws_frame(WsOpcode::close, payload);
}

TEST(RawWebSocketPeer, FragmentedMessagesAreJoined) {
  // A text message split into three frames, its UTF-8 split between them, with a ping in between.
  const std::string text = "gr\xc3\xbc\xc3\x9f";
  // The six bytes are cut after 3 and after 5: "g r c3", "bc c3" and "9f". Both two-byte
  // characters are split, so no fragment but the last ends on a whole character, and UTF-8 has to
  // be checked across frames.
  RawServer server(upgraded({ws_frame(WsOpcode::text, text.substr(0, 3), false),
                             ws_frame(WsOpcode::ping, "p"),
                             ws_frame(WsOpcode::continuation, text.substr(3, 2), false),
                             ws_frame(WsOpcode::continuation, text.substr(5), true), close_frame(1000)},
                            false));
  WsOutcome out = read_all(server);
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.closed);
  // One message and not three, and the ping between the fragments neither ends it nor shows up as
  // a message.
  EXPECT_EQ(out.messages, std::vector<std::string>{text});
}

TEST(RawWebSocketPeer, BadFramesAreRefusedWhileThePeerStaysOpen) {
  struct Case {
    const char* name;
    // Headers made by hand set bits that a proper frame would not. In 0x83 the top bit marks a
    // final frame and 3 is a reserved opcode; 0xc1 is a final text frame with the first reserved
    // bit set as well.
    std::vector<std::string> frames;
    const char* error;
  };
  // The length cases keep only the first header byte and write the length themselves: 7e 00 05
  // spends 16 bits on 5, which fits in the short form. Those strings are built with an explicit
  // size, because a zero byte would otherwise end them. For the size limit, (64 << 20) + 1 is
  // 67108865, one byte too many, and two fragments of 33 MiB pass it only when added up: 66 MiB
  // against 64.
  const std::vector<Case> cases = {
      {"masked by the server", {ws_frame(WsOpcode::text, "hi", true, true)}, "The WebSocket frame was masked"},
      {"reserved opcode", {ws_frame_header(0x83, 0)}, "illegal opcode"},
      {"reserved bits", {ws_frame_header(0xc1, 2) + "hi"}, "illegal reserved bits"},
      {"text that is not UTF-8", {ws_frame(WsOpcode::text, "ok \xff\xfe")}, "not valid utf8"},
      {"UTF-8 broken across fragments",
       {ws_frame(WsOpcode::text, "a\xc3", false), ws_frame(WsOpcode::continuation, "b", true)},
       "not valid utf8"},
      {"UTF-8 cut off by an empty last fragment",
       {ws_frame(WsOpcode::text, "a\xc3", false), ws_frame(WsOpcode::continuation, "", true)},
       "text message is not valid UTF-8"},
      {"continuation without a start", {ws_frame(WsOpcode::continuation, "x")}, "continuation frame was unexpected"},
      {"new message inside a fragmented one",
       {ws_frame(WsOpcode::text, "a", false), ws_frame(WsOpcode::text, "b")},
       "data frame was unexpected"},
      {"fragmented ping", {ws_frame(WsOpcode::ping, "p", false)}, "control frame was fragmented"},
      {"oversized ping", {ws_frame(WsOpcode::ping, std::string(200, 'p'))}, "control frame size was invalid"},
      {"length not in its shortest form", {ws_frame_header(0x81, 0) .substr(0, 1) + std::string("\x7e\x00\x05", 3) + "hello"},
       "frame size was not canonical"},
      {"length with its top bit set",
       {ws_frame_header(0x82, 0).substr(0, 1) + std::string("\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 9) + "x"},
       "exceeded the locally configured limit"},
      {"frame above the message limit", {ws_frame_header(0x82, (64u << 20) + 1) + "x"},
       "a message of 67108865 bytes or more exceeded the locally configured limit of 67108864 bytes"},
      {"frame far above the message limit", {ws_frame_header(0x82, (256u << 20) + 1)},
       "a message of more than 268435456 bytes exceeded the locally configured limit"},
      {"fragments above the message limit",
       {ws_frame(WsOpcode::binary, std::string(33u << 20, 'a'), false), ws_frame_header(0x00, 33u << 20) + "x"},
       "exceeded the locally configured limit"},
      {"close with a reserved code", {close_frame(1005)}, "close frame reason code was invalid"},
      {"close with one byte", {ws_frame(WsOpcode::close, "x")}, "close frame payload size was invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(upgraded(c.frames));
    WsOutcome out = read_all(server);
    // This text belongs to a read, which shows that the upgrade succeeded and the frame itself was
    // refused.
    EXPECT_THAT(out.error, HasSubstr("WebSocket read from ws://127.0.0.1:"));
    EXPECT_THAT(out.error, HasSubstr(c.error));
    EXPECT_THAT(out.error, Not(HasSubstr("timed out")));
    // Nothing of the refused message may be handed out, not even a first fragment that was valid
    // on its own.
    EXPECT_TRUE(out.messages.empty());
  }
}

TEST(RawWebSocketPeer, APeerThatNeverEndsTheConnectionCannotHoldTheRead) {
  // The client answers the broken frame with a close frame and ends its side; this peer never ends
  // its own, so the wait for it is cut off at the handshake time-out.
  struct Case {
    const char* name;
    std::string frames;
    const char* error;  // none: a clean close
  };
  const std::vector<Case> cases = {
      {"broken frame", ws_frame_header(0x83, 0), "illegal opcode"},
      {"close frame", close_frame(1000), nullptr},
  };
  const auto ca = node_test::make_test_ca();
  // Over TLS the close has a layer more to shut down, and that wait needs the same bound.
  for (const bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (secure ? " over TLS" : ""));
      RawReply reply = upgraded({c.frames});
      reply.deaf = true;
      RawServer server(reply, secure ? std::optional(ca.server) : std::nullopt);
      // One second in place of the default five keeps each round short. The time-out passed for
      // the handshake also bounds the wait at the close, and it must stay well below kTestLimit
      // for the outcome to be seen.
      WsOutcome out = read_all(server, 1s, secure ? std::optional(ca.root_pem) : std::nullopt);
      // Cutting off the wait must not change the outcome: the broken frame is still reported by
      // its own text, and a proper close still counts as clean.
      if (c.error) {
        EXPECT_THAT(out.error, HasSubstr(c.error));
      } else {
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.closed);
      }
    }
  }
}

TEST(RawWebSocketPeer, AConnectionEndingInsideAMessageIsAnError) {
  struct Case {
    const char* name;
    std::string frames;
  };
  // The first case announces 100 bytes and sends 9. The second sends a complete frame without the
  // final mark, so the frame is whole but the message is not.
  const std::vector<Case> cases = {
      {"frame cut short", ws_frame_header(0x82, 100) + "only part"},
      {"fragmented message never finished", ws_frame(WsOpcode::text, "first part", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the peer does end the connection, since that end is what the client has to judge.
    RawServer server(upgraded({c.frames}, false));
    WsOutcome out = read_all(server);
    EXPECT_FALSE(out.closed);
    EXPECT_THAT(out.error, HasSubstr("WebSocket connection to ws://127.0.0.1:"));
    EXPECT_THAT(out.error, HasSubstr("ended inside a message"));
    // The part that did arrive is dropped along with the message and not handed out as a shorter
    // one.
    EXPECT_TRUE(out.messages.empty());
  }
  // Between two messages, the end of the stream is the peer's way of closing.
  RawServer server(upgraded({ws_frame(WsOpcode::text, "whole")}, false));
  // No close frame is sent here. The only difference from the cases above is that no message was
  // under way when the stream ended.
  WsOutcome out = read_all(server);
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.messages, std::vector<std::string>{"whole"});
}

}  // namespace
}  // namespace node_lib::platform
