// How the fake runtime reads a command's arguments, the way the runtime does: options first, each
// "--name" with its value (or a switch on its own); "--" ends the options, and every argument after
// it is a text, also one that begins with "-". An unknown option or an option without its value
// fails with exit 2 and "fake ostrel: ..." on stderr.
#pragma once

#include "io.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_ostrel {

[[noreturn]] inline void usage_error(const std::string& what) {
  put_fd(2, "fake ostrel: " + what + "\n");
  std::_Exit(2);
}

struct Parsed {
  std::map<std::string, std::string> options;               // the last value of each option
  std::vector<std::pair<std::string, std::string>> in_order;  // every option as given
  std::vector<std::string> texts;
};

// Reads `args` from index 2 on (after the two command words).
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

}  // namespace fake_ostrel
