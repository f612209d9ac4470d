// The cloud figures of /admin/usage and /admin/users: caps of the resolved plan, accounts known only
// to the cloud tables, and what a failing cloud database does to each report.
#include "signal-server/cloud/cloud_usage_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

class CloudReports : public CloudHubFixture {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    CloudHubOptions o{.env = std::move(env)};
    o.hub.admin_token = "adm";
    o.routes = ServedRows{admin_routes()};
    o.prepare = [this](HubState& s) {
      s.history = open_history_store(url(), Console{[](std::string_view) {}, [](std::string_view) {}},
                                     [](const std::string&) { return std::optional<std::string>(); });
      s.history.shared->start_retention = [](const HistoryStore&, const boost::asio::any_io_executor&) {};
      ASSERT_TRUE(history_db_blocking(s.history));
    };
    start_hub(std::move(o));
    ASSERT_TRUE(on_hub(cloud_db(cloud())));
  }
  json::Value get(const std::string& target, int status = 200) {
    const auto a = send("GET", target, "Bearer adm");
    EXPECT_EQ(a.status, status) << target << " " << a.body;
    auto v = json::parse(a.body);
    return v ? std::move(*v) : json::Value(a.body);
  }
  static std::string cloud_of(const json::Value& v) { return json::to_string(*v.as_object()->find("cloud")); }
};

TEST_F(CloudReports, CapsFollowTheResolvedPlanAndTheOverride) {
  start({{"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":5,"ingressBytes":6,"egressBytes":7}})"}});
  sql("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('c', 'premium', 40, 2)");
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('c', '" + traffic_month() + "', 3, 4)");
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('c', '1999-12', 30, 40)");
  sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at, revoked) VALUES ('t1','c','a',1,false),"
      "('t2','c','b',1,true)");
  const auto own = get("/admin/usage?sub=c");
  EXPECT_EQ(*own.as_object()->find("plan")->as_string(), "premium");
  EXPECT_EQ(*own.as_object()->find("found")->as_bool(), true);
  EXPECT_EQ(*own.as_object()->find("cloud_enabled")->as_bool(), true);
  EXPECT_EQ(cloud_of(own), R"({"bytes":40,"egress":4,"egress_cap":7,"ingress":3,"ingress_cap":6,"objects":2,)"
                           R"("shares":1,"storage_cap":5})");
  const auto as_basic = get("/admin/usage?sub=c&plan=basic");
  EXPECT_EQ(cloud_of(as_basic), R"({"bytes":40,"egress":4,"egress_cap":536870912000,"ingress":3,)"
                                R"("ingress_cap":536870912000,"objects":2,"shares":1,"storage_cap":107374182400})");
  // No row: zeros, and still the caps.
  const auto nobody = get("/admin/usage?sub=nobody");
  EXPECT_EQ(*nobody.as_object()->find("found")->as_bool(), false);
  EXPECT_EQ(cloud_of(nobody), R"({"bytes":0,"egress":0,"egress_cap":10737418240,"ingress":0,"ingress_cap":1,)"
                              R"("objects":0,"shares":0,"storage_cap":1})");
}

TEST_F(CloudReports, ACloudOnlyAccountIsListedWithItsCloudPlan) {
  start();
  sql("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('c', 'max', 9, 1)");
  sql("INSERT INTO sessions (user_sub, connected_at, plan, transport, bytes) VALUES ('h', 10, 'basic', 'tcp', 5)");
  sql("INSERT INTO cloud_usage (user_sub, plan) VALUES ('h', 'premium')");
  const auto list = get("/admin/users");
  EXPECT_EQ(*list.as_object()->find("cloud_enabled")->as_bool(), true);
  const auto& users = *list.as_object()->find("users")->as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(json::to_string(users[0]),
            R"({"app_version":null,"cloud":{"bytes":9,"egress":0,"egress_cap":10995116277760,"ingress":0,)"
            R"("ingress_cap":10995116277760,"objects":1,"shares":0,"storage_cap":5497558138880},"last_seen":null,)"
            R"("p2p_bytes":0,"per_transfer_cap":0,"plan":"max","platform":null,"sessions":0,"sub":"c","username":null})");
  // The session history's plan comes first.
  EXPECT_EQ(*users[1].as_object()->find("plan")->as_string(), "basic");
  EXPECT_THAT(cloud_of(users[1]), HasSubstr(R"("storage_cap":107374182400)"));
}

TEST_F(CloudReports, AFailingCloudDatabaseFailsTheUsageReportButNotTheList) {
  start();
  sql("INSERT INTO sessions (user_sub, connected_at, plan, transport, bytes) VALUES ('h', 10, 'basic', 'tcp', 5)");
  sql("INSERT INTO cloud_usage (user_sub, plan, bytes) VALUES ('h', 'basic', 77)");
  sql("ALTER TABLE cloud_usage RENAME TO cloud_usage_gone");
  EXPECT_EQ(get("/admin/usage?sub=h", 500), json::Value("usage query failed"));
  const auto list = get("/admin/users");
  const auto& users = *list.as_object()->find("users")->as_array();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_THAT(cloud_of(users[0]), HasSubstr(R"("bytes":0,)"));
}

}  // namespace
}  // namespace quarn::hub::testing
