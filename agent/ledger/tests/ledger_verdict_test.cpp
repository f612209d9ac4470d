#include "agent/ledger/ledger_verdict.hpp"

#include <gtest/gtest.h>

#include "agent/report/progress.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn {
namespace {

using B = ledger::Bottleneck;
using S = ledger::StageCounters;

constexpr double R = 1e9;  // the achieved rate of the table cases

// Sets a stage to `factor` × R with 10^10 bytes.
void stage(S& s, std::uint64_t S::*bytes, std::uint64_t S::*ns, double factor) {
  s.*bytes = 10'000'000'000ull;
  s.*ns = static_cast<std::uint64_t>(1e10 / (factor * R) * 1e9);
}

TEST(BottleneckVerdictTest, SendingSide) {
  {
    S s;  // READ = R, CPU = 3R, NET unmeasured
    stage(s, &S::read_bytes, &S::read_ns, 1.0);
    s.cpu_ns = static_cast<std::uint64_t>(1e10 / (3 * R) * 1e9);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, true), B::SourceDisk);
  }
  // CPU = 1.2R, READ = 2.5R, NET = 2.1R with the CPU time split three ways.
  auto cpu_case = [](std::uint64_t codec_ms, std::uint64_t hash_ms) {
    S s;
    s.read_bytes = 1'080'000'000;
    s.cpu_ns = 900'000'000;
    s.read_ns = static_cast<std::uint64_t>(1.08e9 / (2.5 * R) * 1e9);
    stage(s, &S::net_bytes, &S::net_ns, 2.1);
    s.codec_ns = codec_ms * 1'000'000;
    s.hash_ns = hash_ms * 1'000'000;
    return ledger::classify_bottleneck(s, R, false, 0, true);
  };
  EXPECT_EQ(cpu_case(800, 100), B::SenderCpuCompress);
  EXPECT_EQ(cpu_case(400, 400), B::SenderCpuHashCompress);
  EXPECT_EQ(cpu_case(100, 800), B::SenderCpuHash);
  {
    S s;  // NET = R, READ and CPU unmeasured
    stage(s, &S::net_bytes, &S::net_ns, 1.0);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, true, 1.2 * R, true), B::ReceiverSide);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, true), B::Network);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, true, 0, true), B::Network);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, true, 1.4 * R, true), B::Network);
  }
  {
    S s;  // a stage at 1.5R is neither suspect nor clear: it blocks the verdict that needs it clear
    stage(s, &S::read_bytes, &S::read_ns, 1.0);
    s.cpu_ns = static_cast<std::uint64_t>(1e10 / (1.5 * R) * 1e9);
    EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, true), B::None);
    S n;
    stage(n, &S::net_bytes, &S::net_ns, 1.0);
    n.read_bytes = 10'000'000'000ull;
    n.read_ns = static_cast<std::uint64_t>(1e10 / (1.5 * R) * 1e9);
    EXPECT_EQ(ledger::classify_bottleneck(n, R, false, 0, true), B::None);
  }
  EXPECT_EQ(ledger::classify_bottleneck(S{}, R, false, 0, true), B::None);
}

TEST(BottleneckVerdictTest, ReceivingSide) {
  S s;
  EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, false), B::None);  // nothing measured
  stage(s, &S::write_bytes, &S::write_ns, 2.5);
  EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, false), B::SenderOrNetwork);
  stage(s, &S::write_bytes, &S::write_ns, 1.0);
  EXPECT_EQ(ledger::classify_bottleneck(s, R, false, 0, false), B::DestDisk);
  S v;
  stage(v, &S::write_bytes, &S::verify_ns, 1.0);
  v.write_ns = static_cast<std::uint64_t>(1e10 / (3 * R) * 1e9);
  EXPECT_EQ(ledger::classify_bottleneck(v, R, false, 0, false), B::ReceiverCpu);
  v.write_ns = static_cast<std::uint64_t>(1e10 / (1.5 * R) * 1e9);
  EXPECT_EQ(ledger::classify_bottleneck(v, R, false, 0, false), B::None);
  // No rate worth judging.
  EXPECT_EQ(ledger::classify_bottleneck(s, 1.0, false, 0, false), B::None);
}

// The line is blamed only when the loop thread that carries its packets had time to spare; the
// same counters with a loop thread at a full core name that side's processor.
TEST(BottleneckVerdictTest, ALoopThreadAtAFullCoreIsNamedBeforeTheLine) {
  S net;  // sending: NET = R, READ and CPU unmeasured
  stage(net, &S::net_bytes, &S::net_ns, 1.0);
  S fast_disk;  // receiving: WRITE = 2.5R, VERIFY unmeasured
  stage(fast_disk, &S::write_bytes, &S::write_ns, 2.5);
  S slow_disk;  // receiving: WRITE = R
  stage(slow_disk, &S::write_bytes, &S::write_ns, 1.0);
  S read_bound;  // sending: READ = R, CPU = 3R
  stage(read_bound, &S::read_bytes, &S::read_ns, 1.0);
  read_bound.cpu_ns = static_cast<std::uint64_t>(1e10 / (3 * R) * 1e9);
  struct Case {
    const char* what;
    S stages;
    double loop;
    bool sending;
    bool peer_known;
    double peer_rate;
    B expected;
  };
  const Case cases[] = {
      {"sender, loop idle: the line", net, 0.0, true, false, 0, B::Network},
      {"sender, loop busy but not full", net, 0.74, true, false, 0, B::Network},
      {"sender, loop at a full core", net, 0.75, true, false, 0, B::SenderCpuLoop},
      {"sender, loop full (the loopback case)", net, 1.0, true, false, 0, B::SenderCpuLoop},
      {"sender, slow receiver disk, loop free", net, 0.2, true, true, 1.2 * R, B::ReceiverSide},
      {"sender, slow receiver disk, loop full", net, 0.95, true, true, 1.2 * R, B::SenderCpuLoop},
      {"sender, the disk limits whatever the loop", read_bound, 1.0, true, false, 0, B::SourceDisk},
      {"receiver, loop free: the sender or the line", fast_disk, 0.7, false, false, 0, B::SenderOrNetwork},
      {"receiver, loop at a full core", fast_disk, 0.8, false, false, 0, B::ReceiverCpuLoop},
      {"receiver, the disk limits whatever the loop", slow_disk, 1.0, false, false, 0, B::DestDisk},
  };
  for (const Case& c : cases) {
    S s = c.stages;
    s.loop_busy = c.loop;
    EXPECT_EQ(ledger::classify_bottleneck(s, R, c.peer_known, c.peer_rate, c.sending), c.expected) << c.what;
  }
  EXPECT_EQ(ledger::bottleneck_text(B::SenderCpuLoop), "sender CPU (packet processing)");
  EXPECT_EQ(ledger::bottleneck_slug(B::SenderCpuLoop), "sender-cpu");
  EXPECT_EQ(ledger::bottleneck_text(B::ReceiverCpuLoop), "receiver CPU (packet processing)");
  EXPECT_EQ(ledger::bottleneck_slug(B::ReceiverCpuLoop), "receiver-cpu");
}

TEST(BottleneckVerdictTest, BusiestLoopThreadCountsEachThreadFromItsOwnStart) {
  using T = std::vector<LoopThreadCpu>;
  struct Case {
    const char* what;
    T before, now;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"no thread", {}, {}, 0},
      {"the busier of two", {{1, 100}, {2, 5'000}}, {{1, 900}, {2, 5'300}}, 800},
      {"a thread started since counts from 0", {{1, 100}}, {{1, 200}, {7, 450}}, 450},
      {"a thread gone since is left out", {{1, 100}, {2, 50}}, {{2, 80}}, 30},
      {"a clock that went back counts 0", {{1, 500}}, {{1, 400}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(busiest_loop_cpu_ns(c.before, c.now), c.expected) << c.what;
}

// The loop thread's time, over the transfer's: 7.5 s of 10 on a processor counts as a full core.
TEST(ReportBottleneckTest, WeighsTheLoopThreadsShareOfTheTransfer) {
  for (const auto& [loop_ns, shown] : {std::pair<std::uint64_t, const char*>{9'500'000'000, "sender CPU (packet processing)"},
                                       {7'500'000'000, "sender CPU (packet processing)"},
                                       {7'400'000'000, "network"}}) {
    ProgressMeter m;
    m.done_bytes = 1'640'000'000;  // 164 MB/s over 10 s
    m.send_bytes = 1'640'000'000;
    m.send_ns = 10'000'000'000;
    m.loop_cpu_ns = loop_ns;
    report_bottleneck(m, true, 10.0);
    const auto notices = take_notices(m);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::string("likely bottleneck: ") + shown + " \u2014 this transfer averaged 164 MB/s");
  }
}

TEST(BottleneckVerdictTest, TextsAndSlugs) {
  EXPECT_EQ(ledger::bottleneck_text(B::SenderOrNetwork), "network or the sender side");
  EXPECT_EQ(ledger::bottleneck_text(B::ReceiverSide), "receiver side (its disk/CPU)");
  EXPECT_EQ(ledger::bottleneck_slug(B::SenderCpuHash), "sender-cpu");
  EXPECT_FALSE(ledger::bottleneck_slug(B::None));
}

// A receiving meter that moved `moved` bytes with a fast disk: the verdict is "network or the
// sender side" whenever it is given at all.
void fill(ProgressMeter& m, std::uint64_t moved) {
  m.done_bytes = moved + 1000;
  m.resumed_bytes = 1000;
  m.write_bytes = 10'000'000'000ull;
  m.write_ns = 100'000'000;
}

TEST(ReportBottleneckTest, NeedsSixtyFourMebibytesAndFiveActiveSeconds) {
  ProgressMeter small;
  fill(small, 67'108'863);
  EXPECT_EQ(report_bottleneck(small, false, 100.0), B::None);
  EXPECT_TRUE(take_notices(small).empty());

  ProgressMeter enough;
  fill(enough, 67'108'864);
  EXPECT_EQ(report_bottleneck(enough, false, 100.0), B::SenderOrNetwork);
  EXPECT_EQ(take_notices(enough).size(), 1u);

  ProgressMeter brief;
  fill(brief, 1'000'000'000);
  brief.verify_ns = 100'000'000;
  EXPECT_EQ(report_bottleneck(brief, false, 5.0), B::None);  // 4.9 s active
  EXPECT_TRUE(take_notices(brief).empty());
  EXPECT_EQ(report_bottleneck(brief, false, 5.1), B::SenderOrNetwork);
}

// A sender held back by the line: on the hub's relays the line names the relay, on every other
// route it stays "network"; a verdict that is not the line's is never turned into a relay's.
TEST(ReportBottleneckTest, OnTheHubsRelaysTheLineNamesTheRelay) {
  struct Case {
    const char* route;
    std::uint64_t loop_ns;  // the loop thread's time of the 10 s
    B want;
    const char* shown;
  };
  const Case cases[] = {
      {"ws-relay", 0, B::HubWsRelay, "the hub's WebSocket relay"},
      {"https-relay", 0, B::HubTcpRelay, "the hub's TCP relay"},
      {"quic-turn", 0, B::Network, "network"},
      {"quic-direct", 0, B::Network, "network"},
      {"https-direct-v6", 0, B::Network, "network"},
      {"", 0, B::Network, "network"},
      {"ws-relay", 9'000'000'000, B::SenderCpuLoop, "sender CPU (packet processing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    ProgressMeter m;
    m.done_bytes = 1'640'000'000;  // 164 MB/s over 10 s
    m.send_bytes = 1'640'000'000;
    m.send_ns = 10'000'000'000;
    m.loop_cpu_ns = c.loop_ns;
    EXPECT_EQ(report_bottleneck(m, true, 10.0, c.route), c.want);
    const auto notices = take_notices(m);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::string("likely bottleneck: ") + c.shown + " \u2014 this transfer averaged 164 MB/s");
    // The ledger and the pages keep calling it the network.
    if (c.want != B::SenderCpuLoop) EXPECT_EQ(ledger::bottleneck_slug(c.want), "network");
  }
  // The receiving side's verdicts stay as they are on a relay.
  ProgressMeter receiving;
  fill(receiving, 1'000'000'000);
  EXPECT_EQ(report_bottleneck(receiving, false, 100.0, "ws-relay"), B::SenderOrNetwork);
}

TEST(ReportBottleneckTest, RateIsWholeMegabytesRoundedHalfToEven) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1'499'999, "1"}, {1'500'000, "2"}, {2'500'000, "2"}, {12'600'000, "13"}};
  for (const auto& [rate, shown] : cases) {
    ProgressMeter m;
    fill(m, rate * 100);
    EXPECT_EQ(report_bottleneck(m, false, 100.0), B::SenderOrNetwork);
    const auto notices = take_notices(m);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::string("likely bottleneck: network or the sender side \u2014 this transfer averaged ") +
                              shown + " MB/s");
  }
}

NetInterface iface(std::string name, std::string ip, bool reachable = true) {
  NetInterface n;
  n.is_virtual = is_virtual_adapter(name);
  n.name = std::move(name);
  n.ip = *IpAddress::parse(ip);
  n.reachable = reachable;
  return n;
}

const std::string TWO_LINE =
    "Two network interfaces detected (Ethernet, Wi-Fi) \u2014 Multiconnect can bond them for more bandwidth "
    "(Settings \u203a Multiconnect).";

TEST(NicHintLineTest, NamesPhysicalInterfacesOnce) {
  std::vector<NetInterface> list = {iface("Ethernet", "192.168.1.2"), iface("Wi-Fi", "192.168.1.3")};
  EXPECT_EQ(nic_hint_line(list), TWO_LINE);
  for (const char* dropped : {"Tailscale", "wg0", "tun0", "docker0", "NordLynx", "bridge0", "utun3"})
    list.push_back(iface(dropped, "10.0.0.9"));
  list.push_back(iface("Ethernet", "2001:db8::1"));  // a second address of the same interface
  list.push_back(iface("eth9", "127.0.0.1", false));
  EXPECT_EQ(nic_hint_line(list), TWO_LINE);
  list.push_back(iface("eth1", "10.1.0.2"));
  auto three = nic_hint_line(list);
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->starts_with("3 network interfaces detected (Ethernet, Wi-Fi, eth1)")) << *three;
  EXPECT_FALSE(nic_hint_line({iface("Ethernet", "192.168.1.2"), iface("Ethernet", "10.0.0.2")}));
}

class NicHintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_nic_hint_shown();
    fill(meter, 67'108'864);
  }
  void TearDown() override { detail::reset_nic_hint_shown(); }
  static std::vector<NetInterface> two() { return {iface("Ethernet", "192.168.1.2"), iface("Wi-Fi", "192.168.1.3")}; }
  std::vector<std::string> run(bool applies = true, bool direct = true) {
    nic_hint(meter, applies, direct, two);
    return take_notices(meter);
  }
  ProgressMeter meter;
};

TEST_F(NicHintTest, ShownOncePerProcess) {
  test::ScopedEnv env("QUARN_NIC_HINT", std::nullopt);
  EXPECT_EQ(run(), std::vector<std::string>{TWO_LINE});
  EXPECT_TRUE(run().empty());
}

TEST_F(NicHintTest, OnlyForDirectSessionsItAppliesToWithEnoughData) {
  test::ScopedEnv env("QUARN_NIC_HINT", std::nullopt);
  EXPECT_TRUE(run(true, false).empty());  // relayed
  EXPECT_TRUE(run(false, true).empty());  // multiconnect, or a receiver with several subflows
  ProgressMeter small;
  fill(small, 67'108'863);
  nic_hint(small, true, true, two);
  EXPECT_TRUE(take_notices(small).empty());
  EXPECT_EQ(run().size(), 1u);  // none of the above used up the once-per-process hint
}

TEST_F(NicHintTest, EnvironmentZeroSwitchesItOff) {
  for (const char* off : {"0", " 0 ", "\t0\n"}) {
    test::ScopedEnv env("QUARN_NIC_HINT", off);
    EXPECT_TRUE(run().empty()) << off;
  }
  for (const char* on : {"00", "off", "false", "1", ""}) {
    detail::reset_nic_hint_shown();
    test::ScopedEnv env("QUARN_NIC_HINT", on);
    EXPECT_EQ(run().size(), 1u) << on;
  }
}

}  // namespace
}  // namespace quarn
