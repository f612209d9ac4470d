#include "tests/support/nghttpx.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/ports.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn::testing {

Nghttpx::Nghttpx(std::uint16_t backend_port, std::vector<std::string> names, NghttpxOptions options)
    : options_(std::move(options)) {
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
  port_ = options_.frontend_port ? options_.frontend_port : free_tcp_port();
  const std::string log = dir_.path() + "/nghttpx.log";
  std::vector<std::string> argv;
  if (!options_.netns.empty()) argv = {"ip", "netns", "exec", options_.netns};
  argv.insert(argv.end(),
              {"nghttpx", fmt::format("--frontend={},{}", options_.frontend_host, port_),
               fmt::format("--backend={},{};;proto=http/1.1", options_.backend_host, backend_port), "--workers=1",
               "--no-ocsp", "--no-via", "--no-server-rewrite", "--log-level=WARN", "--errorlog-file=" + log,
               "--accesslog-file=" + (options_.access_log ? dir_.path() + "/access.log" : std::string("/dev/null")),
               "--accesslog-format=$method $path $alpn $status $body_bytes_sent", "--backend-read-timeout=5m",
               "--frontend-read-timeout=5m", "--frontend-write-timeout=5m", "--backend-write-timeout=5m",
               "--conf=/dev/null", "--pid-file=" + dir_.path() + "/nghttpx.pid"});
  if (options_.forwarded_for) argv.push_back("--add-x-forwarded-for");
  if (options_.http2_window) {
    argv.push_back(fmt::format("--frontend-http2-window-size={}", options_.http2_window));
    argv.push_back(fmt::format("--frontend-http2-connection-window-size={}", options_.http2_window));
  }
  argv.insert(argv.end(), {key, cert});
  proxy_ = ChildProcess(argv, dir_.path() + "/nghttpx.out");
  const auto open = [&] {
    if (options_.frontend_host == "127.0.0.1" && options_.netns.empty()) return tcp_port_open(port_);
    return run_command({"curl", "-s", "-k", "-o", "/dev/null", base_url() + "/"}, {}, std::chrono::seconds(5))
               .exit_code == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool up = false;
  while (!(up = open()) && proxy_.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!up) error_ = "nghttpx did not start: " + read_file_text(log) + read_file_text(dir_.path() + "/nghttpx.out");
}

std::string Nghttpx::base_url() const { return fmt::format("https://{}:{}", options_.frontend_host, port_); }

std::string Nghttpx::access_log() const {
  return options_.access_log ? read_file_text(dir_.path() + "/access.log") : std::string();
}

}  // namespace quarn::testing
