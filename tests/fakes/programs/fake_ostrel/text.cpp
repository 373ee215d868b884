// The fake runtime's "text chat" and "text embed" (a rule with "text_echo": true). The arguments
// after the two command words are read the way the runtime reads them: options first, each "--name"
// with its value (or the "--quiet" switch); "--" ends the options, and every argument after it is a
// text, also one that begins with "-". An unknown option, an option without its value or (for chat)
// a stray text fails with exit 2 and "fake ostrel: ..." on stderr.
//   text chat:  prints the prompt followed by a line feed.
//   text embed: prints {"model":M,"data":[{"index":i,"embedding":[B,i]}...]} with B the byte length
//               of text i.
#include "support/json_write.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

void put(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w <= 0) std::_Exit(99);
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

[[noreturn]] void usage_error(const std::string& what) {
  put(2, "fake ostrel: " + what + "\n");
  std::_Exit(2);
}

struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> texts;
};

Parsed parse(const std::vector<std::string>& args, const std::set<std::string_view>& valued,
             const std::set<std::string_view>& switches) {
  Parsed out;
  bool options_done = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.empty() || a.front() != '-') {
      out.texts.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (switches.count(a) > 0) {
      out.options[a] = "";
    } else if (valued.count(a) > 0) {
      if (i + 1 >= args.size()) usage_error("option " + a + " needs a value");
      out.options[a] = args[++i];
    } else {
      usage_error("unknown option: " + a);
    }
  }
  return out;
}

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
