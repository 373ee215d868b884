/*
 * Feeds byte chunks to the line reader for the CLI's JSONL output and checks which events and
 * faults come out. Each case lists its chunks and the items expected from them; one reader takes
 * the chunks in order, is then finished, and its items are turned into text so that whole lists
 * compare at once.
 */
#include "runtime/asr_runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node_lib::asr_stream {
namespace {

const std::string kFinal = R"({"protocol":1,"type":"final","reason":"eof"})";

// Each item as text: the event's JSON, or "fault: <text>".
std::vector<std::string> texts(const std::vector<CliItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* e = std::get_if<CliEvent>(&item)) out.push_back(e->event.dump());
    if (const auto* f = std::get_if<CliFault>(&item)) out.push_back("fault: " + f->text);
    // No case expects "end", so an item of this kind fails the comparison instead of vanishing.
    if (std::holds_alternative<CliEnd>(item)) out.push_back("end");
  }
  return out;
}

// One reader serves the whole list, so a line cut between chunks can be joined; a last line
// without a line feed comes from finish().
std::vector<std::string> read_all(const std::vector<std::string>& chunks) {
  EventLines lines;
  std::vector<CliItem> items;
  for (const auto& c : chunks) {
    auto got = lines.feed(c);
    for (auto& i : got) items.push_back(std::move(i));
  }
  if (auto last = lines.finish()) items.push_back(std::move(*last));
  return texts(items);
}

TEST(AsrEventLines, CutsLinesAcrossChunksAndReadsEach) {
  // The expected text takes the same parse and dump as the result, because dump() sorts the keys:
  // "reason" comes out before "type".
  const std::string event = nlohmann::json::parse(kFinal).dump();
  const std::string head = R"({"protocol":1,"type":"final","reason":")";
  // The limit counts the line feed: 65,536 less 1 for it, 39 for the head and 2 for the closing
  // quote and brace leaves 65,494 fillers, a 65,535-byte line.
  const std::string fits = head + std::string(kMaxEventLine - 1 - head.size() - 2, 'r') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> items;
  };
  // A malformed line costs one fault and reading goes on, but after an oversized line even a valid
  // final yields nothing.
  const std::vector<Case> cases = {
      {"one line", {kFinal + "\n"}, {event}},
      {"split in three", {kFinal.substr(0, 5), kFinal.substr(5, 9), kFinal.substr(14) + "\n"}, {event}},
      {"two in one chunk", {kFinal + "\n" + kFinal + "\n"}, {event, event}},
      {"carriage returns and line feeds at the end", {kFinal + "\r\r\n"}, {event}},
      {"last line without a line feed", {kFinal + "\n" + kFinal}, {event, event}},
      {"empty line", {"\n"}, {"fault: CLI emitted malformed JSONL"}},
      {"blank carriage return line", {"\r\n"}, {"fault: CLI emitted malformed JSONL"}},
      {"not JSON, then on", {"nope\n" + kFinal + "\n"}, {"fault: CLI emitted malformed JSONL", event}},
      {"two values", {kFinal + kFinal + "\n"}, {"fault: CLI emitted malformed JSONL"}},
      {"not an event", {R"({"protocol":1,"type":"final"})" "\n"}, {"fault: CLI emitted an invalid protocol-v1 event"}},
      {"a line of exactly the limit", {fits + "\n"}, {nlohmann::json::parse(fits).dump()}},
      {"one byte over, in pieces", {fits.substr(0, 40000), fits.substr(40000) + "x", "\n" + kFinal + "\n"},
       {"fault: CLI JSONL event exceeded 64 KiB"}},
      {"a 70,000-byte line", {std::string(70000, 'x') + "\n" + kFinal + "\n"}, {"fault: CLI JSONL event exceeded 64 KiB"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.chunks), c.items) << c.name;
}

}  // namespace
}  // namespace node_lib::asr_stream
