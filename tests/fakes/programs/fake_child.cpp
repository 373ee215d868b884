// A child for the process tests. Runs its arguments as a list of actions, in order:
//   out N / err N      write N bytes to stdout / stderr (in pieces, alternating when both are big)
//   both N             write N bytes to each of stdout and stderr, interleaved
//   print TEXT         TEXT and a newline to stdout;  eprint TEXT: the same to stderr
//   sleep MS           sleep
//   cat                copy stdin to stdout until end of file
//   env NAME           print the variable's value (or "<unset>")
//   cwd                print the working directory
//   fds                print the open descriptors above 2, space-separated ("none" if none)
//   pidfile PATH       write our pid to PATH
//   waitfile PATH      wait until PATH exists (exit 96 after 20 s)
//   grandchild PATH    fork a child that sleeps for 60 s; write its pid to PATH
//   pgid               print our process group id
//   disguise           a session of our own, and argv and the environment block overwritten in place
//                      (as a browser does when it sets its process titles)
//   orphan PATH NAME=V fork a child that forks a grandchild and ends at once; the grandchild runs
//                      `sleep 60` with NAME=V added to its environment; its pid goes to PATH
//   raise SIG          raise signal number SIG
//   exit CODE          exit with CODE
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::_Exit(99);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_bytes(int fd, size_t n, char fill) {
  std::string chunk(64 * 1024, fill);
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    write_all(fd, chunk.data(), k);
    n -= k;
  }
}

void write_both(size_t n) {
  std::string a(16 * 1024, 'o'), b(16 * 1024, 'e');
  size_t left_out = n, left_err = n;
  while (left_out > 0 || left_err > 0) {
    size_t k = std::min(left_out, a.size());
    write_all(1, a.data(), k);
    left_out -= k;
    k = std::min(left_err, b.size());
    write_all(2, b.data(), k);
    left_err -= k;
  }
}

void print_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  write_all(fd, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::_Exit(98);
      return argv[++i];
    };
    if (a == "out") {
      write_bytes(1, std::stoul(next()), 'o');
    } else if (a == "err") {
      write_bytes(2, std::stoul(next()), 'e');
    } else if (a == "both") {
      write_both(std::stoul(next()));
    } else if (a == "print") {
      print_line(1, next());
    } else if (a == "eprint") {
      print_line(2, next());
    } else if (a == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    } else if (a == "cat") {
      char buf[8192];
      for (;;) {
        ssize_t r = ::read(0, buf, sizeof buf);
        if (r <= 0) break;
        write_all(1, buf, static_cast<size_t>(r));
      }
    } else if (a == "env") {
      const char* v = std::getenv(next().c_str());
      print_line(1, v ? v : "<unset>");
    } else if (a == "cwd") {
      char buf[4096];
      print_line(1, ::getcwd(buf, sizeof buf) ? buf : "?");
    } else if (a == "fds") {
      std::string list;
      if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.') continue;
          int fd = std::atoi(e->d_name);
          if (fd > 2 && fd != own) list += (list.empty() ? "" : " ") + std::to_string(fd);
        }
        ::closedir(d);
      }
      print_line(1, list.empty() ? "none" : list);
    } else if (a == "pidfile") {
      std::ofstream(next()) << ::getpid() << "\n";
    } else if (a == "waitfile") {
      const std::string path = next();
      for (int waited = 0; !std::ifstream(path); waited += 5) {
        if (waited > 20000) std::_Exit(96);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (a == "grandchild") {
      std::string path = next();
      pid_t g = ::fork();
      if (g == 0) {
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        ::sleep(60);
        std::_Exit(0);
      }
      std::string tmp = path + ".tmp";
      std::ofstream(tmp) << g << "\n";
      std::rename(tmp.c_str(), path.c_str());
    } else if (a == "disguise") {
      (void)::setsid();
      for (char** e = environ; *e != nullptr; ++e) {
        for (char* c = *e; *c != '\0'; ++c) *c = 'x';
      }
      // The actions still to come are kept apart first.
      static std::vector<std::string> rest;
      for (int j = i + 1; j < argc; ++j) rest.emplace_back(argv[j]);
      for (int j = 0; j < argc; ++j) {
        for (char* c = argv[j]; *c != '\0'; ++c) *c = 'x';
      }
      for (int j = i + 1; j < argc; ++j) argv[j] = rest[static_cast<std::size_t>(j - i - 1)].data();
    } else if (a == "orphan") {
      const std::string path = next();
      const std::string variable = next();
      if (::fork() == 0) {
        if (::fork() == 0) {
          for (int fd = 0; fd < 3; ++fd) ::close(fd);
          (void)::putenv(const_cast<char*>(variable.c_str()));
          const std::string script = "echo $$ > '" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "' && exec sleep 60";
          ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
          std::_Exit(95);
        }
        std::_Exit(0);
      }
    } else if (a == "session-child") {
      // A child in a session of its own, left behind.
      const std::string path = next();
      if (::fork() == 0) {
        (void)::setsid();
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        const std::string tmp = path + ".tmp";
        std::ofstream(tmp) << ::getpid() << "\n";
        std::rename(tmp.c_str(), path.c_str());
        ::sleep(60);
        std::_Exit(0);
      }
    } else if (a == "close-streams") {
      ::close(1);
      ::close(2);
    } else if (a == "kill-parent") {
      (void)::kill(::getppid(), SIGKILL);
    } else if (a == "pgid") {
      print_line(1, std::to_string(::getpgrp()));
    } else if (a == "raise") {
      ::raise(std::stoi(next()));
    } else if (a == "exit") {
      return std::stoi(next());
    } else {
      std::cerr << "fake_child: unknown action " << a << "\n";
      return 97;
    }
  }
  return 0;
}
