// The fixtures themselves: each starts its server for real and shows it answering.
#include <fmt/core.h>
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
  // Logs in over TCP with nothing but the URL, so the user and password in it must work; -At
  // prints the bare value without headers or alignment.
  const auto r = run_command({"psql", pg.url(), "-At", "-c", "SELECT current_user"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("quarn"), std::string::npos) << r.output;
}

TEST(CoturnFixture, AnswersStunOnItsPort) {
  Coturn turn;
  ASSERT_TRUE(turn.ok()) << turn.error();
  EXPECT_TRUE(stun_binding_ok("127.0.0.1", turn.port()));
  // The neighbouring port must give no answer, which shows that the probe can fail and that the
  // success above means something.
  EXPECT_FALSE(stun_binding_ok("127.0.0.1", static_cast<std::uint16_t>(turn.port() + 1), 100));
}

TEST(NetNamespacesFixture, VethPairCarriesTrafficAndIsRemoved) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  std::string a_name;
  {
    // The inner scope destroys the namespaces before the list is taken below; the name is kept
    // outside it so that it can still be searched for.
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

// A killed test process leaves its namespaces and interfaces; a later process given the same pid
// picks names of its own instead of meeting them.
TEST(NetNamespacesFixture, NamesLeftByAKilledProcessOfThisPidAreNotReused) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  std::string first;
  {
    NetNamespaces net;
    first = net.add("cw");
  }
  // The next instance of this process, as a process killed before its teardown would have left it.
  const std::string prefix = first.substr(0, first.find('x') + 1);
  // A name is a prefix ending in the first 'x', then an instance number, then the label. stoi
  // stops at the label: "q12x3cw" gives 3, so the stale name becomes "q12x4cw".
  const int instance = std::stoi(first.substr(prefix.size()));
  const std::string stale = fmt::format("{}{}cw", prefix, instance + 1);
  const std::string stale_if = "n" + stale;
  ASSERT_EQ(run_command({"ip", "netns", "add", stale}).exit_code, 0);
  // Leaves an interface behind as well as a namespace, with one end on the host and its peer
  // inside the stale namespace.
  const auto veth =
      run_command({"ip", "link", "add", stale_if, "type", "veth", "peer", "name", "fstale", "netns", stale});
  ASSERT_EQ(veth.exit_code, 0) << veth.output;

  // Has to be created after the leftovers, so that it meets them when it picks its name.
  NetNamespaces net;
  const std::string fresh = net.add("cw");
  EXPECT_NE(fresh, stale);
  // A different namespace name is not enough: the interface names built from it must be free on
  // the host too, which creating a real pair proves.
  const auto made = run_command({"ip", "link", "add", "n" + fresh, "type", "veth", "peer", "name", "f" + fresh,
                                 "netns", fresh});
  EXPECT_EQ(made.exit_code, 0) << made.output;
  // The test made these by hand, so it removes them itself; deleting one end of a veth pair also
  // removes the other.
  run_command({"ip", "link", "del", "n" + fresh});
  run_command({"ip", "link", "del", stale_if});
  run_command({"ip", "netns", "del", stale});
}

TEST(Probes, KeyringKeepsASecret) {
  // The probes return a reason for failing, so an empty text means success.
  const auto why = probe_keyring();
  EXPECT_TRUE(why.empty()) << why;
}

TEST(Probes, MissingNpmServerIsNamed) {
  const auto why = probe_npm_server("no-such-server", "none");
  // The reason must name both the absent server and the setup script, so that a reader knows what
  // to run.
  EXPECT_NE(why.find("no-such-server"), std::string::npos);
  EXPECT_NE(why.find("scripts/setup"), std::string::npos);
}
