// LAN mode between real `quarn send --lan` and `quarn recv --lan` processes with no hub anywhere:
// the two peers sit in namespaces of their own, joined by a bridge in a third namespace as two
// machines on one switch, with nothing but that segment to reach. They must find each other by
// the multicast beacons alone, connect over direct QUIC to the address the receiver advertised,
// agree on one security code and move the file byte for byte, whichever of them starts first.
// Each is given a signalling address on its own loopback where nothing listens, and neither may
// so much as try it: LAN mode opens no TCP connection at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/netns.hpp"

namespace quarn::e2e {
namespace {

using quarn::testing::CommandResult;

constexpr std::uint64_t FILE_SIZE = 2'000'000;
constexpr const char* SENDER_IP = "10.99.96.1";
constexpr const char* RECEIVER_IP = "10.99.96.2";
// The peers' interface: a name the product does not take for a virtual adapter, as on a machine's
// wired port.
constexpr const char* PEER_IF = "lan0";

// Two peer namespaces whose interfaces are ports of one bridge, with multicast snooping off so the
// bridge floods the group as a plain switch does. The peers have no other interface than
// loopback and no default route.
class LanNet {
 public:
  LanNet() {
    sender_ = net_.add("ls");
    receiver_ = net_.add("lr");
    switch_ = net_.add("lw");
    must(net_.exec(switch_, {"ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}));
    must(net_.exec(switch_, {"ip", "link", "set", "br0", "up"}));
    plug(sender_, "ps", SENDER_IP);
    plug(receiver_, "pr", RECEIVER_IP);
    for (const auto& peer : {sender_, receiver_}) {
      must(net_.exec(peer, {"nft", fmt::format("add table inet {0}; add counter inet {0} tcp_open; "
                                               "add chain inet {0} out {{ type filter hook output priority 0; }}; "
                                               "add rule inet {0} out tcp flags & (syn | ack) == syn counter name "
                                               "tcp_open",
                                               TABLE)}));
    }
  }
  // Empty when every set-up command succeeded; else the first failure.
  const std::string& error() const { return error_; }
  const std::string& sender() const { return sender_; }
  const std::string& receiver() const { return receiver_; }
  // The TCP connections `peer` tried to open (SYNs it sent); -1 when the counter cannot be read.
  long long tcp_opens(const std::string& peer) const {
    const auto r = net_.exec(peer, {"nft", "list", "counter", "inet", TABLE, "tcp_open"});
    const auto at = r.output.find("packets ");
    if (r.exit_code != 0 || at == std::string::npos) return -1;
    return std::strtoll(r.output.c_str() + at + 8, nullptr, 10);
  }

 private:
  static constexpr const char* TABLE = "quarn_lan";

  // A veth pair made inside the switch's namespace, its far end moved into `peer` as PEER_IF.
  void plug(const std::string& peer, const std::string& port, const std::string& ip) {
    must(net_.exec(switch_, {"ip", "link", "add", port, "type", "veth", "peer", "name", PEER_IF, "netns", peer}));
    must(net_.exec(switch_, {"ip", "link", "set", port, "master", "br0", "up"}));
    must(net_.exec(peer, {"ip", "addr", "add", fmt::format("{}/24", ip), "dev", PEER_IF}));
    must(net_.exec(peer, {"ip", "link", "set", PEER_IF, "up"}));
  }
  void must(const CommandResult& r) {
    if (r.exit_code != 0 && error_.empty()) error_ = r.output.empty() ? "a set-up command failed" : r.output;
  }

  quarn::testing::NetNamespaces net_;
  std::string sender_, receiver_, switch_;
  std::string error_;
};

struct StartOrder {
  const char* name;
  bool sender_first;
};

void PrintTo(const StartOrder& o, std::ostream* os) { *os << o.name; }

// Either peer may be waiting when the other arrives: the receiver beacons until a sender answers,
// a sender listens until a receiver's beacon comes.
const StartOrder ORDERS[] = {
    {"ReceiverFirst", false},
    {"SenderFirst", true},
};

class LanNoHub : public ::testing::TestWithParam<StartOrder> {
 protected:
  std::unique_ptr<LanNet> net;

  void SetUp() override {
    if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!quarn::testing::have_program("nft")) GTEST_SKIP() << "nftables is not installed: run scripts/setup";
    net = std::make_unique<LanNet>();
    ASSERT_EQ(net->error(), "");
  }
};

TEST_P(LanNoHub, PeersFindEachOtherOnTheSegmentAndMoveTheFileOverDirectQuic) {
  quarn::testing::TempDir work("quarn-e2e-lan");
  const std::string src = work.path() + "/src/file.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 47);
  std::filesystem::create_directories(out);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());

  Peer sender(net->sender()), receiver(net->receiver());
  // A hub address a connection attempt would reach at once (and be refused), so a try shows.
  const std::string nowhere = "ws://127.0.0.1:9/ws";
  const std::vector<std::string> send_args = {"--json", "--yes", "send", "--lan", "--signal", nowhere,
                                              "--code", code, src};
  const std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--lan", "--signal", nowhere,
                                              "--code", code, "--out", out};
  // The first peer is let reach its discovery before the second starts: the receiver once it
  // beacons, the sender once it has begun to connect (and so to listen).
  Proc send, recv;
  if (GetParam().sender_first) {
    send = sender.run(send_args);
    ASSERT_TRUE(send.wait_for_err("connecting…")) << send.err();
    recv = receiver.run(recv_args);
  } else {
    recv = receiver.run(recv_args);
    ASSERT_TRUE(recv.wait_for_err("[lan] receiver accepting on")) << recv.err();
    send = sender.run(send_args);
  }
  ASSERT_EQ(recv.wait(120s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  for (const auto* p : {&send, &recv}) {
    const auto events = json_events(p->out());
    const auto connected = first_event(events, "connected");
    ASSERT_TRUE(connected.is_object()) << p->out() << p->err();
    EXPECT_EQ(connected["transport"], "quic") << p->err();
    EXPECT_EQ(connected["relayed"], false) << p->err();
    EXPECT_EQ(connected["reconnected"], false) << p->err();
    const auto done = first_event(events, "done");
    ASSERT_TRUE(done.is_object()) << p->out();
    EXPECT_EQ(done["bytes"], FILE_SIZE) << p->out();
  }
  EXPECT_NE(sas_code(send.err()), "");
  EXPECT_EQ(sas_code(send.err()), sas_code(recv.err()));

  // Discovery found the peer on the segment: the receiver advertised its own LAN address and the
  // sender dialed exactly that.
  const std::string advertised = fmt::format("; advertising {}:", RECEIVER_IP);
  EXPECT_NE(recv.err().find(advertised), std::string::npos) << recv.err();
  const std::string dialed = fmt::format("[lan] host found on {}; dialing {}:", SENDER_IP, RECEIVER_IP);
  EXPECT_NE(send.err().find(dialed), std::string::npos) << send.err();

  // No hub: neither side tried the signalling address, for signalling or for a usage report.
  EXPECT_EQ(net->tcp_opens(net->sender()), 0);
  EXPECT_EQ(net->tcp_opens(net->receiver()), 0);
}

// A peer whose partner never comes searches for as long as --wait says, once, then ends with the
// time-out; no new attempt starts the wait over.
TEST(LanAlone, APeerWhosePartnerNeverComesEndsAfterItsWait) {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (!quarn::testing::have_program("nft")) GTEST_SKIP() << "nftables is not installed: run scripts/setup";
  LanNet net;
  ASSERT_EQ(net.error(), "");
  quarn::testing::TempDir work("quarn-e2e-lan-alone");
  const std::string src = work.path() + "/file.bin";
  write_random_file(src, 1000, 5);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  struct Case {
    const char* verb;
    std::string ns;
    std::string last_arg, last_value;
    const char* text;
  };
  const Case cases[] = {
      {"send", net.sender(), src, "", "LAN discovery timed out — no host found on this network"},
      {"recv", net.receiver(), "--out", work.path(), "LAN discovery timed out — no peer answered on this network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    std::vector<std::string> args = {"--json", "--yes", c.verb, "--lan", "--signal", "ws://127.0.0.1:9/ws",
                                     "--code", code, "--wait", "2", c.last_arg};
    if (!c.last_value.empty()) args.push_back(c.last_value);
    Peer peer(c.ns);
    Proc p = peer.run(args);
    // Retried, the 2 s wait came back a dozen times with back-offs between: well past this bound.
    ASSERT_EQ(p.wait(90s), 1) << p.err();
    EXPECT_NE(p.err().find(std::string("quarn: error: ") + c.text), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("retrying in"), std::string::npos) << p.err();
    const auto error = first_event(json_events(p.out()), "error");
    ASSERT_TRUE(error.is_object()) << p.out();
    EXPECT_EQ(error["message"], c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Lan, LanNoHub, ::testing::ValuesIn(ORDERS),
                         [](const ::testing::TestParamInfo<StartOrder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
