/*
 * Checks how ledger_route turns an established session into the ledger's route, and when the
 * interface hint applies to such a session. The first test runs a table of transports and relay
 * flags; the second swaps connections with fixed subflows under one receiving session.
 */
#include "agent/ledger/ledger_route.hpp"

#include <gtest/gtest.h>

#include "transport/tests/null_conn.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

// A connection that reports fixed subflows and can do nothing else.
class SubflowConn final : public testing::NullConn {
 public:
  explicit SubflowConn(std::vector<SubflowInfo> s) : subflows_(std::move(s)) {}
  // Both overrides answer from the same list, so the count and the per-subflow bytes agree.
  std::vector<SubflowInfo> subflows() const override { return subflows_; }
  std::size_t subflow_count() const override { return subflows_.size(); }

 private:
  std::vector<SubflowInfo> subflows_;
};

TEST(LedgerRouteTest, IpSixSuffixOnlyOnDirectLabels) {
  struct Case {
    bool relayed, turn;
    RouteTransport transport;
    const char* label;
  };
  for (const auto& c : {Case{false, false, RouteTransport::Quic, "quic-direct-v6"},
                        Case{false, false, RouteTransport::Https, "https-direct-v6"},
                        Case{true, true, RouteTransport::Quic, "quic-turn"},
                        Case{true, false, RouteTransport::Quic, "ws-relay"},
                        Case{true, false, RouteTransport::Https, "https-relay"}}) {
    EstablishedSession s;
    s.relayed = c.relayed;
    s.turn = c.turn;
    s.transport = c.transport;
    // Set for the relayed cases too, which shows that their labels stay without the suffix.
    s.ipv6 = PathIpv6::Yes;
    const auto r = ledger_route(s);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.relayed, c.relayed);
    EXPECT_EQ(r.turn, c.turn);
    EXPECT_EQ(r.tls_over_tcp, c.transport == RouteTransport::Https);
  }
}

TEST(LedgerRouteTest, FlagsAndSubflowsOfTheSession) {
  EstablishedSession s;
  s.role = Role::Receiver;
  s.relay_limited->store(true);
  // Three different byte counts, so a lost or reordered subflow would show in the comparison
  // below.
  s.conn = std::make_shared<SubflowConn>(std::vector<SubflowInfo>{{"eth0", 10}, {"wlan0", 20}, {"eth1", 30}});
  auto r = ledger_route(s);
  EXPECT_TRUE(r.receiving);
  EXPECT_TRUE(r.relay_limited);
  EXPECT_EQ(r.subflow_count, 3u);
  EXPECT_EQ(r.subflow_bytes, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_FALSE(nic_hint_applies(s));  // a receiver over three subflows
  // Only the connection changes; the hint now applies because the subflows are read again from the
  // session, while r still holds three.
  s.conn = std::make_shared<SubflowConn>(std::vector<SubflowInfo>{{"eth0", 10}});
  EXPECT_TRUE(nic_hint_applies(s));
  // The single subflow would still qualify, so the refusal comes from this flag alone.
  s.multiconnect = true;
  EXPECT_FALSE(nic_hint_applies(s));
}

}  // namespace
}  // namespace quarn
