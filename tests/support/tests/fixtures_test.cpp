// The fixtures themselves: each starts its server for real and shows it answering.
#include <gtest/gtest.h>

#include "tests/support/coturn.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/probes.hpp"

using namespace quarn::testing;

TEST(PostgresFixture, StartsAndAcceptsPasswordLogin) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  PostgresCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  EXPECT_NE(pg.url().find("127.0.0.1"), std::string::npos);
  const auto r = run_command({"psql", pg.url(), "-At", "-c", "SELECT current_user"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("quarn"), std::string::npos) << r.output;
}

TEST(CoturnFixture, AnswersStunOnItsPort) {
  Coturn turn;
  ASSERT_TRUE(turn.ok()) << turn.error();
  EXPECT_TRUE(stun_binding_ok("127.0.0.1", turn.port()));
  EXPECT_FALSE(stun_binding_ok("127.0.0.1", static_cast<std::uint16_t>(turn.port() + 1), 100));
}

TEST(NetNamespacesFixture, VethPairCarriesTrafficAndIsRemoved) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  std::string a_name;
  {
    NetNamespaces net;
    a_name = net.add("a");
    const auto b = net.add("b");
    net.link(a_name, "10.99.0.1/24", b, "10.99.0.2/24");
    const auto r = net.exec(a_name, {"ping", "-c", "1", "-W", "2", "10.99.0.2"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  const auto list = run_command({"ip", "netns", "list"});
  EXPECT_EQ(list.output.find(a_name), std::string::npos);
}

TEST(Probes, KeyringKeepsASecret) {
  const auto why = probe_keyring();
  EXPECT_TRUE(why.empty()) << why;
}

TEST(Probes, MissingNpmServerIsNamed) {
  const auto why = probe_npm_server("no-such-server", "none");
  EXPECT_NE(why.find("no-such-server"), std::string::npos);
  EXPECT_NE(why.find("scripts/setup"), std::string::npos);
}
