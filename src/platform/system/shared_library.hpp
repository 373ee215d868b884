// A shared library opened at run time (dlopen) and the symbols it exports. The library stays mapped
// for the life of the process even after its handle is dropped: code it handed out (callbacks,
// threads, exit handlers) may still run.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace node_lib::platform {

class SharedLibrary {
 public:
  // Opens the library at `path`, resolving all its symbols now. The error is the loader's own text.
  static Result<SharedLibrary> open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the exported symbol `name`; the error is the loader's text.
  Result<void*> symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace node_lib::platform
