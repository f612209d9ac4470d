// Who may call each route, read from the rows: every /admin route but the health check takes the
// admin token (or the route's own), every /tag route a signed-in caller with a tag, and every
// /storage route a signed-in cloud account except the public ones (share and portal pages with
// their reads and uploads, downloads by ticket, the speed test's information and ping) and the speed
// test's transfers and the address lookup, which take a sign-in alone. The router checks each guard
// once, after the row's read step and before its handler: a request its guard refuses never reaches
// the handler, and a body or query the route cannot take is refused before anyone is asked who calls.
#include <atomic>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  static const std::set<std::string_view> PUBLIC = {"/ws", "/admin/healthz", "/storage/speedtest-info",
                                                    "/storage/speedtest/ping", "/storage/dl/{ticket}",
                                                    "/storage/page.css"};
  if (PUBLIC.contains(pattern)) return Guard::Public;
  if (pattern.starts_with("/storage/s/") || pattern.starts_with("/storage/p/")) return Guard::Public;
  if (pattern == "/storage/speedtest/down" || pattern == "/storage/speedtest/up" || pattern == "/geo")
    return Guard::SignedIn;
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

// The admin routes that take their own tokens bring their own checks, and so does the address
// lookup (its own text on a hub without sign-in).
bool brings_own_check(const Route& row) {
  return row.pattern == "/admin/usage" || row.pattern == "/admin/forget" || row.pattern == "/geo";
}

TEST(RouteGuards, TheHubsRowsCarryTheRoutersCheckOfTheirGuard) {
  for (auto guard : {Guard::SignedIn, Guard::CloudAccount, Guard::Tag, Guard::Admin})
    EXPECT_NE(guard_check(guard), nullptr) << guard_name(guard);
  EXPECT_EQ(guard_check(Guard::Public), nullptr);
  for (const auto& row : hub_routes()) {
    SCOPED_TRACE(fmt::format("{} {}", method_name(row.method), row.pattern));
    if (brings_own_check(row)) EXPECT_NE(row.check, nullptr);
    else EXPECT_EQ(row.check, guard_check(row.guard));
    if (row.guard == Guard::Admin) {
      EXPECT_NE(row.refuse, nullptr);  // plain text, as the admin API answers
    }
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

// Rows served on loopback by a hub whose sign-in is required or not, with the tokens `config` names;
// the hub has no tag directory and no hosted storage.
class ProbeHub {
 public:
  ProbeHub(std::vector<Route> rows, bool auth_required, testing::JwksServer& jwks, testing::ManualClock& clock,
           HubConfig config = {}) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    port_ = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{auth_required, testing::ISSUER, jwks.url(), testing::AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock});
    EXPECT_TRUE(auth);
    if (!auth) return;
    auto state =
        std::make_shared<HubState>(std::move(config), std::move(*auth), nullptr, DbHandle{}, default_budget_limits());
    auto table = std::make_shared<const RouteTable>(rows, state);
    server_ = std::thread([this, l = std::move(*l), router = router_for(table)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });
  }
  // The probe rows under one guard, checked as the hub checks its own rows.
  ProbeHub(Guard guard, bool auth_required, testing::JwksServer& jwks, testing::ManualClock& clock)
      : ProbeHub(probe_rows(guard), auth_required, jwks, clock) {}
  ~ProbeHub() {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }

  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // One request; a body goes as JSON unless `content_type` says otherwise.
  Answer request(const std::string& method, const std::string& target, const std::string& authorization,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::string& content_type = "application/json") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    if (body) req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n" + body.value_or("");
    const auto raw = testing::http_request(port_, req);
    Answer out;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() > 12) out.status = std::stoi(raw.substr(9, 3));
    if (end == std::string::npos) return out;
    out.body = raw.substr(end + 4);
    const auto head = raw.substr(0, end);
    const std::string key = "\r\ncontent-type: ";
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find(key); at != std::string::npos)
      out.content_type = head.substr(at + key.size(), head.find("\r\n", at + key.size()) - at - key.size());
    return out;
  }

  // Status and body of one request to /probe.
  std::pair<int, std::string> send(const std::string& method, const std::string& authorization,
                                   const std::string& body = {}) {
    auto a = request(method, "/probe", authorization, method == "POST" ? std::optional(body) : std::nullopt);
    return {a.status, a.body};
  }

 private:
  static std::vector<Route> probe_rows(Guard guard) {
    const Route rows[] = {
        {Method::Post, "/probe", guard, BodyRule::Json, answer_after<read_probe, probe_record>},
        {Method::Get, "/probe", guard, BodyRule::None, answer_with<probe_plain>},
    };
    return with_guard_checks(rows);
  }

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

// The hub's own rows, every handler replaced by one that counts and echoes the caller: what the
// router does before a handler is what the hub does.
boost::asio::awaitable<void> probe_any(HubRequest& req) {
  ++reached;
  auto res = plain_text_reply(200, req.caller ? req.caller->sub : std::string("-"));
  co_await req.ex.respond(std::move(res));
}

std::vector<Route> hub_rows_with_probes() {
  std::vector<Route> rows(hub_routes().begin(), hub_routes().end());
  for (auto& row : rows) row.handler = probe_any;
  return rows;
}

// The row's path with every parameter filled in.
std::string target_of(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    out += "x";
    i = pattern.find('}', i);
  }
  return out;
}

bool takes_json(const Route& row) { return row.body == BodyRule::Json || row.body == BodyRule::JsonIfDeclared; }

struct Sent {
  ProbeHub::Answer answer;
  std::string what;
};

// One request to the row: a JSON body no record takes (a bare number) where the row reads JSON.
Sent send_to(ProbeHub& hub, const Route& row, const std::string& authorization) {
  const std::string target = target_of(row.pattern);
  const std::string method(method_name(row.method));
  std::optional<std::string> body;
  std::string content_type = "application/json";
  if (takes_json(row)) body = "1";
  if (row.body == BodyRule::Text) body = "x", content_type = "text/plain";
  return {hub.request(method, target, authorization, body, content_type), method + " " + target};
}

HubConfig hub_with_tokens() {
  HubConfig config;
  config.admin_token = "adm";
  config.forget_token = "fgt";
  config.usage_token = "use";
  return config;
}

TEST_F(GuardedTable, EveryGuardedRowOfTheHubIsRefusedBeforeItsHandler) {
  struct Refusal {
    int status;
    const char* content_type;
    const char* body;
  };
  // Without a token, and with a valid sign-in that is no admin token, on a hub without hosted
  // storage or tag directory.
  const auto refusal = [](Guard guard, bool signed_in) -> Refusal {
    switch (guard) {
      case Guard::CloudAccount:
        return {503, "application/json", R"({"error":"cloud storage is not configured on this server"})"};
      case Guard::Tag:
        if (signed_in) return {503, "application/json", R"j({"error":"quarntag is not configured on this server (needs QUARN_PG)"})j"};
        return {401, "application/json", R"({"error":"missing bearer token"})"};
      case Guard::SignedIn: return {401, "application/json", R"({"error":"missing bearer token"})"};
      case Guard::Admin: return {401, "text/plain; charset=utf-8", "admin: unauthorized"};
      case Guard::Public: break;
    }
    return {0, "", ""};
  };
  ProbeHub hub(hub_rows_with_probes(), true, jwks_, clock_, hub_with_tokens());
  const std::string signed_in = token("u1");
  reached = 0;
  int guarded = 0;
  for (const auto& row : hub_routes()) {
    if (row.guard == Guard::Public) continue;
    ++guarded;
    for (const bool with_token : {false, true}) {
      // A valid sign-in passes the sign-in guard: that row reaches its handler, as it should.
      if (with_token && row.guard == Guard::SignedIn) continue;
      const auto [a, what] = send_to(hub, row, with_token ? signed_in : std::string());
      SCOPED_TRACE(what + (with_token ? " (signed in)" : ""));
      if (row.read && takes_json(row) && !row.caller_first) {
        // The record first: a body the route cannot take is refused the same for everyone (a row
        // that checks its caller first refuses the caller below, whatever the body).
        EXPECT_EQ(a.status, 422);
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(a.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << a.body;
        continue;
      }
      if (row.read && a.status == 400) {
        // A query read step that needs a parameter the empty query lacks.
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << a.body;
        continue;
      }
      const auto want = refusal(row.guard, with_token);
      EXPECT_EQ(a.status, want.status);
      EXPECT_EQ(a.content_type, want.content_type);
      EXPECT_EQ(a.body, want.body);
    }
  }
  EXPECT_GT(guarded, 0);
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(GuardedTable, TheSignInGuardHandsTheHandlerItsCaller) {
  ProbeHub hub(hub_rows_with_probes(), true, jwks_, clock_);
  reached = 0;
  int rows = 0;
  for (const auto& row : hub_routes()) {
    if (row.guard != Guard::SignedIn) continue;
    ++rows;
    const auto [a, what] = send_to(hub, row, token("u1"));
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_EQ(a.body, "u1") << what;
  }
  EXPECT_EQ(reached.load(), rows);
}

TEST_F(GuardedTable, AnAdminRowOpensToItsOwnTokenOnly) {
  struct Case {
    const char* name;
    Method method;
    const char* path;
    bool forget_configured;
    const char* token;
    int status;  // 200: the handler was reached
    const char* body;
  };
  const Case cases[] = {
      {"admin token", Method::Get, "/admin/stats", true, "adm", 200, "-"},
      {"usage token on an admin route", Method::Get, "/admin/stats", true, "use", 401, "admin: unauthorized"},
      {"erasure token on an admin route", Method::Get, "/admin/sessions", true, "fgt", 401, "admin: unauthorized"},
      {"usage token", Method::Get, "/admin/usage", true, "use", 200, "-"},
      {"admin token on the usage route", Method::Get, "/admin/usage", true, "adm", 200, "-"},
      {"erasure token on the usage route", Method::Get, "/admin/usage", true, "fgt", 401, "admin: unauthorized"},
      {"erasure token", Method::Post, "/admin/forget", true, "fgt", 200, "-"},
      {"admin token on the erasure route", Method::Post, "/admin/forget", true, "adm", 401, "admin: unauthorized"},
      {"no erasure token configured", Method::Post, "/admin/forget", false, "fgt", 401, "admin: erasure disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubConfig config = hub_with_tokens();
    if (!c.forget_configured) config.forget_token.reset();
    ProbeHub hub(hub_rows_with_probes(), true, jwks_, clock_, std::move(config));
    reached = 0;
    const std::string method(method_name(c.method));
    const auto body = c.method == Method::Post ? std::optional<std::string>(R"({"user_sub":"someone"})") : std::nullopt;
    const auto a = hub.request(method, c.path, std::string("Bearer ") + c.token, body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(reached.load(), c.status == 200 ? 1 : 0);
  }
}

}  // namespace
}  // namespace quarn::hub
