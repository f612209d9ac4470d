// GET /status against the hub program: what the hub writes is what cloud_status reads, figure for
// figure, and the reply re-encoded by the shared writer gives back the hub's members exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "cloud/files.hpp"
#include "cloud/request.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/json.hpp"
#include "tests/support/process.hpp"

namespace quarn::cloud {
namespace {

using test::SignedInHub;

class StatusHubTest : public test::CloudHubTest {
 protected:
  // Runs `statement` in this test's database as its owner.
  void sql(const std::string& statement) {
    auto r = quarn::testing::run_command({"psql", url(), "-v", "ON_ERROR_STOP=1", "-qAt", "-c", statement}, {},
                                         std::chrono::seconds(240));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  json::Value raw_status(const CloudClient& c) {
    http::StreamRequest r;
    r.url = c.base_url + "/status";
    auto got = run(cloud_request(c, std::move(r)));
    EXPECT_TRUE(got) << (got ? "" : got.error().display());
    return got ? std::move(*got) : json::Value{};
  }
};

TEST_F(StatusHubTest, TheHubsReplyDecodesToItsFiguresAndEncodesBackUnchanged) {
  SignedInHub hub(url(), {{"QUARN_CLOUD_LIMITS", R"({"basic":[5,6,7]})"}});
  ASSERT_TRUE(hub.port) << hub.err;
  const CloudClient c = hub.client("status-user", "basic");

  // The first answer records the account; distinct counts then show any member read into another.
  auto first = run(cloud_status(c));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->usage, (Usage{.objects = 0, .bytes = 0}));
  sql("UPDATE cloud_usage SET bytes = 11, objects = 3 WHERE user_sub = 'status-user'");
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('status-user', '" + first->traffic.month +
      "', 21, 22)");

  auto status = run(cloud_status(c));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(std::regex_match(status->traffic.month, std::regex("[0-9]{4}-[0-9]{2}"))) << status->traffic.month;
  const CloudStatus expected{
      .plan = "basic",
      .limits = {.storage_bytes = 5, .ingress_bytes = 6, .egress_bytes = 7},
      .usage = {.objects = 3, .bytes = 11},
      .traffic = {.month = status->traffic.month, .ingress = 21, .egress = 22},
  };
  EXPECT_EQ(*status, expected) << json::to_string(json::Value(records::cloud_status_json(*status)));

  json::Object rewritten = records::cloud_status_json(*status);
  rewritten.set("enabled", true);
  EXPECT_EQ(json::to_string(raw_status(c)), json::to_string(json::Value(std::move(rewritten))));
}

}  // namespace
}  // namespace quarn::cloud
