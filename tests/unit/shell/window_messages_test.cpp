// The window link's messages: each one of the table written and read back, the texts a peer's
// message is refused with, and frames cut from bytes however the socket delivers them, with the
// frame size limit.
#include "shell/window_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node_lib::window_messages {
namespace {

// Two checks stand in for comparing the records field by field. The same variant index shows that
// the text was read as the same kind of message, and encoding the read record again shows that its
// fields came through. A field that encode drops would slip past both, so literal texts are
// compared after the loop.
TEST(WindowMessages, EveryMessageOfTheTableReadsBackAsWritten) {
  const std::vector<FromWindow> from_window{
      Ready{},
      Invoke{.id = 7, .command = "start_node", .args = {{"deviceName", "desk"}, {"models", nlohmann::json::array()}}},
      Listen{.id = 8, .event = "node:status"},
      Autostart{.id = 9, .action = AutostartAction::disable},
      CloseRequested{},
      Hidden{.shows = 3},
      Quit{},
      CheckForUpdates{},
      Warning{.message = "the page stopped"},
  };
  for (const FromWindow& message : from_window) {
    const std::string text = encode(message);
    Result<FromWindow> read = decode_from_window(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(read->index(), message.index()) << text;
    EXPECT_EQ(encode(*read), text);
  }
  // Literal texts pin the spelling and the key order. The round trip alone would also pass if
  // encode and decode agreed on a wrong name.
  EXPECT_EQ(encode(Invoke{.id = 7, .command = "node_running", .args = nlohmann::json::object()}),
            R"({"type":"invoke","id":7,"command":"node_running","args":{}})");
  EXPECT_EQ(encode(Hidden{.shows = 2}), R"({"type":"hidden","shows":2})");
  EXPECT_EQ(encode(Warning{.message = "gone"}), R"({"type":"warning","message":"gone"})");

  // Show stands here with and without a token, since an unset token is left out of the text. The
  // Reply has to stay at index 6, where the check on its answer's bytes picks it out by number.
  const std::vector<ToWindow> to_window{
      Show{.token = "startup_TIME42"},
      Show{},
      Focus{.token = "token"},
      Hide{},
      Exit{},
      UpdateItem{},
      Reply{.id = 7, .answer = R"({"ok":true,"value":{"b":1,"a":2}})"},
      Event{.name = "node:status", .payload = R"({"connected":true,"message":"online","running":true})"},
  };
  for (const ToWindow& message : to_window) {
    const std::string text = encode(message);
    Result<ToWindow> read = decode_to_window(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(read->index(), message.index()) << text;
    EXPECT_EQ(encode(*read), text);
  }
  EXPECT_EQ(encode(Show{}), R"({"type":"show"})");
  // A reply's answer is passed on byte for byte: the record keeps its key order.
  EXPECT_EQ(std::get<Reply>(*decode_to_window(encode(to_window[6]))).answer, R"({"ok":true,"value":{"b":1,"a":2}})");
}

TEST(WindowMessages, AMessageOutsideTheTableOrWithoutItsFieldsIsRefusedWithItsReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Type names are matched with their case and for this direction only, so `Quit` and `show` are
  // both unknown here. Once the type is known, the fault names the message and then the field
  // reader's own reason. The last text is 14 characters long and lacks its closing brace, hence
  // column 14.
  const Case from_window[] = {
      {R"({"type":"rm_rf","path":"/"})", R"(unknown message type "rm_rf")"},
      {R"({"type":"Quit"})", R"(unknown message type "Quit")"},
      {R"({"type":"show"})", R"(unknown message type "show")"},  // the node's, not the window's
      {R"({"type":"invoke","id":1,"args":{}})", "message `invoke`: missing field `command`"},
      {R"({"type":"invoke","id":-1,"command":"x","args":{}})",
       "message `invoke`: invalid value: integer `-1`, expected u64"},
      {R"({"type":"autostart","id":1,"action":"delete"})",
       "message `autostart`: unknown variant `delete`, expected one of `is_enabled`, `enable`, `disable`"},
      {R"({"type":"hidden"})", "message `hidden`: missing field `shows`"},
      {R"({"type":"warning"})", "message `warning`: missing field `message`"},
      {R"({"kind":"invoke"})", "a message names its type"},
      {R"({"type":7})", "a message names its type"},
      {R"(["quit"])", "a message is a JSON object"},
      {R"({"type":"quit")", "not JSON: EOF while parsing an object at line 1 column 14"},
  };
  for (const Case& c : from_window) {
    Result<FromWindow> read = decode_from_window(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.reason) << c.text;
  }
  // An event's payload is a string that must itself hold exactly one JSON value, and the position
  // counts within the payload. In `{} + alert(1)` the object ends at column 2, the blank is
  // skipped, and the plus sign at column 4 is what trails. The x delimiter is needed because the
  // text contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case to_window[] = {
      {R"({"type":"invoke","id":1,"command":"x","args":{}})", R"(unknown message type "invoke")"},
      {R"({"type":"reply","id":1})", "message `reply`: missing field `answer`"},
      {R"x({"type":"event","name":"node:status","payload":"alert(1)"})x",
       "message `event`: the payload is not JSON: expected value at line 1 column 1"},
      {R"x({"type":"event","name":"node:status","payload":"{} + alert(1)"})x",
       "message `event`: the payload is not JSON: trailing characters at line 1 column 4"},
      {R"({"type":"show","token":5})", "message `show`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : to_window) {
    Result<ToWindow> read = decode_to_window(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.reason) << c.text;
  }
}

TEST(WindowMessages, FramesAreCutFromBytesHoweverTheyArrive) {
  const std::string first = *frame(R"({"type":"quit"})");
  const std::string second = *frame(R"({"type":"ready"})");
  // A frame is a four-byte length and then the text. The length counts the text alone:
  // `{"type":"quit"}` is 15 bytes, so the frame has 19.
  ASSERT_EQ(first.size(), 4u + 15u);
  // The length is written high byte first. The expected string needs its explicit size of 4,
  // because it begins with zero bytes and would otherwise be built empty.
  EXPECT_EQ(first.substr(0, 4), std::string("\0\0\0\x0f", 4));
  const std::string bytes = first + second;
  // Every way of cutting the bytes in two gives the same two messages.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A new reader for each cut keeps bytes of one round out of the next. The first and last cut
    // also feed an empty piece, which must change nothing.
    FrameReader reader;
    std::vector<std::string> got;
    for (const std::string& piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
      reader.feed(piece);
      // One piece may complete no frame, one or both, so the reader is drained after each feed.
      // With a cut at 2 even the first length is split and the first piece gives nothing; with a
      // cut at 19 each piece gives one message.
      for (;;) {
        Result<std::optional<std::string>> next = reader.next();
        // The two layers mean different things: a failed result is a broken stream, while an empty
        // optional only says that more bytes are needed.
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(**next);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"quit"})", R"({"type":"ready"})"})) << cut;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WindowMessages, TheReaderHoldsAtMostTheUnfinishedFrameAndTheNewPiece) {
  // A short frame taken, then a longer one begun: what was taken goes before the next piece is added.
  const std::string taken = *frame(R"({"type":"quit"})");
  const std::string longer = *frame(R"({"type":"listen","id":7,"event":"node:status"})");
  FrameReader reader;
  // The longer frame has 50 bytes, 4 of length and 46 of text. It arrives as 47, 2 and 1, with the
  // first part in the same piece as the short frame.
  reader.feed(taken + longer.substr(0, longer.size() - 3));
  Result<std::optional<std::string>> first = reader.next();
  ASSERT_TRUE(first && *first);
  Result<std::optional<std::string>> none = reader.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(reader.buffered(), longer.size() - 3);
  reader.feed(longer.substr(longer.size() - 3, 2));
  // 49 bytes are held here, 47 and the 2 just fed. If the taken frame's 19 bytes were still stored
  // there would be 68.
  EXPECT_EQ(reader.held(), longer.size() - 1) << "nothing of the frame taken is left";
  reader.feed(longer.substr(longer.size() - 1));
  Result<std::optional<std::string>> second = reader.next();
  ASSERT_TRUE(second && *second);
  // The reader hands out the text without its length, so the first four bytes are skipped in the
  // comparison.
  EXPECT_EQ(**second, longer.substr(4));
  EXPECT_EQ(reader.held(), 0u);
}

TEST(WindowMessages, AFrameOverTheLimitEndsTheReadingForGood) {
  FrameReader reader;
  const std::uint32_t over = kMaxFrameBytes + 1;
  std::string header;
  // Shifts of 24, 16, 8 and 0 write the length high byte first, here 04 00 00 01. It is built by
  // hand to announce a size over the limit without making a text that large.
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((over >> shift) & 0xff));
  // A good frame goes in front to show that it is still delivered. A single byte of the oversized
  // text follows, so the refusal has to come from the announced length and not from the amount
  // received.
  reader.feed(*frame(R"({"type":"ready"})") + header + "{");
  Result<std::optional<std::string>> ready = reader.next();
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, R"({"type":"ready"})");
  // Asking twice shows that the failure stays and that the second call does not read on from the
  // byte after the header.
  for (int i = 0; i < 2; ++i) {
    Result<std::optional<std::string>> next = reader.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "a frame larger than 67108864 bytes");
  }
  reader.feed(*frame(R"({"type":"quit"})"));
  EXPECT_FALSE(reader.next()) << "nothing after it lines up";
  EXPECT_EQ(reader.buffered(), 0u) << "and nothing of it is kept";
  // The largest frame that is allowed is announced without being refused.
  FrameReader at_limit;
  std::string limit_header;
  for (int shift = 24; shift >= 0; shift -= 8) {
    limit_header.push_back(static_cast<char>((static_cast<std::uint32_t>(kMaxFrameBytes) >> shift) & 0xff));
  }
  // Only the four bytes 04 00 00 00 are fed. An empty optional instead of an error shows that a
  // length equal to the limit passes, and no text of that size has to be sent to prove it.
  at_limit.feed(limit_header);
  Result<std::optional<std::string>> waiting = at_limit.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
}

// There are two ways to build an answer. resolved and rejected take a value and build an object,
// so `error` sorts before `ok`. The _json forms take text that is already JSON and place it
// unchanged behind `ok`, which keeps the order of `b` and `a`.
TEST(WindowMessages, ThePagesAnswersAreItsBridgesShape) {
  // Values the shell makes itself are written with sorted keys; the page reads them by name.
  EXPECT_EQ(resolved(nlohmann::json{{"signed_in", true}}), R"({"ok":true,"value":{"signed_in":true}})");
  EXPECT_EQ(resolved(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(rejected("url missing"), R"({"error":"url missing","ok":false})");
  EXPECT_EQ(resolved_json(R"({"b":1,"a":2})"), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(rejected_json(R"("sign in with pellmark first")"), R"({"ok":false,"error":"sign in with pellmark first"})");
}

}  // namespace
}  // namespace node_lib::window_messages
