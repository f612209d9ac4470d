#pragma once
// The network of the route tests: the sender's namespace and the receiver's on either side of a
// router namespace, which holds the hub and coturn on its receiver-side address; the sender may sit
// behind a home router of its own that masquerades it. One nftables table on the router lets each
// kind of traffic through or stops it, and counts the bytes of what it let through, so a test can
// tell which path the transfer's data took. Every address is the project's own, inside these
// namespaces.

#include <cstdint>
#include <string>

#include "tests/support/netns.hpp"

namespace quarn::e2e {

inline constexpr const char* ROUTE_SENDER_IP = "10.99.91.2";  // or the sender's NAT's outside address
inline constexpr const char* ROUTE_NATTED_SENDER_IP = "10.99.93.2";
inline constexpr const char* ROUTE_RECEIVER_IP = "10.99.92.2";
inline constexpr const char* ROUTE_ROUTER_IP = "10.99.92.1";  // the hub's and coturn's address

// What the router lets through; the hub's own WebSocket port always passes. Stopped UDP is dropped
// (a firewall that says nothing), stopped TCP refused with a reset.
struct RoutePolicy {
  bool direct_udp = false;  // forwarded between the peers
  bool direct_tcp = false;
  bool turn = false;        // UDP from the peers to the router: coturn's ports
  bool relay_tcp = false;   // the hub's TCP rendezvous relay
};

// Bytes of the packets the router let through, by kind. Forwarded kinds count both directions;
// the router's own services count what the peers sent them.
struct RouteBytes {
  std::uint64_t direct_udp = 0;
  std::uint64_t direct_tcp = 0;
  std::uint64_t turn = 0;
  std::uint64_t hub = 0;
  std::uint64_t relay_tcp = 0;
};

class RouteNet {
 public:
  // `sender_behind_nat`: the sender reaches the router only through a masquerading NAT namespace,
  // so the receiver never sees its own address.
  explicit RouteNet(bool sender_behind_nat = false);
  // Empty when the namespaces, links and routes were all made; else the first failure.
  const std::string& error() const { return error_; }

  const std::string& sender() const { return sender_; }
  const std::string& receiver() const { return receiver_; }
  const std::string& router() const { return router_; }

  // Installs the router's table for `policy`, with the hub listening on `hub_port` and its relay on
  // `relay_port`; empty on success, else the reason.
  std::string apply(const RoutePolicy& policy, std::uint16_t hub_port, std::uint16_t relay_port);
  // The router's counters; all zero when they cannot be read.
  RouteBytes bytes() const;

 private:
  quarn::testing::NetNamespaces net_;
  std::string sender_, receiver_, router_;
  std::string error_;
};

// Empty when this machine can build the network (root, iproute2, nftables, coturn); else why not.
std::string route_net_unavailable_reason();

}  // namespace quarn::e2e
