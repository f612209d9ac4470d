#pragma once
// A throw-away certification authority and one server certificate it signed, made with the openssl
// command-line tool, for tests that run their own TLS servers and trust them through a seam.

#include <string>
#include <vector>

namespace quarn::testing {

struct TestCertificates {
  std::string ca_pem;    // the authority's certificate, to add to a client's trusted roots
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key
};

// `names` become the server certificate's DNS names; entries that are IP addresses become IP names.
// Empty texts in the result when openssl failed (the error is in `error_out` when given).
TestCertificates make_test_certificates(const std::vector<std::string>& names, std::string* error_out = nullptr);

}  // namespace quarn::testing
