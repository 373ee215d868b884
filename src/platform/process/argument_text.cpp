/*
 * Checks arguments in order and stops at the first with a NUL, naming it in the error after the
 * argument just before it.
 */
#include "platform/process/argument_text.hpp"

namespace node_lib::platform {

Status refuse_nul_arguments(const std::vector<std::string>& args, std::string_view text_field) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.find('\0') == std::string::npos) continue;
    std::string field(text_field);
    const std::string_view before = i == 0 ? std::string_view() : std::string_view(args[i - 1]);
    // After "--", a preceding text such as "--size" is no option, so text_field stands.
    if (!options_ended && before.size() > 2 && before.starts_with("--")) {
      field = before.substr(2);
      for (char& c : field) c = c == '-' ? '_' : c;
    }
    return Error(field + " holds a NUL character");
  }
  return Status{};
}

}  // namespace node_lib::platform
