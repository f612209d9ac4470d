// LAN transfers between separate programs (the lan_peer helper) inside network namespaces the test
// creates: discovery both ways, the shared security code, the route label and one stream moved over
// the QUIC connection.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/netns.hpp"

namespace quarn {
namespace {

using testing::NetNamespaces;
using namespace std::chrono_literals;

constexpr const char* CODE = "correct-horse-battery-staple-ab";

struct PeerRun {
  int exit_code = -1;
  std::map<std::string, std::string> values;  // the key=value lines of its standard output
  std::string output;
};

PeerRun parse(const testing::CommandResult& r) {
  PeerRun out{r.exit_code, {}, r.output};
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.find(' ') > eq) out.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Starts one lan_peer inside `ns`; the run ends on its own (discovery and dial limits) or is killed
// after 120 s.
std::future<PeerRun> start_peer(const NetNamespaces& nets, const std::string& ns, const char* role,
                                const std::string& limit_ms = "30000") {
  return std::async(std::launch::async, [&nets, ns, role, limit_ms] {
    return parse(nets.exec(ns, {quarn::testing::program_path("lan_peer"), role, CODE, limit_ms}, 120s));
  });
}

void expect_transfer(const PeerRun& receiver, const PeerRun& sender) {
  ASSERT_EQ(receiver.exit_code, 0) << receiver.output;
  ASSERT_EQ(sender.exit_code, 0) << sender.output;
  const auto& r = receiver.values;
  const auto& s = sender.values;
  EXPECT_EQ(r.at("peer"), s.at("own"));
  EXPECT_EQ(s.at("peer"), r.at("own"));
  EXPECT_EQ(r.at("sas"), s.at("sas"));
  EXPECT_EQ(r.at("sas").size(), 8u);
  EXPECT_EQ(r.at("sas").find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(r.at("route"), "quic-direct");
  EXPECT_EQ(s.at("route"), "quic-direct");
  EXPECT_EQ(r.at("received"), "262144 intact");
  EXPECT_EQ(s.at("reply"), "got 262144");
}

#define SKIP_WITHOUT_NAMESPACES()                                                              \
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why

// A receiver in `recv_ns` and a sender in `send_ns` move one stream.
void expect_pair_transfers(const NetNamespaces& nets, const std::string& recv_ns, const std::string& send_ns) {
  auto receiver = start_peer(nets, recv_ns, "recv");
  auto sender = start_peer(nets, send_ns, "send");
  expect_transfer(receiver.get(), sender.get());
}

// Both programs on one machine: they meet through multicast loop-back, each hearing (and ignoring)
// its own beacons as well.
TEST(LanConnect, TwoProgramsOnOneMachineFindEachOther) {
  SKIP_WITHOUT_NAMESPACES();
  NetNamespaces nets;
  const auto ns = nets.add("one");
  nets.link(ns, "10.99.73.1/24", ns, "10.99.73.2/24");
  expect_pair_transfers(nets, ns, ns);
}

// Two machines on one link: the beacons cross the veth pair.
TEST(LanConnect, TwoMachinesOnOneLinkFindEachOther) {
  SKIP_WITHOUT_NAMESPACES();
  NetNamespaces nets;
  const auto a = nets.add("ma");
  const auto b = nets.add("mb");
  nets.link(a, "10.99.74.1/24", b, "10.99.74.2/24");
  expect_pair_transfers(nets, b, a);
}

// The receiver serves the sender whose beacon it read first and refuses the other at the pin.
TEST(LanConnect, WithTwoSendersTheReceiverServesOne) {
  SKIP_WITHOUT_NAMESPACES();
  NetNamespaces nets;
  const auto ns = nets.add("two");
  nets.link(ns, "10.99.75.1/24", ns, "10.99.75.2/24");
  auto first = start_peer(nets, ns, "send");
  auto second = start_peer(nets, ns, "send");
  auto receiver = start_peer(nets, ns, "recv");
  const PeerRun r = receiver.get();
  const PeerRun s1 = first.get();
  const PeerRun s2 = second.get();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const bool served_first = s1.values.count("own") && r.values.count("peer") && s1.values.at("own") == r.values.at("peer");
  const PeerRun& served = served_first ? s1 : s2;
  const PeerRun& other = served_first ? s2 : s1;
  expect_transfer(r, served);
  EXPECT_NE(other.exit_code, 0) << other.output;
  EXPECT_NE(other.values.count("error"), 0u) << other.output;
}

}  // namespace
}  // namespace quarn
