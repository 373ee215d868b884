// A throw-away certificate authority made at test time, with a server certificate for 127.0.0.1 and
// localhost. Nothing is read from or written to disk.
#pragma once

#include <string>
#include <string_view>

namespace node_test {

struct TlsIdentity {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key
};

struct TestCa {
  std::string root_pem;  // the CA certificate clients trust
  TlsIdentity server;    // signed by the CA, valid for IP 127.0.0.1 and DNS localhost
};

// A fresh CA (P-256 keys, valid for a day); aborts the test program on an OpenSSL failure.
TestCa make_test_ca(std::string_view name = "node test CA");

}  // namespace node_test
