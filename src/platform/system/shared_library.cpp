/*
 * Owns one dlopen handle, which a move hands over and the destructor closes. Opening and lookup
 * clear dlerror first, so that the text read after a failure belongs to that call.
 */
#include "platform/system/shared_library.hpp"

#include <dlfcn.h>

namespace node_lib::platform {

namespace {

std::string loader_error(const std::string& fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  ::dlerror();
  // RTLD_NODELETE keeps the code mapped after dlclose; RTLD_LOCAL keeps its symbols from libraries
  // loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return make_error(loader_error(path.string() + ": cannot be loaded"));
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const std::string& name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol whose address really is null also ends here, with the fallback text.
  if (address == nullptr) return make_error(loader_error("undefined symbol: " + name));
  return address;
}

}  // namespace node_lib::platform
