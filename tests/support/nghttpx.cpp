#include "tests/support/nghttpx.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/ports.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn::testing {

Nghttpx::Nghttpx(std::uint16_t backend_port, std::vector<std::string> names) {
  if (!have_program("nghttpx")) {
    error_ = "nghttpx is not installed (Debian package nghttp2-proxy): run scripts/setup";
    return;
  }
  std::string why;
  const auto certs = make_test_certificates(names, &why);
  if (certs.cert_pem.empty()) {
    error_ = "test certificates: " + why;
    return;
  }
  ca_pem_ = certs.ca_pem;
  const std::string cert = dir_.path() + "/cert.pem";
  const std::string key = dir_.path() + "/key.pem";
  std::ofstream(cert) << certs.cert_pem;
  std::ofstream(key) << certs.key_pem;
  port_ = free_tcp_port();
  const std::string log = dir_.path() + "/nghttpx.log";
  proxy_ = ChildProcess({"nghttpx", fmt::format("--frontend=127.0.0.1,{}", port_),
                         fmt::format("--backend=127.0.0.1,{};;proto=http/1.1", backend_port), "--workers=1",
                         "--no-ocsp", "--no-via", "--no-server-rewrite", "--log-level=WARN",
                         "--errorlog-file=" + log, "--accesslog-file=/dev/null", "--backend-read-timeout=5m",
                         "--frontend-read-timeout=5m", "--frontend-write-timeout=5m", "--backend-write-timeout=5m",
                         "--conf=/dev/null", "--pid-file=" + dir_.path() + "/nghttpx.pid", key, cert},
                        dir_.path() + "/nghttpx.out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!tcp_port_open(port_) && proxy_.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!tcp_port_open(port_))
    error_ = "nghttpx did not start: " + read_file_text(log) + read_file_text(dir_.path() + "/nghttpx.out");
}

std::string Nghttpx::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

}  // namespace quarn::testing
