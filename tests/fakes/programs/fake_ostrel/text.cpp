// The fake runtime's "text chat" and "text embed" (a rule with "text_echo": true). The arguments
// after the two command words are read as options.hpp says; for chat a stray text also fails with
// exit 2 and "fake ostrel: ..." on stderr.
//   text chat:  prints the prompt followed by a line feed.
//   text embed: prints {"model":M,"data":[{"index":i,"embedding":[B,i]}...]} with B the byte length
//               of text i.
#include "options.hpp"
#include "support/json_write.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using fake_ostrel::Parsed;
using fake_ostrel::usage_error;

namespace {

Parsed parse(const std::vector<std::string>& args, const std::set<std::string_view>& valued,
             const std::set<std::string_view>& switches) {
  return fake_ostrel::parse_options(args, valued, switches);
}

void put(int fd, std::string_view data) { fake_ostrel::put_fd(fd, data); }

}  // namespace

void fake_text_command(const std::vector<std::string>& args) {
  const std::string command = args.size() >= 2 ? args[0] + " " + args[1] : "";
  if (command == "text chat") {
    const Parsed p = parse(args,
                           {"--prompt", "--system", "--model", "--lora", "--lora-scale", "--max-tokens", "--temperature"},
                           {"--quiet"});
    if (!p.texts.empty()) usage_error("unexpected argument: " + p.texts.front());
    auto prompt = p.options.find("--prompt");
    if (prompt == p.options.end()) usage_error("--prompt is required");
    put(1, prompt->second + "\n");
  } else if (command == "text embed") {
    const Parsed p = parse(args, {"--model", "--max-tokens"}, {});
    std::string out = "{\"model\":";
    auto model = p.options.find("--model");
    node_lib::json::append_string(out, model == p.options.end() ? "" : model->second);
    out += ",\"data\":[";
    for (std::size_t i = 0; i < p.texts.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"index\":" + std::to_string(i) + ",\"embedding\":[" + std::to_string(p.texts[i].size()) + "," +
             std::to_string(i) + "]}";
    }
    out += "]}\n";
    put(1, out);
  } else {
    usage_error("text_echo serves only text chat and text embed");
  }
}
