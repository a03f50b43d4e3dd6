#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1,
// made with OpenSSL at test time. Test support only.

#include <filesystem>
#include <string>

namespace zarim::testing {

struct TestPki {
  std::string ca_file;    // the authority's certificate (PEM): the trust anchor
  std::string cert_file;  // the server certificate for IP 127.0.0.1 (PEM)
  std::string key_file;   // its private key (PEM)
};

// Writes the three files into `dir`; aborts the test binary on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace zarim::testing
