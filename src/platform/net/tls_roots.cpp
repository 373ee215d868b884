/*
 * Holds a root set as a shared pointer to PEM text, with null standing for the built-in list.
 */
#include "platform/net/tls_roots.hpp"

#include <utility>

namespace node_lib::platform {

// Generated at configure time from the ca-certificates bundle (see CMakeLists.txt).
extern const char* const kBuiltinRootsPem;
extern const std::size_t kBuiltinRootsPemSize;

std::string_view builtin_root_certificates() { return {kBuiltinRootsPem, kBuiltinRootsPemSize}; }

TlsRoots::TlsRoots() = default;

TlsRoots TlsRoots::from_pem(std::string pem) {
  TlsRoots roots;
  roots.pem_ = std::make_shared<const std::string>(std::move(pem));
  return roots;
}

// The view borrows: for given roots it is valid only while some copy of the set lives.
std::string_view TlsRoots::pem() const {
  return pem_ ? std::string_view(*pem_) : builtin_root_certificates();
}

}  // namespace node_lib::platform
