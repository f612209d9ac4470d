// Multiconnect speed tests between two network namespaces joined by three veth links: the hub's
// planes listen on an address of the server namespace that every link routes to, the client runs
// in the other namespace, and the information record is served on the host's loopback (the
// blocking pool that fetches it lives there).

#include <gtest/gtest.h>

#include "agent/speedtest/speedtest.hpp"
#include "agent/speedtest/tests/speedtest_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::speedtest;
using testing::HttpStub;
using testing::NetNamespaces;
using testing::StubRequest;
using testing::StubResponse;

constexpr const char* SERVER_IP = "10.99.89.1";
constexpr const char* LINK_IPS[] = {"10.99.81.1", "10.99.82.1", "10.99.83.1"};
constexpr const char* V6_IP = "fd00:99:82::1";

class SpeedtestNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    (void)blocking_pool();  // made here, so its threads stay in the host's namespace
    client_ = nets_.add("stc");
    server_ = nets_.add("sts");
    for (int i = 0; i < 3; ++i) {
      const auto [c_if, s_if] = nets_.link(client_, fmt::format("10.99.8{}.1/24", i + 1), server_,
                                           fmt::format("10.99.8{}.2/24", i + 1));
      must(nets_.exec(client_, {"ip", "route", "add", std::string(SERVER_IP) + "/32", "dev", c_if, "metric",
                                std::to_string(10 + i)}));
      if (i == 1) must(nets_.exec(client_, {"ip", "addr", "add", std::string(V6_IP) + "/64", "dev", c_if, "nodad"}));
    }
    must(nets_.exec(server_, {"ip", "addr", "add", std::string(SERVER_IP) + "/32", "dev", "lo"}));
    for (const auto& ns : {client_, server_}) {
      must(nets_.exec(ns, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"}));
      must(nets_.exec(ns, {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"}));
    }
    hub_ = testing::on_sandboxed_thread([this] { return testing::enter_netns(server_); },
                                        [] { return std::make_shared<HubPlanes>(SERVER_IP); });
    json::Object r;
    r.set("enabled", true);
    r.set("certSha256", hub_->pin());
    r.set("quic", hub_->quic());
    r.set("tcp", hub_->tcp());
    r.set("clientIp", "192.0.2.10");
    record_ = info_json(r);
  }
  void TearDown() override {
    // The hub's threads must end before its namespace goes.
    hub_.reset();
  }
  static void must(const testing::CommandResult& r) { ASSERT_EQ(r.exit_code, 0) << r.output; }

  // A whole run from inside the client namespace.
  Result<SpeedtestReport> run(SpeedtestRequest req) {
    req.server = stub_.base_url();
    req.secs = 2;
    req.multiconnect = true;
    SpeedtestSeams seams;
    seams.ip_echo_url = closed_url();
    using Out = std::optional<Result<SpeedtestReport>>;
    Out out = testing::on_sandboxed_thread([this] { return testing::enter_netns(client_); }, [&]() -> Out {
      Runtime rt{4};
      return run_on(rt, run_speedtest(req, std::make_shared<SpeedtestProgress>(), seams));
    });
    if (!out) return std::unexpected(Error(ErrorKind::Other, std::string("no result")));
    return std::move(*out);
  }

  NetNamespaces nets_;
  std::string client_, server_;
  std::shared_ptr<HubPlanes> hub_;
  std::string record_;
  HttpStub stub_{[this](const StubRequest&) {
    StubResponse res;
    res.body = record_;
    return res;
  }};
};

TEST_F(SpeedtestNetns, TlsStreamsSpreadOverThreeLinks) {
  SpeedtestRequest req;
  req.https = true;
  req.streams = 8;
  req.interfaces = {LINK_IPS[0], LINK_IPS[1], LINK_IPS[2]};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->multiconnect);
  EXPECT_EQ(r->streams, 8u);
  // Which link moves how much depends on when each stream got going; the spread itself is
  // SpeedtestLinks.TlsStreamsGoRoundTheLinks.
  ASSERT_EQ(r->links.size(), 3u);
  std::vector<std::string> labels;
  for (const auto& l : r->links) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"va0", "va1", "va2"}));
  EXPECT_GT(r->down_bps, 0);
  EXPECT_GT(r->up_bps, 0);
}

TEST_F(SpeedtestNetns, QuicSkipsTheIpv6OnlyLink) {
  SpeedtestRequest req;
  req.streams = 8;
  req.interfaces = {LINK_IPS[0], V6_IP};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->multiconnect);
  EXPECT_EQ(r->streams, 2u);
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_GT(r->down_bps, 0);
  EXPECT_GT(r->up_bps, 0);
  EXPECT_EQ(r->links[1].down_bps, 0.0);
  EXPECT_EQ(r->links[1].up_bps, 0.0);

  req.interfaces = {V6_IP};
  auto only = run(req);
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message, "no usable interface for this server — this network may be blocking the speedtest ports");
}

}  // namespace
}  // namespace quarn
