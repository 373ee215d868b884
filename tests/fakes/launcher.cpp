/*
 * Builds a small shell script that sets and exports the given variables, then replaces itself with
 * the program, and writes it out as an executable file.
 */
#include "fakes/launcher.hpp"

#include "testing/temp_dir.hpp"

namespace node_test {

namespace fs = std::filesystem;

void write_launcher(const fs::path& at, const fs::path& program,
                    const std::vector<std::pair<std::string, fs::path>>& vars) {
  auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
  std::string script = "#!/bin/sh\n";
  std::string names;
  for (const auto& [name, value] : vars) {
    script += name + "=" + quoted(value) + "\n";
    names += " " + name;
  }
  // Skipped without variables, as a bare "export" would set nothing and print the exported names.
  if (!names.empty()) script += "export" + names + "\n";
  script += "exec " + quoted(program) + " \"$@\"\n";
  fs::create_directories(at.parent_path());
  write_text(at, script);
  fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace node_test
