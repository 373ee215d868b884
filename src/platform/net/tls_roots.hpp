// Which root certificates a TLS connection trusts. Production always uses the built-in list, compiled
// into the binary from Debian's ca-certificates bundle; the system store is never read at run time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace node_lib::platform {

// The built-in root certificates as PEM text.
std::string_view builtin_root_certificates();

// A set of trusted roots. Cheap to copy; the parsed form is shared.
class TlsRoots {
 public:
  // The built-in list (the default everywhere).
  TlsRoots();

  // Exactly the given PEM certificates and nothing else (tests hand their own CA here).
  static TlsRoots from_pem(std::string pem);

  bool is_builtin() const { return pem_ == nullptr; }
  // The PEM text of the roots (the built-in text for the default set).
  std::string_view pem() const;

 private:
  std::shared_ptr<const std::string> pem_;  // null: built-in
};

}  // namespace node_lib::platform
