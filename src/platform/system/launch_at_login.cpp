/*
 * Builds the text of an autostart entry and writes, removes or inspects its file. An argument
 * passes through two layers, quote_argument for the Exec syntax and then escape_string_value for
 * the file's string syntax, and the order matters because the second escapes the backslashes of
 * the first. LaunchAtLogin keeps no state about the file, so is_enabled reads it afresh at each
 * call.
 */
#include "platform/system/launch_at_login.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files/config_dir.hpp"
#include "support/atomic_file.hpp"

namespace node_lib::platform {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// `a b` becomes `"a b"`, while `50%` needs no quotes and becomes `50%%`, since a single percent
// sign starts a field code in Exec.
std::string quote_argument(const std::string& argument) {
  std::string out;
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) {
    out = argument;
  } else {
    out.push_back('"');
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  std::string fields;
  for (const char c : out) {
    fields.push_back(c);
    if (c == '%') fields.push_back('%');
  }
  return fields;
}

std::string escape_string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string desktop_entry_exec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& argument : argv) {
    // An empty argument comes back as a pair of quotes, so exec is empty only before the first
    // argument.
    if (!exec.empty()) exec.push_back(' ');
    exec += quote_argument(argument);
  }
  // The argument `a\b` is `"a\\b"` after quoting and `"a\\\\b"` in the file; a reader undoes the
  // two layers in reverse.
  return escape_string_value(exec);
}

std::string desktop_entry(std::string_view name, const std::vector<std::string>& argv) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += escape_string_value(name);
  text += "\nExec=";
  text += desktop_entry_exec(argv);
  text += "\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<LaunchAtLogin> LaunchAtLogin::user(const env::Env& env, std::string name, std::vector<std::string> argv) {
  Result<std::filesystem::path> base = user_config_base(env);
  if (!base) return std::move(base).error();
  return LaunchAtLogin(*base / "autostart" / (std::string(kBundleIdentifier) + ".desktop"), std::move(name),
                       std::move(argv));
}

Status LaunchAtLogin::enable() const {
  return atomic_file::write(entry_, desktop_entry(name_, argv_), 0644);
}

Status LaunchAtLogin::disable() const {
  std::error_code ec;
  // A missing file makes remove return false without setting ec.
  std::filesystem::remove(entry_, ec);
  if (ec) return make_error("cannot remove " + entry_.string() + ": " + ec.message());
  return Status{};
}

Result<bool> LaunchAtLogin::is_enabled() const {
  std::error_code ec;
  // Does not follow a link: a dangling one counts as present, and opening it below then reports an
  // error.
  const auto status = std::filesystem::symlink_status(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return make_error("cannot read " + entry_.string() + ": " + ec.message());
  }
  if (!std::filesystem::exists(status)) return false;
  std::ifstream in(entry_, std::ios::binary);
  if (!in) return make_error("cannot read " + entry_.string());
  std::string line;
  std::size_t read = 0;
  bool in_main_group = false;
  while (std::getline(in, line) && read <= kMaxEntryBytes) {
    read += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // The switches count only inside the main group; the same lines under another heading are
      // passed over.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace node_lib::platform
