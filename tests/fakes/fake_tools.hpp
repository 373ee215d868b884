// A directory of fake system tools: each is a symlink to the fake_tool program, told what to print,
// how long to hang and how to exit per argument list, and recording every call in order.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node_test {

struct ToolReply {
  ToolReply(std::string o = {}, int code = 0, int sleep = 0, std::string e = {}, bool gc = false)
      : out(std::move(o)), exit_code(code), sleep_ms(sleep), err(std::move(e)), grandchild(gc) {}
  std::string out;
  int exit_code = 0;
  int sleep_ms = 0;
  std::string err;
  // Leaves a sleeping child behind that holds standard output open.
  bool grandchild = false;
};

class FakeTools {
 public:
  explicit FakeTools(std::filesystem::path dir);

  // Path of the tool `name`, created on first use.
  std::string tool(std::string_view name);
  // What `name` does when called with exactly `args`; other argument lists exit with 64.
  void on(std::string_view name, const std::vector<std::string>& args, const ToolReply& reply);
  // Every call so far, in order, as "<name> <arguments joined with spaces>" ("none" without any).
  std::vector<std::string> calls() const;
  // Pid of the last run of `name` (or of the child it left behind), or 0.
  int last_pid(std::string_view name) const;
  int last_grandchild_pid(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace node_test
