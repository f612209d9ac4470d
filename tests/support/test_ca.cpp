/*
 * Writes the requested names into an openssl extension file, then runs three commands in a
 * temporary directory: a self-signed authority, a server key with its request, and that request
 * signed by the authority. The last command reads what the first two wrote, so their order matters
 * and the first failure ends the run. The PEM files are read into strings while the directory
 * object is still alive.
 */
#include "tests/support/test_ca.hpp"

#include <arpa/inet.h>

#include <fstream>

#include "tests/support/process.hpp"

namespace quarn::testing {

namespace {

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& names, std::string* error_out) {
  TempDir dir("quarn-ca");
  const auto& d = dir.path();
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) san += ",";
    san += (is_ip(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  {
    // The inner scope closes the stream, so openssl finds the extension lines on disk.
    std::ofstream ext(d + "/ext.cnf");
    ext << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=quarn test authority"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + (names.empty() ? "server" : names[0])},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    auto r = run_command(argv);
    if (r.exit_code != 0) {
      if (error_out) *error_out = r.output;
      return {};
    }
  }
  return {read_file_text(d + "/ca.pem"), read_file_text(d + "/server.pem"), read_file_text(d + "/server.key")};
}

}  // namespace quarn::testing
