// How the fake runtime's commands read their arguments, the way the runtime reads them: after the
// two command words, options first, each "--name" with its value (or a switch); "--" ends the
// options, and every argument after it is a text, also one that begins with "-". Any other argument
// that does not begin with "-" is a text too. An unknown option or an option without its value
// fails with exit 2 and "fake ostrel: ..." on stderr.
#pragma once

#include "io.hpp"
#include "support/json_write.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_ostrel {

inline void put(int fd, std::string_view data) { put_fd(fd, data); }

[[noreturn]] inline void usage_error(const std::string& what) {
  put(2, "fake ostrel: " + what + "\n");
  std::_Exit(2);
}

struct Parsed {
  std::map<std::string, std::string> options;                 // the last value of each option
  std::vector<std::pair<std::string, std::string>> in_order;  // every option as given
  std::vector<std::string> texts;

  bool has(const std::string& option) const { return options.count(option) > 0; }
  // The option's value; a usage error when it is missing.
  const std::string& required(const std::string& option) const {
    auto it = options.find(option);
    if (it == options.end()) usage_error(option + " is required");
    return it->second;
  }
};

inline Parsed parse_options(const std::vector<std::string>& args, const std::set<std::string_view>& valued,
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
      out.in_order.emplace_back(a, "");
    } else if (valued.count(a) > 0) {
      if (i + 1 >= args.size()) usage_error("option " + a + " needs a value");
      out.options[a] = args[++i];
      out.in_order.emplace_back(a, args[i]);
    } else {
      usage_error("unknown option: " + a);
    }
  }
  return out;
}

// Appends one JSON line to `file`: {"command":C,"options":[[NAME,VALUE]...],"texts":[TEXT...]}.
inline void record_parsed(const std::string& file, const std::string& command, const Parsed& p) {
  std::string line = "{\"command\":";
  node_lib::json::append_string(line, command);
  line += ",\"options\":[";
  for (std::size_t i = 0; i < p.in_order.size(); ++i) {
    line += i > 0 ? ",[" : "[";
    node_lib::json::append_string(line, p.in_order[i].first);
    line += ',';
    node_lib::json::append_string(line, p.in_order[i].second);
    line += ']';
  }
  line += "],\"texts\":[";
  for (std::size_t i = 0; i < p.texts.size(); ++i) {
    if (i > 0) line += ',';
    node_lib::json::append_string(line, p.texts[i]);
  }
  append_line(file, line + "]}\n");
}

}  // namespace fake_ostrel
