// A stand-in for a system tool, started through a symlink whose path names the tool. For its
// arguments joined with single spaces (the key; "none" without arguments) it reads, in the directory
// "<argv0>.d":
//   <key>.out    printed to standard output as is
//   <key>.err    printed to standard error
//   <key>.sleep  milliseconds to sleep after printing (a hung tool)
//   <key>.exit   exit code (default 0)
//   <key>.grandchild  leave behind a child that keeps standard output open and sleeps for 60 s,
//                writing its pid to "<argv0>.grandchild.pid"
// A key with none of these files exits with 64. Every call first appends "<name> <key>" to
// "calls.log" beside argv0 and writes its pid to "<argv0>.pid".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::_Exit(99);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::string key;
  for (int i = 1; i < argc; ++i) key += (i > 1 ? " " : "") + std::string(argv[i]);
  if (argc == 1) key = "none";

  const auto slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  std::ofstream(dir + "/calls.log", std::ios::app) << name << ' ' << key << '\n';
  std::ofstream(self + ".pid", std::ios::trunc) << ::getpid() << '\n';

  const std::string base = self + ".d/" + key;
  std::string out, err, sleep_ms, code;
  const bool has_out = slurp(base + ".out", out);
  const bool has_err = slurp(base + ".err", err);
  const bool has_sleep = slurp(base + ".sleep", sleep_ms);
  const bool has_exit = slurp(base + ".exit", code);
  std::string ignored;
  const bool has_grandchild = slurp(base + ".grandchild", ignored);
  if (!has_out && !has_err && !has_sleep && !has_exit && !has_grandchild) return 64;
  if (has_grandchild) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::_Exit(0);
    }
    std::ofstream(self + ".grandchild.pid", std::ios::trunc) << pid << '\n';
  }
  write_all(1, out);
  write_all(2, err);
  if (has_sleep) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(sleep_ms)));
  return has_exit ? std::stoi(code) : 0;
}
