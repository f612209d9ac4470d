// A path whose middle carries smaller packets than its ends: the sender and the receiver sit on
// links of MTU 9000, the two routers between them on a narrower link. The transfer runs direct
// over QUIC through the hub on the sender's router and arrives whole, and no packet of it reaches
// the receiver in IP fragments: a packet size is used only once the path carried packets of that
// size as they are, whatever the sender's own link and the raised ceiling would allow.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/netns.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::CommandResult;
using quarn::testing::NetNamespaces;

// sender 10.99.95.2 -9000- 10.99.95.1 r1 10.99.96.1 -middle- 10.99.96.2 r2 10.99.97.1 -9000- 10.99.97.2 receiver
class NarrowMiddle {
 public:
  explicit NarrowMiddle(const std::string& middle_mtu) {
    sender_ = net_.add("ms");
    r1_ = net_.add("m1");
    r2_ = net_.add("m2");
    receiver_ = net_.add("mr");
    mtu(net_.link(sender_, "10.99.95.2/24", r1_, "10.99.95.1/24"), sender_, r1_, "9000");
    mtu(net_.link(r1_, "10.99.96.1/24", r2_, "10.99.96.2/24"), r1_, r2_, middle_mtu);
    mtu(net_.link(r2_, "10.99.97.1/24", receiver_, "10.99.97.2/24"), r2_, receiver_, "9000");
    must(net_.exec(sender_, {"ip", "route", "add", "default", "via", "10.99.95.1"}));
    must(net_.exec(receiver_, {"ip", "route", "add", "default", "via", "10.99.97.1"}));
    must(net_.exec(r1_, {"ip", "route", "add", "10.99.97.0/24", "via", "10.99.96.2"}));
    must(net_.exec(r2_, {"ip", "route", "add", "10.99.95.0/24", "via", "10.99.96.1"}));
    for (const auto& r : {r1_, r2_}) must(net_.exec(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  }
  const std::string& error() const { return error_; }
  const std::string& sender() const { return sender_; }
  const std::string& receiver() const { return receiver_; }
  const std::string& sender_router() const { return r1_; }

  // A counter of the IPv4 table of /proc/net/snmp in namespace `ns` ("ReasmReqds": fragments that
  // arrived to be put together); nothing when it cannot be read.
  std::optional<std::uint64_t> ip_counter(const std::string& ns, const std::string& name) const {
    const CommandResult r = net_.exec(ns, {"cat", "/proc/net/snmp"});
    if (r.exit_code != 0) return std::nullopt;
    std::istringstream lines(r.output);
    std::string names, values;
    while (std::getline(lines, names)) {
      if (names.rfind("Ip: ", 0) != 0) continue;
      if (!std::getline(lines, values)) return std::nullopt;
      std::istringstream n(names), v(values);
      std::string key, value;
      while (n >> key && v >> value) {
        if (key == name) return std::stoull(value);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  void must(const CommandResult& r) {
    if (r.exit_code != 0 && error_.empty()) error_ = r.output.empty() ? "a set-up command failed" : r.output;
  }
  void mtu(const std::pair<std::string, std::string>& ifaces, const std::string& a, const std::string& b,
           const std::string& value) {
    must(net_.exec(a, {"ip", "link", "set", "dev", ifaces.first, "mtu", value}));
    must(net_.exec(b, {"ip", "link", "set", "dev", ifaces.second, "mtu", value}));
  }

  NetNamespaces net_;
  std::string sender_, r1_, r2_, receiver_;
  std::string error_;
};

TEST(MtuPath, TransferAcrossANarrowerMiddleArrivesWholeInPacketsThePathCarries) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* middle_mtu;
    const char* ceiling;  // QUARN_MTU_CEIL, or the default
  } cases[] = {
      {"1500", nullptr},  // the default packets fit the middle
      {"1500", "9000"},   // a ceiling the ends' links would allow, the middle not
      {"1400", nullptr},  // a middle below the default packet size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("middle MTU {}, ceiling {}", c.middle_mtu, c.ceiling ? c.ceiling : "default"));
    NarrowMiddle net(c.middle_mtu);
    ASSERT_EQ(net.error(), "");
    Hub hub({}, {}, net.sender_router(), "10.99.95.1:0");
    ASSERT_TRUE(hub.ok()) << hub.proc().err();

    quarn::testing::TempDir work("quarn-e2e-mtu");
    const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
    write_random_file(src, 24'000'000, 59);
    fs::create_directories(out);
    const std::string code = fresh_code();
    Peer sender(net.sender()), receiver(net.receiver());
    for (auto* p : {&sender, &receiver}) {
      if (c.ceiling) p->env()["QUARN_MTU_CEIL"] = c.ceiling;
    }
    const auto fragments_before = net.ip_counter(net.receiver(), "ReasmReqds");
    ASSERT_TRUE(fragments_before.has_value());
    auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src});
    ASSERT_EQ(recv.wait(300s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
    ASSERT_EQ(send.wait(60s), 0) << send.err();

    EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
    for (const auto* p : {&send, &recv}) {
      const auto connected = first_event(json_events(p->out()), "connected");
      ASSERT_TRUE(connected.is_object()) << p->out();
      EXPECT_EQ(connected["transport"], "quic") << p->err();
      EXPECT_EQ(connected["relayed"], false) << p->err();
      EXPECT_EQ(first_event(json_events(p->out()), "done").value("bytes", std::uint64_t{0}), 24'000'000u) << p->out();
    }
    // Packets larger than the path carries, once the sender's system knew the path's limit, went
    // out cut into fragments that the receiver's system put together again.
    const auto fragments_after = net.ip_counter(net.receiver(), "ReasmReqds");
    ASSERT_TRUE(fragments_after.has_value());
    EXPECT_EQ(*fragments_after - *fragments_before, 0u) << "fragments reached the receiver";
  }
}

}  // namespace
}  // namespace quarn::e2e
