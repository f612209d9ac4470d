/*
 * Starts a TURN server as a child process and holds the constructor until it answers a STUN
 * request. Both constructors end in start(), which tries up to three ports and leaves error_ empty
 * on success.
 */
#include "tests/support/coturn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "tests/support/ports.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn::testing {

bool stun_binding_ok(const std::string& ip, std::uint16_t port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Binding request: type 0x0001, length 0, magic cookie, 12-byte transaction id.
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // A fresh random transaction id lets the check below tell the answer to this request from a
  // stray datagram.
  std::random_device rd;
  for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(rd());
  bool ok = false;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof req) {
    pollfd p{fd, POLLIN, 0};
    unsigned char resp[512];
    if (poll(&p, 1, timeout_ms) > 0) {
      const ssize_t n = recv(fd, resp, sizeof resp, 0);
      // A STUN header is 20 bytes; type 0x0101 is a Binding success, and bytes 8 to 19 must repeat
      // the id sent.
      ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 && std::memcmp(resp + 8, req + 8, 12) == 0;
    }
  }
  close(fd);
  return ok;
}

Coturn::Coturn(std::string secret, std::string realm) : secret_(std::move(secret)), realm_(std::move(realm)) {
  start("");
}

Coturn::Coturn(const std::string& ns, std::string ip, std::string secret, std::string realm)
    : secret_(std::move(secret)), realm_(std::move(realm)), ip_(std::move(ip)) {
  start(ns);
}

void Coturn::start(const std::string& ns) {
  if (!have_program("turnserver")) {
    error_ = "coturn is not installed: run scripts/setup";
    return;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_udp_port();
    // Gives each server 40 relay ports, chosen by its listening port, so that servers running side
    // by side seldom overlap: port 40123 gives 49152 + 123 * 40 = 54072 up to 54111. The highest
    // possible port is 57151.
    const auto relay_min = 49152 + (port_ % 200) * 40;
    std::vector<std::string> argv;
    if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
    const std::vector<std::string> server = {
        "turnserver", "-n", "--listening-ip=" + ip_, fmt::format("--listening-port={}", port_),
                          "--relay-ip=" + ip_, fmt::format("--min-port={}", relay_min),
                          fmt::format("--max-port={}", relay_min + 39), "--use-auth-secret",
                          "--static-auth-secret=" + secret_, "--realm=" + realm_, "--no-tls", "--no-dtls", "--no-cli",
                          "--allow-loopback-peers", "--fingerprint", "--no-tcp-relay",
                          "--pidfile=" + dir_.path() + "/turn.pid", "--log-file=stdout", "--simple-log"};
    argv.insert(argv.end(), server.begin(), server.end());
    proc_ = ChildProcess(argv, dir_.path() + "/turn.log");
    const auto answers = [&] {
      if (ns.empty()) return stun_binding_ok(ip_, port_, 100);
      // A socket belongs to the network namespace of the thread that opens it, so the probe has to
      // be sent from inside `ns`.
      return on_sandboxed_thread([&] { return enter_netns(ns); }, [&] { return stun_binding_ok(ip_, port_, 100); });
    };
    // A silent server costs 100 ms a probe, so one attempt lasts about 10 seconds at most. A
    // server that has exited, for example because its port was taken, ends the attempt early and
    // the next one picks a new port.
    for (int i = 0; i < 100; ++i) {
      if (answers()) return;
      if (!proc_.running()) break;
    }
    proc_.stop();
  }
  error_ = "coturn did not answer STUN: " + read_file_text(dir_.path() + "/turn.log");
}

std::string Coturn::url() const { return fmt::format("turn:{}:{}?transport=udp", ip_, port_); }

}  // namespace quarn::testing
