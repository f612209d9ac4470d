#pragma once
// Impaired direct paths for the end-to-end fault tests: two network namespaces joined by one veth
// pair, the sender's at 10.99.<subnet>.1 and the receiver's at .2 (the hub listens there too),
// with random UDP loss by nftables and the packet helper of tools/nfq_delay holding or damaging
// the datagrams that reach the receiver. Everything goes with the namespaces when the pair does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/netns.hpp"

namespace quarn::e2e {

class NamespacePair {
 public:
  explicit NamespacePair(int subnet);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Why the pair cannot be made here (not root, a program missing), empty when it can.
  static std::string unavailable_reason();

  // Empty once both veth ends are running; otherwise what failed.
  const std::string& error() const { return error_; }
  const std::string& sender_ns() const { return sender_ns_; }
  const std::string& receiver_ns() const { return receiver_ns_; }
  const std::string& sender_ip() const { return sender_ip_; }
  const std::string& receiver_ip() const { return receiver_ip_; }

  // Drops `percent` % of the UDP datagrams arriving over the veth, in each namespace: both
  // directions of the direct path lose (100: every one). Empty on success, else the failing
  // command's output.
  std::string drop_udp(int percent);
  // Datagrams the drop_udp rules dropped so far, both namespaces together; -1 when unreadable.
  long long dropped_udp() const;
  // Drops every datagram to or from the receiver's UDP `port`, in both namespaces, until
  // unblock_udp_port: one QUIC connection of several between the two cut off. Empty on success.
  std::string block_udp_port(std::uint16_t port);
  std::string unblock_udp_port();
  // Datagrams the block dropped so far, both namespaces together; -1 when unreadable.
  long long blocked_udp() const;
  // Every TCP segment arriving in either namespace is dropped but those to or from `open_ports`
  // (the hub's): the direct TLS-over-TCP connections go silent, as over a link that went away, while
  // the hub stays reachable. Empty on success, else the failing command's output.
  std::string silence_tcp_but(const std::vector<std::uint16_t>& open_ports);
  // Starts the packet helper in the receiver's namespace on the UDP arriving over its veth: each
  // datagram held for `delay`, and with `flip_every` above 0 one bit flipped (checksum fixed) in one
  // of every `flip_every` datagrams. Empty on success, else why not.
  std::string start_packet_helper(std::chrono::microseconds delay, unsigned flip_every = 0);
  // Stops the helper (it lets what it holds through first) and gives its standard error.
  std::string stop_packet_helper();

 private:
  quarn::testing::NetNamespaces net_;
  std::string sender_ns_, receiver_ns_, sender_if_, receiver_if_, sender_ip_, receiver_ip_;
  std::optional<Proc> helper_;
  std::string error_;
};

// N of the helper's closing "flipped N of M" line; -1 without one.
long long flipped_datagrams(const std::string& helper_err);

}  // namespace quarn::e2e
