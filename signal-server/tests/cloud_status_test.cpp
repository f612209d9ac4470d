// GET /storage/status and /storage/quic-info on the hub in-process: the account's plan, allowance,
// totals and month, the plan it records, and where the QUIC upload endpoint listens.
#include "signal-server/cloud/detail/cloud_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::hub::testing {
namespace {

// Serves only the status routes. The plan comes from the token and not from the database, so a
// test changes an account's plan simply by sending another claim.
class CloudStatus : public CloudHubFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{cloud_status_routes()};
    start_hub(std::move(options));
  }
  Answer status(const std::string& sub, const std::string& plan) {
    return send("GET", "/storage/status", bearer(sub, plan));
  }
  std::string expected(const std::string& plan, const std::string& limits, const std::string& counts) {
    return R"({"enabled":true,"limits":)" + limits + R"(,"plan":")" + plan + R"(","traffic":)" + counts;
  }
  std::string stored_plan(const std::string& sub) {
    auto r = sql("SELECT plan FROM cloud_usage WHERE user_sub = '" + sub + "'");
    return r.empty() ? "<none>" : r[0][0].as<std::string>();
  }
};

// The Free plan's limits when the environment sets none. The egress allowance is 10 * 1024^3
// bytes.
constexpr const char* FREE_LIMITS = R"({"egressBytes":10737418240,"ingressBytes":1,"storageBytes":1})";

// The status request is a GET that also writes: it creates the usage row of an unknown account and
// keeps the recorded plan equal to the claim.
TEST_F(CloudStatus, ANewAccountSeesZerosAndItsPlanIsRecorded) {
  start();
  const auto first = status("alice", "free");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.json());
  EXPECT_EQ(first.body, R"({"enabled":true,"limits":)" + std::string(FREE_LIMITS) +
                            R"(,"plan":"free","traffic":{"egress":0,"ingress":0,"month":")" + traffic_month() +
                            R"("},"usage":{"bytes":0,"objects":0}})");
  EXPECT_EQ(stored_plan("alice"), "free");

  // A changed plan claim is written through; the counters stay.
  sql("UPDATE cloud_usage SET bytes = 7, objects = 2, updated_at = 5 WHERE user_sub = 'alice'");
  EXPECT_THAT(status("alice", "basic").body, ::testing::HasSubstr(R"("plan":"basic")"));
  EXPECT_EQ(stored_plan("alice"), "basic");
  // After two plan changes the counters are still the 7 and 2 set by hand, so the write touches
  // the plan alone.
  const auto premium = status("alice", "premium");
  EXPECT_THAT(premium.body, ::testing::HasSubstr(R"("plan":"premium")"));
  EXPECT_THAT(premium.body, ::testing::HasSubstr(R"("usage":{"bytes":7,"objects":2})"));
  EXPECT_EQ(stored_plan("alice"), "premium");
  // The 5 set above must survive as well: recording a plan does not count as a change of usage.
  EXPECT_EQ(sql("SELECT updated_at FROM cloud_usage WHERE user_sub = 'alice'")[0][0].as<std::int64_t>(), 5);
}

TEST_F(CloudStatus, CountsAreThisMonthsAndNeverNegative) {
  start({.env = {{"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":5,"ingressBytes":6,"egressBytes":7}})"}}});
  // This first request creates bob's usage row; without it the UPDATE below would match nothing.
  ASSERT_EQ(status("bob", "premium").status, 200);
  // The table itself refuses negative byte counts, so the constraint has to go before -5 can be
  // stored to test the reply.
  sql("ALTER TABLE cloud_usage DROP CONSTRAINT cloud_usage_bytes_check");
  sql("UPDATE cloud_usage SET bytes = -5, objects = 3 WHERE user_sub = 'bob'");
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('bob', '1999-12', 11, 12)");
  // The reply shows 0 for the stored -5 and leaves the 3 objects alone. The traffic of 1999-12 is
  // not counted, so both directions read 0 for the current month.
  const auto old_month = status("bob", "premium");
  EXPECT_EQ(old_month.body, R"({"enabled":true,"limits":{"egressBytes":7,"ingressBytes":6,"storageBytes":5},)"
                            R"("plan":"premium","traffic":{"egress":0,"ingress":0,"month":")" +
                                traffic_month() + R"("},"usage":{"bytes":0,"objects":3}})");
  // With a row for the current month the reply shows exactly 21 and 22, not those figures added to
  // the older 11 and 12.
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('bob', '" + traffic_month() + "', 21, 22)");
  EXPECT_THAT(status("bob", "premium").body, ::testing::HasSubstr(R"("traffic":{"egress":22,"ingress":21,)"));
}

TEST_F(CloudStatus, AFailedReadIsAServerError) {
  start();
  // Succeeds while the table is there, so the failure below can only come from the rename.
  ASSERT_EQ(status("carol", "basic").status, 200);
  sql("ALTER TABLE cloud_traffic RENAME TO cloud_traffic_gone");
  // Only the traffic table is gone and the usage could still be read, yet the answer is an error
  // and not a partial status or zeros.
  const auto failed = status("carol", "basic");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"storage backend error"})");
  EXPECT_TRUE(log.has("cloud_error"));
}

// The requests carry no token, so 503 instead of 401 shows which check comes first.
TEST_F(CloudStatus, WithoutCloudStorageBothRoutesRefuseBeforeTheGate) {
  start({.with_database = false});
  for (const char* target : {"/storage/status", "/storage/quic-info"}) {
    const auto a = send("GET", target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, R"({"error":"cloud storage is not configured on this server"})") << target;
  }
}

TEST_F(CloudStatus, QuicInfoTellsWhetherAndWhereTheEndpointListens) {
  start();
  // Even the news that the endpoint is off requires a token.
  EXPECT_EQ(send("GET", "/storage/quic-info").status, 401);
  const auto off = send("GET", "/storage/quic-info", bearer("dave", "free"));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  // Filling this value is all it takes to switch the answer from off to on: the route reads it at
  // each request, and the hub is not restarted.
  ASSERT_TRUE(state->cloud_quic_info.set(DataPlaneInfo{"127.0.0.1:4433", "ab:cd"}));
  EXPECT_EQ(send("GET", "/storage/quic-info", bearer("dave", "free")).body,
            R"({"addr":"127.0.0.1:4433","alpn":"quarn-cloud/1","certSha256":"ab:cd","enabled":true})");
}

// Runs the whole path a client takes: the endpoint starts and publishes its address and
// fingerprint in the hub's state, the route hands them out, and a connection is made with nothing
// but the values from that reply.
TEST_F(CloudStatus, AClientPinningTheAdvertisedFingerprintCompletesAHandshake) {
  start();
  Runtime quic_rt{2};
  auto identity = make_data_plane_identity();
  ASSERT_TRUE(identity);
  // Port 0 lets the system pick a free port, so the real one is known only from the advertised
  // address. Other variables count as unset.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QUARN_CLOUD_QUIC_ADDR") return "127.0.0.1:0";
    return std::nullopt;
  };
  auto endpoint = start_cloud_quic_endpoint(quic_rt.executor(), *identity, state, env,
                                            Console{[](std::string_view) {}, [](std::string_view) {}});
  ASSERT_TRUE(endpoint);
  auto info = json::parse(send("GET", "/storage/quic-info", bearer("dave", "free")).body);
  ASSERT_TRUE(info);
  const auto& o = *info->as_object();
  EXPECT_EQ(*o.find("enabled")->as_bool(), true);
  const std::string addr = *o.find("addr")->as_string();
  const std::string pin = *o.find("certSha256")->as_string();
  const std::string alpn = *o.find("alpn")->as_string();
  EXPECT_EQ(alpn, "quarn-cloud/1");
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // The coroutine refers to the test's locals and to a closure that lives only until the end of
  // this statement, so run_on must not return before the coroutine is done.
  quarn::testing::run_on(quic_rt, [&]() -> boost::asio::awaitable<void> {
    auto ep = make_quic_endpoint_on(quic_rt.executor(), quarn::testing::loopback_socket(quic_rt));
    auto me = make_self_signed_cert();
    // The advertised fingerprint goes into the client's configuration as the pin, and the protocol
    // name is then taken from the same reply, so a wrong value in either would make the connection
    // fail.
    auto cfg = quic_client_config(*me, pin, build_crypto_provider(CipherPolicy{}));
    (*cfg)->alpn = alpn;
    auto conn = co_await ep->connect(*SocketAddress::parse("127.0.0.1", port), *cfg);
    EXPECT_TRUE(conn) << conn.error().message;
    if (conn) {
      // Looks at the certificate the server actually presented, which ties the advertised pin to
      // this connection and not just to a handshake that succeeded.
      EXPECT_EQ(quarn::fingerprint_hex((*conn)->peer_certificates().at(0)), pin);
    }
  }());
  // Closed while the runtime it was started on still exists.
  endpoint->close();
}

}  // namespace
}  // namespace quarn::hub::testing
