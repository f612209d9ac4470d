#pragma once
// Network namespaces for the ICE tests: each peer's agent runs on a thread inside its own namespace,
// and a third namespace routes between them and runs coturn (STUN and TURN). Shapes: routed (no
// NAT), the sender behind an nftables masquerade, and a sender with no interface but loopback.
// Signalling stays on the host's loopback through the stub hub.

#include <chrono>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/line_sink.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn::testing::ice {

inline constexpr const char* SENDER_IP = "10.99.81.2";
inline constexpr const char* NATTED_SENDER_IP = "10.99.83.2";
inline constexpr const char* RECEIVER_IP = "10.99.82.2";
inline constexpr const char* SERVER_IP = "10.99.82.1";  // coturn's address, on the receiver's side

enum class Shape { Routed, SenderNatted, SenderAlone };

struct IceNet {
  NetNamespaces net;
  std::string a, b, s, r;  // sender, receiver, server/router, the sender's NAT router
  std::string nat_out;     // the NAT router's interface towards s

  explicit IceNet(Shape shape) {
    a = net.add("ia");
    b = net.add("ib");
    s = net.add("is");
    net.link(b, fmt::format("{}/24", RECEIVER_IP), s, fmt::format("{}/24", SERVER_IP));
    must(net.exec(b, {"ip", "route", "add", "default", "via", SERVER_IP}));
    must(net.exec(s, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    if (shape == Shape::Routed) {
      net.link(a, fmt::format("{}/24", SENDER_IP), s, "10.99.81.1/24");
      must(net.exec(a, {"ip", "route", "add", "default", "via", "10.99.81.1"}));
    } else if (shape == Shape::SenderNatted) {
      r = net.add("ir");
      net.link(a, fmt::format("{}/24", NATTED_SENDER_IP), r, "10.99.83.1/24");
      nat_out = net.link(r, "10.99.81.2/24", s, "10.99.81.1/24").first;
      must(net.exec(a, {"ip", "route", "add", "default", "via", "10.99.83.1"}));
      must(net.exec(r, {"ip", "route", "add", "default", "via", "10.99.81.1"}));
      must(net.exec(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
      must(net.exec(r, {"nft", fmt::format("add table ip nat; add chain ip nat post {{ type nat hook postrouting priority "
                                           "srcnat; }}; add rule ip nat post oifname \"{}\" masquerade",
                                           nat_out)}));
    }
  }

  // Drops every UDP datagram the router forwards or receives: no path between the peers and none
  // to coturn.
  void drop_udp() {
    must(net.exec(s, {"nft", "add table inet cut; add chain inet cut through { type filter hook forward priority 0; }; "
                             "add chain inet cut local { type filter hook input priority 0; }; "
                             "add rule inet cut through meta l4proto udp drop; add rule inet cut local meta l4proto udp drop"}));
  }

  static void must(const CommandResult& r) { EXPECT_EQ(r.exit_code, 0) << r.output; }
};

// A thread setup for the agent: into namespace `ns`.
inline std::function<std::string()> inside(std::string ns) {
  return [ns] { return enter_netns(ns); };
}

// Lines a peer would have written to standard error.
struct Lines {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<Clock::time_point> at;
  std::vector<LineLevel> levels;
  LineSink sink() {
    return [this](LineLevel level, std::string_view l) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l);
      at.push_back(Clock::now());
      levels.push_back(level);
    };
  }
  std::vector<LineLevel> all_levels() {
    std::lock_guard lock(mutex);
    return levels;
  }
  std::vector<std::pair<Clock::time_point, std::string>> timed() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    for (std::size_t i = 0; i < lines.size(); ++i) out.emplace_back(at[i], lines[i]);
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::size_t count_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : all()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

}  // namespace quarn::testing::ice
