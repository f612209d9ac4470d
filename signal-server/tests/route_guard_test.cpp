// Who may call each route, read from the rows: every /admin route but the health check takes the
// admin token, every /tag route a signed-in caller with a tag, and every /storage route a
// signed-in cloud account except the public ones (share and portal pages with their reads and
// uploads, downloads by ticket, the speed test's information and ping) and the speed test's
// transfers, which take a sign-in alone. The guards the router checks run once, after the row's
// read step and before its handler: a request its guard refuses never reaches the handler.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_child.hpp"

namespace quarn::hub {
namespace {

Guard expected_guard(std::string_view pattern) {
  static const std::set<std::string_view> PUBLIC = {"/ws", "/geo", "/admin/healthz", "/storage/speedtest-info",
                                                    "/storage/speedtest/ping", "/storage/dl/{ticket}"};
  if (PUBLIC.contains(pattern)) return Guard::Public;
  if (pattern.starts_with("/storage/s/") || pattern.starts_with("/storage/p/")) return Guard::Public;
  if (pattern == "/storage/speedtest/down" || pattern == "/storage/speedtest/up") return Guard::SignedIn;
  if (pattern.starts_with("/admin/")) return Guard::Admin;
  if (pattern.starts_with("/tag/")) return Guard::Tag;
  if (pattern.starts_with("/storage/")) return Guard::CloudAccount;
  ADD_FAILURE() << "a route outside the known families: " << pattern;
  return Guard::Public;
}

TEST(RouteGuards, EveryRowCarriesTheGuardOfItsFamily) {
  std::set<std::pair<Method, std::string_view>> seen;
  for (const auto& row : hub_routes()) {
    EXPECT_EQ(guard_name(row.guard), guard_name(expected_guard(row.pattern)))
        << method_name(row.method) << " " << row.pattern;
    EXPECT_NE(row.handler, nullptr) << row.pattern;
    EXPECT_TRUE(seen.insert({row.method, row.pattern}).second) << "twice: " << row.pattern;
  }
}

TEST(RouteGuards, TheHubsRowsCarryTheRoutersCheckOfTheirGuard) {
  EXPECT_NE(guard_check(Guard::Tag), nullptr);
  for (const auto& row : hub_routes()) {
    EXPECT_EQ(row.check, guard_check(row.guard)) << method_name(row.method) << " " << row.pattern;
    if (row.guard == Guard::Tag) EXPECT_NE(row.check, nullptr) << row.pattern;
  }
}

// The probe rows' handlers count the requests that reach them and echo the caller the guard handed on.
std::atomic<int> reached{0};

json::JsonResult<std::string> read_probe(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"name"};
  auto r = json::RecordReader::open(v, "Probe", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string name;
  r->text(0, name);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return name;
}

boost::asio::awaitable<StringResponse> probe_record(HubRequest& req, std::string name) {
  ++reached;
  co_return plain_text_reply(200, name + "|" + (req.caller ? req.caller->sub : std::string("-")));
}

boost::asio::awaitable<StringResponse> probe_plain(HubRequest& req) {
  ++reached;
  co_return plain_text_reply(200, req.caller ? req.caller->sub : std::string("-"));
}

// The probe rows under one guard, checked as the hub checks its own rows, served on loopback by a hub
// whose sign-in is required or not; the hub has no tag directory.
class ProbeHub {
 public:
  ProbeHub(Guard guard, bool auth_required, testing::JwksServer& jwks, testing::ManualClock& clock) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    port_ = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{auth_required, testing::ISSUER, jwks.url(), testing::AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock});
    EXPECT_TRUE(auth);
    if (!auth) return;
    auto state = std::make_shared<HubState>(HubConfig{}, std::move(*auth), nullptr, DbHandle{}, default_budget_limits());
    const Route rows[] = {
        {Method::Post, "/probe", guard, BodyRule::Json, answer_after<read_probe, probe_record>},
        {Method::Get, "/probe", guard, BodyRule::None, answer_with<probe_plain>},
    };
    auto table = std::make_shared<const RouteTable>(with_guard_checks(rows), state);
    server_ = std::thread([this, l = std::move(*l), router = router_for(table)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });
  }
  ~ProbeHub() {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }

  // Status and body of one request.
  std::pair<int, std::string> send(const std::string& method, const std::string& authorization,
                                   const std::string& body = {}) {
    std::string req = method + " /probe HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    if (method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    const auto raw = testing::http_request(port_, req);
    const auto end = raw.find("\r\n\r\n");
    return {raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0, end == std::string::npos ? "" : raw.substr(end + 4)};
  }

 private:
  Runtime rt_{2};
  std::thread server_;
  std::uint16_t port_ = 0;
};

class GuardedTable : public ::testing::Test {
 protected:
  std::string token(std::string_view sub) {
    return "Bearer " + jwks_.k1.token(testing::header("RS256", "k1"),
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}"}})", testing::ISSUER,
                                                  testing::AUDIENCE, clock_.unix_now() + 60, sub));
  }

  testing::ManualClock clock_;
  testing::JwksServer jwks_;
};

TEST_F(GuardedTable, ATagRequestItsGuardRefusesNeverReachesTheHandler) {
  struct Case {
    const char* name;
    bool auth_required;
    bool signed_in;  // a valid token for "u1" instead of `authorization`
    const char* authorization;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"hub without sign-in", false, true, "", 503,
       R"j({"error":"quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)"})j"},
      {"no token", true, false, "", 401, R"({"error":"missing bearer token"})"},
      {"not a bearer token", true, false, "Token abc", 401, R"({"error":"missing bearer token"})"},
      {"signed in, no tag directory", true, true, "", 503,
       R"j({"error":"quarntag is not configured on this server (needs QUARN_PG)"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeHub hub(Guard::Tag, c.auth_required, jwks_, clock_);
    const std::string authorization = c.signed_in ? token("u1") : std::string(c.authorization);
    reached = 0;
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""}, {"POST", R"({"name":"x"})"}}) {
      const auto [status, text] = hub.send(method, authorization, body);
      EXPECT_EQ(status, c.status) << method;
      EXPECT_EQ(text, c.body) << method;
    }
    EXPECT_EQ(reached.load(), 0);
  }
}

TEST_F(GuardedTable, TheReadStepRefusesABodyBeforeTheGuardAsksWhoCalls) {
  ProbeHub hub(Guard::Tag, true, jwks_, clock_);
  reached = 0;
  for (const auto& body : {std::string("{}"), std::string(R"({"name":1})"), std::string("[]")}) {
    const auto [status, text] = hub.send("POST", "", body);
    EXPECT_EQ(status, 422) << body;
    EXPECT_TRUE(text.starts_with("Failed to deserialize the JSON body into the target type: ")) << text;
  }
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(GuardedTable, AGuardTheRouterDoesNotCheckLeavesTheRequestToTheHandler) {
  ProbeHub hub(Guard::Public, true, jwks_, clock_);
  reached = 0;
  EXPECT_EQ(hub.send("GET", ""), (std::pair<int, std::string>{200, "-"}));
  EXPECT_EQ(hub.send("POST", "", R"({"name":"x"})"), (std::pair<int, std::string>{200, "x|-"}));
  EXPECT_EQ(reached.load(), 2);
}

}  // namespace
}  // namespace quarn::hub
