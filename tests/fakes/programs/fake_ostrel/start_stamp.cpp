// FAKE_OSTREL_START_LOG names a file that gets one line per run as soon as the program runs (before
// main, so scenario reading is not counted): "<CLOCK_MONOTONIC nanoseconds> <pid> <arguments...>".
// The job pickup benchmark reads it to time a frame's way to the runtime child.
#include "io.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct StartStamp {
  StartStamp() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const char* log = std::getenv("FAKE_OSTREL_START_LOG");
    if (log == nullptr || *log == '\0') return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments after the program's own name, blank-separated.
    const auto first = args.find('\0');
    args = first == std::string::npos ? std::string() : args.substr(first + 1);
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    fake_ostrel::append_line(log, std::to_string(ns) + " " + std::to_string(::getpid()) + " " + args + "\n");
  }
};

const StartStamp stamp;

}  // namespace
