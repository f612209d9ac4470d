// Hubs run with a part of the hosted side missing, as a self-hosted hub often is: without a
// database the tag routes and `tag me` say there is no directory; without sign-in required the
// cloud routes say so; without a store the speed test still runs through the front.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

const std::string NO_DIRECTORY =
    "this signaling server has no quarntag directory (self-hosted without it, or an older build)";

// A fresh access token for `user`, from the refresh token of the sign-in record in their keyring.
// The provider rotates refresh tokens, so the user's own program cannot refresh after this.
std::string spend_sign_in(CloudWorld& world, CloudUser& user) {
  const auto record = user.keyring().secret_tool({"lookup", "service", "quarn.auth", "entry", "tokens"});
  const auto stored = nlohmann::json::parse(record.output, nullptr, false);
  if (!stored.is_object() || !stored.contains("refresh_token")) return {};
  const auto answer = quarn::testing::run_command(
      {"curl", "-sS", "-d", "grant_type=refresh_token", "-d",
       "refresh_token=" + stored["refresh_token"].get<std::string>(), "-d",
       "client_id=" + stored["client_id"].get<std::string>(), world.idp()->issuer() + "/token"});
  const auto tokens = nlohmann::json::parse(answer.output, nullptr, false);
  if (!tokens.is_object() || !tokens.contains("access_token")) return {};
  return tokens["access_token"].get<std::string>();
}

struct Route {
  std::string method, path, body;
};

// Each route, through the front with `token`, answers `status` with the JSON error `text`.
void expect_refusals(CloudWorld& world, const std::vector<Route>& routes, const std::string& token, int status,
                     const std::string& text) {
  const std::string body = nlohmann::json{{"error", text}}.dump();
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    std::vector<std::string> args = {"-X", r.method, "-H", "Authorization: Bearer " + token, "-w", "\n%{http_code}"};
    if (!r.body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", r.body});
    const auto reply = world.curl(args, r.path);
    const auto nl = reply.output.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << reply.output;
    EXPECT_EQ(reply.output.substr(nl + 1), std::to_string(status));
    EXPECT_EQ(nlohmann::json::parse(reply.output.substr(0, nl), nullptr, false), nlohmann::json::parse(body));
  }
}

const std::vector<Route> TAG_ROUTES = {
    {"GET", "/tag/me", ""},
    {"GET", "/tag/check?tag=alice", ""},
    {"POST", "/tag/claim", R"({"tag":"alice"})"},
    {"GET", "/tag/contacts", ""},
    {"GET", "/tag/profile-key", ""},
};

TEST(DegradedHub, WithoutADatabaseTheTagRoutesAndTagMeSayThereIsNoDirectory) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world(WorldOptions{.postgres = false});
  ASSERT_EQ(world.error(), "");
  CloudUser& erin = world.signed_in("erin");
  ASSERT_FALSE(::testing::Test::HasFailure());

  struct Verb {
    std::vector<std::string> args;
  };
  for (const Verb& v : {Verb{{"tag", "me"}}, Verb{{"tag", "--signal", world.signal_url(), "me"}},
                        Verb{{"tag", "claim", "erin"}}}) {
    SCOPED_TRACE(::testing::PrintToString(v.args));
    const Ran r = erin.run(v.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quarn: error: " + NO_DIRECTORY + "\n");
  }
  EXPECT_NE(world.access_log().find("GET /tag/me "), std::string::npos) << world.access_log();

  const std::string token = spend_sign_in(world, erin);
  ASSERT_NE(token, "");
  expect_refusals(world, TAG_ROUTES, token, 503, "quarntag is not configured on this server (needs QUARN_PG)");
}

TEST(DegradedHub, WithoutSignInRequiredCloudAndTagRoutesGiveTheHubsAuthText) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // The provider stays, so the user holds a real sign-in; only the hub no longer asks for one.
  CloudWorld world(WorldOptions{.hub_env = {{"QUARN_REQUIRE_AUTH", ""}}});
  ASSERT_EQ(world.error(), "");
  CloudUser& finn = world.signed_in("finn+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  write_random_file(finn.home() + "/up/one.bin", 1024, 5);

  const std::string auth_text = "cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)";
  struct Verb {
    std::vector<std::string> args;
  };
  const std::vector<Verb> verbs = {
      {{"status"}},
      {{"ls"}},
      {{"up", finn.home() + "/up/one.bin"}},
      {{"mkdir", "docs"}},
      {{"shares"}},
  };
  for (const Verb& v : verbs) {
    SCOPED_TRACE(v.args[0]);
    std::vector<std::string> args = {"cloud", "--signal", world.signal_url()};
    args.insert(args.end(), v.args.begin(), v.args.end());
    const Ran r = finn.run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The hub's refusal, after its status, with nothing of the verb's own around it.
    EXPECT_EQ(r.err, "quarn: error: 503: " + auth_text + "\n");
  }
  // Refused before the store was touched: not even the cloud tables were made.
  EXPECT_EQ(world.sql("select count(*) from information_schema.tables where table_name like 'cloud%'"), "0");
  EXPECT_TRUE(world.s3_keys("users/").empty());

  const std::string token = spend_sign_in(world, finn);
  ASSERT_NE(token, "");
  expect_refusals(world, {{"GET", "/storage/status", ""}, {"GET", "/storage/list?path=", ""}}, token, 503, auth_text);
  expect_refusals(world, TAG_ROUTES, token, 503, "quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)");
}

TEST(DegradedHub, WithoutCloudStorageTheSpeedTestStillRunsThroughTheFront) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // The HTTPS plane is a TLS listener of its own beside the hub, found through the hub's info record.
  CloudWorld world(WorldOptions{.store = CloudStore::None, .hub_env = {{"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"}}});
  ASSERT_EQ(world.error(), "");
  CloudUser& gail = world.signed_in("gail");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Ran status = gail.run({"cloud", "--signal", world.signal_url(), "status"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_EQ(status.err, "quarn: error: 503: cloud storage is not configured on this server\n");

  struct Lane {
    std::string transport, shape;
  };
  for (const Lane& lane : {Lane{"https", "HTTPS × 8"}, Lane{"quic", "QUIC × 1"}}) {
    SCOPED_TRACE(lane.transport);
    const Ran r = gail.run({"speedtest", "--server", world.base_url(), "--transport", lane.transport, "--secs", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::regex report("Server:    quarn server\nTransport: " + lane.shape +
                            " streams, 1 s each way\n(Ping: +[0-9.]+ ms\n)?Download: +[0-9.]+ (B|KB|MB|GB)/s\n"
                            "Upload: +[0-9.]+ (B|KB|MB|GB)/s\n");
    EXPECT_TRUE(std::regex_match(r.out, report)) << r.out;
    EXPECT_EQ(r.out.find(" 0 B/s"), std::string::npos) << r.out;
  }
  // --json before or after the subcommand: the report is one event line and nothing else.
  const std::vector<std::string> test = {"speedtest", "--server", world.base_url(), "--secs", "1"};
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first);
    std::vector<std::string> args = test;
    args.insert(first ? args.begin() : args.end(), "--json");
    const Ran r = gail.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const auto event = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(event.is_object()) << r.out;
    EXPECT_EQ(event["event"], "speedtest");
    EXPECT_EQ(event["server"], "quarn server");
    EXPECT_EQ(event["transport"], "quic");
    EXPECT_GT(event["downBps"].get<double>(), 0) << r.out;
    EXPECT_GT(event["upBps"].get<double>(), 0) << r.out;
  }
  // The planes are found through the front; the store's absence is no part of it.
  EXPECT_NE(world.access_log().find("GET /storage/speedtest-info http/1.1 200 "), std::string::npos)
      << world.access_log();
}

}  // namespace
}  // namespace quarn::e2e
