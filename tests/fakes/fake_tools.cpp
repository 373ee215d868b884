/*
 * Configures fake command-line tools through files alone. Each tool is a symlink in one directory
 * with a sibling .d directory of replies, named after the arguments, and calls and pids are read
 * back from files in the same place.
 */
#include "fakes/fake_tools.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace node_test {

FakeTools::FakeTools(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::string FakeTools::tool(std::string_view name) {
  const auto path = dir_ / std::string(name);
  std::error_code ec;
  // Tests the link itself, not its target, so a second call for the same name creates nothing.
  if (!std::filesystem::is_symlink(path, ec)) {
    std::filesystem::create_symlink(fake_program("fake_tool"), path, ec);
    if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
    std::filesystem::create_directories(dir_ / (std::string(name) + ".d"));
  }
  return path.string();
}

void FakeTools::on(std::string_view name, const std::vector<std::string>& args,
                   const ToolReply& reply) {
  tool(name);
  // The arguments joined with spaces name the reply files: {"status", "-v"} gives "status -v.out",
  // and no arguments give "none.out". Lists that join to the same text share one reply.
  std::string key;
  for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
  if (args.empty()) key = "none";
  const auto base = dir_ / (std::string(name) + ".d") / key;
  write_text(base.string() + ".out", reply.out);
  write_text(base.string() + ".err", reply.err);
  write_text(base.string() + ".exit", std::to_string(reply.exit_code));
  if (reply.sleep_ms > 0) write_text(base.string() + ".sleep", std::to_string(reply.sleep_ms));
  if (reply.grandchild) write_text(base.string() + ".grandchild", "");
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "calls.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace {
int read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  // Stays 0 when the file is missing, since reading from an unopened stream changes nothing.
  int pid = 0;
  in >> pid;
  return pid;
}
}  // namespace

int FakeTools::last_pid(std::string_view name) const {
  return read_pid(dir_ / (std::string(name) + ".pid"));
}

int FakeTools::last_grandchild_pid(std::string_view name) const {
  return read_pid(dir_ / (std::string(name) + ".grandchild.pid"));
}

}  // namespace node_test
