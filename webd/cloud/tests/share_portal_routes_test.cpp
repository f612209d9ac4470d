// The share and portal routes through the daemon's real guard and table against a scripted hub:
// the body each sends the hub (tidied as the page's values need, everything else as given), the
// route segment each token becomes, and the page's answer byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "webd/cloud/cloud_portals.hpp"
#include "webd/cloud/tests/sharing_stub_fixture.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::StubResponse;
using test::HOSTILE_TEXT;

constexpr const char* ROUTE_SEGMENT_REFUSAL = R"(cannot be a route segment","ok":false})";

class ShareRoutes : public test::SharingStub {};

TEST_F(ShareRoutes, CreationSendsAllSevenMembersWithBlankValuesAsNull) {
  answer("/storage/share", StubResponse{200, R"({"url":"http://hub/s/t1","token":"t1","extra":1})"});
  const struct {
    std::string body, sent;
  } cases[] = {
      {R"({"path":"a"})",
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"a"})"},
      {R"({"path":"a","password":"   ","name":"   ","message":"\t"})",
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"a"})"},
      {R"({"path":"a","password":" a ","expiresSecs":0,"maxDownloads":0,"name":"  word  ","message":" hi there "})",
       R"({"dir":false,"expiresSecs":null,"maxDownloads":null,"message":"hi there","name":"word","password":" a ","path":"a"})"},
      {R"({"path":" b/ ","dir":true,"expiresSecs":3600,"maxDownloads":5,"password":null,"other":[1]})",
       R"({"dir":true,"expiresSecs":3600,"maxDownloads":5,"message":null,"name":null,"password":null,"path":" b/ "})"},
      {fmt::format(R"({{"path":"a","name":"{0}","message":"{0}"}})", HOSTILE_TEXT),
       fmt::format(R"({{"dir":false,"expiresSecs":null,"maxDownloads":null,"message":"{0}","name":"{0}",)"
                   R"("password":null,"path":"a"}})",
                   HOSTILE_TEXT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = hub_.requests().size();
    const auto reply = post("/api/cloud/share", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true,"token":"t1","url":"http://hub/s/t1"})");
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /storage/share");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(sent[0].body, c.sent);
  }
  answer("/storage/share", StubResponse{200, R"({"token":"t1"})"});
  EXPECT_EQ(post("/api/cloud/share", R"({"path":"a"})").body, R"({"error":"bad response: missing field `url`","ok":false})");
}

TEST_F(ShareRoutes, UpdateSendsOnlyTheGivenMembersAndKeepsEmptiesAndZeros) {
  answer("/storage/share/t", StubResponse{200, R"({"ok":true})"});
  const struct {
    std::string body, sent;
  } cases[] = {
      {R"({"token":"t"})", "{}"},
      {R"({"token":"t","expiresSecs":null,"maxDownloads":null,"password":null,"name":null,"message":null})", "{}"},
      {R"({"token":"t","password":""})", R"({"password":""})"},
      {R"({"token":"t","password":"   "})", R"({"password":"   "})"},
      {R"({"token":"t","expiresSecs":0,"maxDownloads":0})", R"({"expiresSecs":0,"maxDownloads":0})"},
      {R"({"token":"t","name":"   ","message":" hi "})", R"({"name":"","message":"hi"})"},
      {R"({"message":"m","maxDownloads":3,"name":" N ","expiresSecs":60,"token":"t","password":"pw"})",
       R"({"expiresSecs":60,"maxDownloads":3,"password":"pw","name":"N","message":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = hub_.requests().size();
    const auto reply = post("/api/cloud/share-update", c.body);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "PATCH /storage/share/t");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(sent[0].body, c.sent);
  }
  answer("/storage/share/gone", StubResponse{404, R"({"error":"no such share"})"});
  EXPECT_EQ(post("/api/cloud/share-update", R"({"token":"gone"})").body,
            R"({"error":"404: no such share","ok":false,"status":404})");
  EXPECT_EQ(post("/api/cloud/share-revoke", R"({"token":"gone"})").body,
            R"({"error":"404: no such share","ok":false,"status":404})");
}

TEST_F(ShareRoutes, ListAnswersTheHubsOrderWithDisplayNames) {
  answer("/storage/share", StubResponse{200, R"({"shares":[]})"});
  EXPECT_EQ(daemon_.client().get("/api/cloud/shares").body, R"({"ok":true,"shares":[]})");

  auto share = [](const std::string& token, const std::string& path, const std::string& rest) {
    return fmt::format(R"({{"token":"{}","url":"u/{}","path":"{}","isDir":false,"hasPassword":false,)"
                       R"("revoked":{},"downloads":0,"createdAt":10{}}})",
                       token, token, path, token == "a", rest);
  };
  const std::string hub_list = "{\"shares\":[" + share("a", "docs/reports/", R"(,"name":"  ")") + "," +
                               share("b", "a.txt", "") + "," + share("c", "///", R"(,"name":null)") + "," +
                               share("d", "x/y", R"(,"name":" Q1 ")") + "," +
                               share("e", "z", fmt::format(R"(,"name":"{0}","message":"{0}")", HOSTILE_TEXT)) + "]}";
  // The first share's members in full: revoked ones are listed like the others.
  answer("/storage/share", StubResponse{200, hub_list});
  const auto listed = json::parse(daemon_.client().get("/api/cloud/shares").body);
  ASSERT_TRUE(listed && listed->as_object());
  ASSERT_TRUE(listed->as_object()->find("shares")) << json::to_string(*listed);
  const auto& shares = *listed->as_object()->find("shares")->as_array();
  ASSERT_EQ(shares.size(), 5u);
  EXPECT_EQ(json::to_string(shares[0]),
            R"({"createdAt":10,"displayName":"reports","downloads":0,"expiresAt":null,"hasPassword":false,)"
            R"("isDir":false,"maxDownloads":null,"message":null,"name":"  ","path":"docs/reports/","revoked":true,)"
            R"("token":"a","url":"u/a"})");
  const std::vector<std::string> names = {"reports", "a.txt", "", "Q1", HOSTILE_TEXT};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(*shares[i].as_object()->find("displayName")->as_string(), names[i]) << i;
  EXPECT_EQ(*shares[4].as_object()->find("message")->as_string(), HOSTILE_TEXT);

  // One item the daemon cannot read fails the whole list.
  for (const std::string lacking : {"hasPassword", "createdAt"}) {
    std::string broken = hub_list;
    const std::string member = "\"" + lacking + "\":";
    const auto at = broken.find(member);
    broken.erase(at, broken.find(',', at) - at + 1);
    answer("/storage/share", StubResponse{200, broken});
    EXPECT_EQ(daemon_.client().get("/api/cloud/shares").body,
              fmt::format(R"({{"error":"bad response: missing field `{}`","ok":false}})", lacking));
  }
}

TEST_F(ShareRoutes, TokensAndIdsGoIntoHubPathsAsOneEncodedSegment) {
  fallback(StubResponse{200, R"({"token":"copy","url":"u","packages":[]})"});
  const struct {
    std::string route, body, hub_request;
  } cases[] = {
      {"share-revoke", R"({"token":"a b%"})", "DELETE /storage/share/a%20b%25"},
      {"share-revoke", R"({"token":"x/../y"})", "DELETE /storage/share/x%2F..%2Fy"},
      {"share-revoke", R"({"token":"../portals/X"})", "DELETE /storage/share/..%2Fportals%2FX"},
      {"share-update", R"({"token":"é"})", "PATCH /storage/share/%C3%A9"},
      {"portals/update", R"({"token":"a b"})", "PATCH /storage/portals/a%20b"},
      {"portals/enable", R"({"token":"x/y","enabled":true})", "PATCH /storage/portals/x%2Fy"},
      {"portals/delete", R"({"token":"ü"})", "DELETE /storage/portals/%C3%BC"},
      {"portals/duplicate", R"({"token":"a/b"})", "POST /storage/portals/a%2Fb/duplicate"},
      {"portals/packages", R"({"token":"p q"})", "GET /storage/portals/p%20q/packages"},
      {"portals/package-delete", R"({"id":"i/d"})", "DELETE /storage/portals/packages/i%2Fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const std::size_t before = hub_.requests().size();
    const auto reply = post("/api/cloud/" + c.route, c.body);
    EXPECT_TRUE(reply.body.find(R"("ok":true)") != std::string::npos) << reply.body;
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, c.hub_request);
  }

  // A segment that would name the route itself or its parent is refused before any request.
  const std::size_t before = hub_.requests().size();
  const struct {
    std::string route, body, what;
  } refused[] = {
      {"share-revoke", R"({"token":".."})", "share token: \\\"..\\\""},
      {"share-revoke", R"({"token":""})", "share token: \\\"\\\""},
      {"share-update", R"({"token":"."})", "share token: \\\".\\\""},
      {"portals/update", R"({"token":".."})", "portal token: \\\"..\\\""},
      {"portals/enable", R"({"token":"..","enabled":false})", "portal token: \\\"..\\\""},
      {"portals/delete", R"({"token":"."})", "portal token: \\\".\\\""},
      {"portals/duplicate", R"({"token":""})", "portal token: \\\"\\\""},
      {"portals/packages", R"({"token":".."})", "portal token: \\\"..\\\""},
      {"portals/package-delete", R"({"id":"..","path":"Requests/x"})", "package id: \\\"..\\\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.route + " " + c.body);
    EXPECT_EQ(post("/api/cloud/" + c.route, c.body).body,
              std::string(R"({"error":")") + c.what + " " + ROUTE_SEGMENT_REFUSAL);
  }
  EXPECT_EQ(hub_.requests().size(), before) << targets().back();
}

TEST_F(ShareRoutes, BodiesTheRecordCannotTakeAreRefusedBeforeTheCsrfCheck) {
  const std::string record = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string route, body, content_type;
    int status;
    std::string answer;
  } cases[] = {
      {"share", R"({"path":"a","expiresSecs":-1})", "application/json", 422,
       record + "expiresSecs: invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {"share", R"({"path":"a","expiresSecs":1.5})", "application/json", 422,
       record + "expiresSecs: invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {"share", R"({"dir":true})", "application/json", 422, record + "missing field `path` at line 1 column 12"},
      {"share", R"({"path":null})", "application/json", 422,
       record + "path: invalid type: null, expected a string at line 1 column 13"},
      {"share-update", R"({"token":"t","maxDownloads":-2})", "application/json", 422,
       record + "maxDownloads: invalid value: integer `-2`, expected u64 at line 1 column 31"},
      {"share-revoke", "{}", "application/json", 422, record + "missing field `token` at line 1 column 2"},
      {"portals/create", R"({"destPath":"x"})", "application/json", 422, record + "missing field `name` at line 1 column 16"},
      {"portals/update", R"({"name":"x"})", "application/json", 422, record + "missing field `token` at line 1 column 12"},
      {"portals/enable", R"({"token":"t"})", "application/json", 422, record + "missing field `enabled` at line 1 column 13"},
      {"portals/enable", R"({"token":"t","enabled":"false"})", "application/json", 422,
       record + "enabled: invalid type: string \"false\", expected a boolean at line 1 column 31"},
      {"portals/update", R"({"token":"t","requireEmail":1})", "application/json", 422,
       record + "requireEmail: invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {"portals/package-delete", R"({"path":"x"})", "application/json", 422, record + "missing field `id` at line 1 column 12"},
      {"share", R"({"path":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"portals/create", "{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
  };
  auto client = daemon_.client();
  client.csrf.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const auto reply = client.post("/api/cloud/" + c.route, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // A body the record takes, without the token: refused as such.
  const auto refused = client.post("/api/cloud/portals/enable", R"({"token":"t","enabled":false})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_TRUE(hub_.requests().empty()) << targets().front();
}

class PortalRoutes : public test::SharingStub {};

TEST_F(PortalRoutes, CreationLeavesOutBlankAndZeroSettingsButAlwaysSendsTheName) {
  answer("/storage/portals", StubResponse{200, R"({"token":"p1","url":"http://hub/p/p1"})"});
  const struct {
    std::string body, sent;
  } cases[] = {
      {R"({"name":"  Invoices  "})", R"({"name":"Invoices"})"},
      {R"({"name":"   "})", R"({"name":""})"},
      {R"({"name":"n","maxPackageBytes":0,"maxDailyBytes":0,"expiresSecs":0,"password":"","destPath":"   ",)"
       R"("message":" ","notifyEmails":""})",
       R"({"name":"n"})"},
      {R"({"name":"n","password":"   "})", R"({"name":"n","password":"   "})"},
      {R"({"name":"n","destPath":null,"requireEmail":null,"expiresSecs":null})", R"({"name":"n"})"},
      {R"({"expiresSecs":60,"notifyEmails":" a@b.c, d@e.f ","maxDailyBytes":6,"maxPackageBytes":5,"requireEmail":false,)"
       R"("message":" hi ","destPath":" In/box ","name":"n","enabled":false,"other":{"x":1}})",
       R"({"name":"n","destPath":"In/box","message":"hi","requireEmail":false,"maxPackageBytes":5,"maxDailyBytes":6,)"
       R"("notifyEmails":"a@b.c, d@e.f","expiresSecs":60})"},
      {fmt::format(R"({{"name":"{0}","message":"{0}"}})", HOSTILE_TEXT),
       fmt::format(R"({{"name":"{0}","message":"{0}"}})", HOSTILE_TEXT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = hub_.requests().size();
    EXPECT_EQ(post("/api/cloud/portals/create", c.body).body, R"({"ok":true,"token":"p1","url":"http://hub/p/p1"})");
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /storage/portals");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(sent[0].body, c.sent);
  }
  // The hub's refusal of a blank name is the answer.
  answer("/storage/portals", StubResponse{400, R"({"error":"name is required"})"});
  EXPECT_EQ(post("/api/cloud/portals/create", R"({"name":" "})").body,
            R"({"error":"400: name is required","ok":false,"status":400})");
}

TEST_F(PortalRoutes, UpdateKeepsEmptiesAndZerosAndEnableSendsTheSwitchAlone) {
  answer("/storage/portals/t", StubResponse{200, R"({"ok":true})"});
  const struct {
    std::string route, body, sent;
  } cases[] = {
      {"update", R"({"token":"t"})", "{}"},
      {"update", R"({"token":"t","message":"   ","name":"   ","destPath":" a "})", R"({"destPath":" a ","message":""})"},
      {"update", R"({"token":"t","password":""})", R"({"password":""})"},
      {"update", R"({"token":"t","password":null,"name":null})", "{}"},
      {"update",
       R"({"enabled":true,"expiresSecs":0,"notifyEmails":"  ","maxDailyBytes":0,"maxPackageBytes":0,)"
       R"("password":" p ","requireEmail":true,"message":" m ","destPath":"","name":" N ","token":"t"})",
       R"({"name":"N","destPath":"","message":"m","requireEmail":true,"password":" p ","maxPackageBytes":0,)"
       R"("maxDailyBytes":0,"notifyEmails":"","expiresSecs":0,"enabled":true})"},
      {"enable", R"({"token":"t","enabled":false})", R"({"enabled":false})"},
      {"enable", R"({"enabled":true,"token":"t","name":"ignored"})", R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const std::size_t before = hub_.requests().size();
    EXPECT_EQ(post("/api/cloud/portals/" + c.route, c.body).body, R"({"ok":true})");
    const auto sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "PATCH /storage/portals/t");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(sent[0].body, c.sent);
  }
}

TEST_F(PortalRoutes, EnableDeleteAndDuplicateAnswerWhatTheHubSaid) {
  answer("/storage/portals/t/duplicate", StubResponse{200, R"({"token":"copy","url":"http://hub/p/copy"})"});
  answer("/storage/portals/t", StubResponse{200, "true"});
  answer("/storage/portals/empty", StubResponse{200, ""});
  answer("/storage/portals/half/duplicate", StubResponse{200, R"({"token":"copy"})"});
  answer("/storage/portals/gone", StubResponse{404, R"({"error":"no such portal"})"});
  const std::string bad = R"({"error":"bad response: )";
  const struct {
    std::string route, body, answer;
    bool prefix = false;
  } cases[] = {
      {"duplicate", R"({"token":"t"})", R"({"ok":true,"token":"copy","url":"http://hub/p/copy"})"},
      {"delete", R"({"token":"t"})", R"({"ok":true})"},
      {"enable", R"({"token":"t","enabled":true})", R"({"ok":true})"},
      {"duplicate", R"({"token":"half"})", R"({"error":"bad response: missing field `url`","ok":false})"},
      {"enable", R"({"token":"empty","enabled":false})", bad, true},
      {"delete", R"({"token":"empty"})", bad, true},
      {"delete", R"({"token":"gone"})", R"({"error":"404: no such portal","ok":false,"status":404})"},
      {"enable", R"({"token":"gone","enabled":true})", R"({"error":"404: no such portal","ok":false,"status":404})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const auto reply = post("/api/cloud/portals/" + c.route, c.body);
    EXPECT_EQ(reply.status, 200);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.answer)) << reply.body;
      EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  const auto copied = hub_.requests();
  EXPECT_EQ(copied[0].method + " " + copied[0].target, "POST /storage/portals/t/duplicate");
  EXPECT_EQ(copied[0].body, "");
  EXPECT_EQ(copied[1].method + " " + copied[1].target, "DELETE /storage/portals/t");
}

TEST_F(PortalRoutes, ListMarksEachPortalOpenByTheDaemonsClock) {
  answer("/storage/portals", StubResponse{200, R"({"portals":[]})"});
  auto empty = json::parse(daemon_.client().get("/api/cloud/portals").body);
  ASSERT_TRUE(empty && empty->as_object());
  EXPECT_EQ(json::to_string(*empty->as_object()->find("portals")), "[]");
  EXPECT_TRUE(empty->as_object()->find("now")->as_uint());

  auto portal = [](const std::string& token, const std::string& rest) {
    return fmt::format(R"({{"token":"{0}","url":"u/{0}","name":"{1}","destPath":"In"{2}}})", token, HOSTILE_TEXT, rest);
  };
  answer("/storage/portals",
         StubResponse{200, "{\"portals\":[" + portal("never", "") + "," + portal("past", R"(,"expiresAt":1)") + "," +
                               portal("off", R"(,"enabled":false)") + "," +
                               portal("deleted", R"(,"revoked":true,"enabled":true)") + "," +
                               portal("later", R"(,"expiresAt":32503680000,"hasPassword":true)") + "]}"});
  auto listed = json::parse(daemon_.client().get("/api/cloud/portals").body);
  ASSERT_TRUE(listed && listed->as_object());
  const auto& portals = *listed->as_object()->find("portals")->as_array();
  ASSERT_EQ(portals.size(), 5u);
  const std::vector<std::pair<std::string, bool>> open = {
      {"never", true}, {"past", false}, {"off", false}, {"deleted", false}, {"later", true}};
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(*portals[i].as_object()->find("token")->as_string(), open[i].first);
    EXPECT_EQ(*portals[i].as_object()->find("open")->as_bool(), open[i].second) << open[i].first;
  }
  // Every member, the hub's defaults where it sent none, the name as the hub had it.
  EXPECT_EQ(json::to_string(portals[0]),
            fmt::format(R"({{"bytes":0,"createdAt":0,"destPath":"In","enabled":true,"expiresAt":null,)"
                        R"("hasPassword":false,"maxDailyBytes":0,"maxPackageBytes":0,"message":"","name":"{}",)"
                        R"("notifyEmails":"","open":true,"packages":0,"requireEmail":true,"revoked":false,)"
                        R"("token":"never","url":"u/never"}})",
                        HOSTILE_TEXT));
  answer("/storage/portals", StubResponse{200, R"({"portals":[{"token":"t","url":"u","name":"n"}]})"});
  EXPECT_EQ(daemon_.client().get("/api/cloud/portals").body,
            R"({"error":"bad response: missing field `destPath`","ok":false})");
}

TEST(PortalOpen, EnabledUndeletedAndBeforeItsExpiry) {
  auto portal = [](bool enabled, bool revoked, std::optional<std::int64_t> expires) {
    quarn::records::Portal p;
    p.enabled = enabled;
    p.revoked = revoked;
    p.expires_at = expires;
    return p;
  };
  const struct {
    quarn::records::Portal portal;
    std::uint64_t now;
    bool open;
  } cases[] = {
      {portal(true, false, std::nullopt), 1000, true},
      {portal(true, false, 1000), 1000, false},
      {portal(true, false, 1001), 1000, true},
      {portal(true, true, std::nullopt), 1000, false},
      {portal(false, false, std::nullopt), 1000, false},
      {portal(true, false, 0), 0, false},
      {portal(true, false, -5), 0, false},
      {portal(true, false, 1), 0, true},
      {portal(true, false, std::numeric_limits<std::int64_t>::max()), std::uint64_t(1) << 63, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(portal_open(c.portal, c.now), c.open)
        << c.portal.enabled << c.portal.revoked << c.portal.expires_at.value_or(-99) << " at " << c.now;

  // A clock before 1970 reads as 0, and then every portal with a positive expiry is open.
  using std::chrono::system_clock;
  const auto before_1970 = system_clock::time_point(std::chrono::seconds(-86400));
  EXPECT_EQ(unix_now(before_1970), 0u);
  EXPECT_EQ(unix_now(system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
  const quarn::records::Portal list[] = {portal(true, false, 1), portal(true, false, std::nullopt), portal(true, false, 0)};
  const json::Object members = portals_members(list, unix_now(before_1970));
  EXPECT_EQ(json::to_string(*members.find("now")), "0");
  std::string opens;
  for (const auto& p : *members.find("portals")->as_array()) opens += json::to_string(*p.as_object()->find("open")) + " ";
  EXPECT_EQ(opens, "true true false ");
}

}  // namespace
}  // namespace quarn::webd
