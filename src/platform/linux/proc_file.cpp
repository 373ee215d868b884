#include "platform/linux/proc_file.hpp"

#include "support/whole_file.hpp"

#include <filesystem>
#include <sstream>
#include <system_error>

namespace node_lib::platform {

std::optional<std::string> read_proc_file(const std::string& path) {
  // The files read here hold a line or two; a larger one is not what was asked for.
  Result<std::string> text = read_whole_file(path, std::size_t{1} << 16);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::optional<ProcStat> proc_stat(const std::filesystem::path& proc, pid_t pid) {
  const std::optional<std::string> stat = read_proc_file((proc / std::to_string(pid) / "stat").string());
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses: the state, the parent and the group follow
  // the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcStat p;
  long parent = 0;
  long group = 0;
  if (!(fields >> p.state >> parent >> group)) return std::nullopt;
  p.pid = pid;
  p.parent = static_cast<pid_t>(parent);
  p.group = static_cast<pid_t>(group);
  return p;
}

std::vector<ProcStat> proc_stats(const std::filesystem::path& proc) {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const std::optional<ProcStat> p = proc_stat(proc, static_cast<pid_t>(std::stol(name)))) out.push_back(*p);
  }
  return out;
}

}  // namespace node_lib::platform
